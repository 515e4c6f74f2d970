#include "luavalue_p.h"
#include "../bridge/userdatarecord_p.h"
#include "../engine/luacontext_p.h"
#include "../engine/luaengine_p.h"

#include <QtCore/qlogging.h>

#include <algorithm>
#include <cmath>

namespace MirtalunePrivate {

HostConversion::HostConversion(LuaEnginePrivate *engine, lua_State *state)
    : engine(engine), state(state)
{
    const ScriptLimits &limits = engine->m_limits;
    m_room = limits.m_memoryLimit > 0 ? qMax<qint64>(limits.m_memoryLimit - limits.m_memoryUsage, 0) : -1;
}

HostConversion::~HostConversion()
{
    engine->m_limits.chargeElements(ScriptLimits::ElementCheckInterval - m_uncheckedElements);
}

bool HostConversion::checkRun()
{
    m_uncheckedElements = ScriptLimits::ElementCheckInterval;
    if (!engine->m_limits.chargeElements(ScriptLimits::ElementCheckInterval))
        return true;
    failure = Stopped;
    return false;
}

bool HostConversion::charge(qint64 bytes)
{
    m_used += bytes;
    if (m_room >= 0 && m_used > m_room) {
        failure = PastMemoryCap;
        return false;
    }
    return true;
}

// Lua keeps a string where it is while it lives, and every string met here lives on in the
// table being converted: its address names it for the whole conversion.
bool HostConversion::string(int index, QVariant *result)
{
    size_t size = 0;
    const char *bytes = lua_tolstring(state, index, &size);
    const auto known = m_strings.constFind(bytes);
    if (known != m_strings.constEnd()) {
        *result = *known;
        return true;
    }
    if (!chargeString(qint64(size)))
        return false;
    *result = stringVariant(bytes, size);
    m_strings.insert(bytes, *result);
    return true;
}

bool HostConversion::keyText(int index, QString *text)
{
    size_t size = 0;
    const char *bytes = lua_tolstring(state, index, &size);
    const auto known = m_keys.constFind(bytes);
    if (known != m_keys.constEnd()) {
        *text = *known;
        return true;
    }
    if (!chargeString(qint64(size)))
        return false;
    *text = QString::fromUtf8(bytes, int(size));
    m_keys.insert(bytes, *text);
    return true;
}

bool HostConversion::enter(int index)
{
    const void *identity = lua_topointer(state, index);
    const auto isIt = [identity](const OpenTable &open) { return open.identity == identity; };
    if (std::any_of(m_open.cbegin(), m_open.cend(), isIt)) {
        failure = ContainsItself;
        return false;
    }
    if (m_open.size() >= MaxNesting) {
        failure = TooDeep;
        return false;
    }
    if (!lua_checkstack(state, 4) || !chargeContainer())
        return false;
    m_open.append({ identity, m_deepest });
    m_deepest = m_open.size();
    return true;
}

int HostConversion::leave()
{
    const int height = m_deepest - m_open.size() + 1;
    m_deepest = qMax(m_deepest, m_open.last().outerDeepest);
    m_open.removeLast();
    return height;
}

bool HostConversion::reuse(int height)
{
    const int deepest = m_open.size() + height;
    if (deepest > MaxNesting) {
        failure = TooDeep;
        return false;
    }
    m_deepest = qMax(m_deepest, deepest);
    return true;
}

bool HostConversion::insert(QVariantMap *map, const QString &key, const QVariant &value)
{
    const int count = map->size();
    map->insert(key, value);
    if (map->size() != count)
        return true;
    failure = KeysReadAlike;
    m_clashingKey = key;
    return false;
}

void HostConversion::warnOfFailure() const
{
    switch (failure) {
    case Misfit:
    case Stopped:
        return;
    case TooDeep:
        QMessageLogger().warning("Cannot convert a table nested deeper than %d levels", MaxNesting);
        return;
    case ContainsItself:
        QMessageLogger().warning("Cannot convert a table that contains itself");
        return;
    case KeysReadAlike:
        QMessageLogger().warning("Cannot convert a table with two keys that read '%s'",
                                 m_clashingKey.left(40).toUtf8().constData());
        return;
    case PastMemoryCap:
        QMessageLogger().warning("Cannot convert a table: the host would hold more than the memory cap leaves");
        return;
    }
}

QVariant scalarAt(LuaEnginePrivate *engine, lua_State *state, int index)
{
    if (lua_type(state, index) == LUA_TUSERDATA) {
        if (const UserDataRecord *record = recordAt(engine, state, index)) {
            if (record->kind == VariantKind && record->variant)
                return *record->variant;
            if (record->kind == QObjectKind && recordObject(record))
                return QVariant::fromValue<QObject *>(recordObject(record));
        }
        return QVariant();
    }
    return plainVariantAt(state, index);
}

namespace {

// Converts tables to host values without running Lua code or allocating in Lua: they are walked
// with lua_next and raw reads, records read in place. A table met again converts once and its
// list or map is shared.
struct TableReader
{
    HostConversion conversion;
    // Each table converted so far, with its height.
    QHash<const void *, std::pair<QVariant, int>> converted {};

    // [-0, +0] Whether the table at `index` has exactly the keys 1..n, n left in `count`.
    bool isSequence(int index, int *count)
    {
        const int length = int(lua_rawlen(state(), index));
        int keys = 0;
        lua_pushnil(state());
        while (lua_next(state(), index)) {
            lua_pop(state(), 1);
            int isNumber = 0;
            const double key = lua_type(state(), -1) == LUA_TNUMBER ? lua_tonumberx(state(), -1, &isNumber) : 0;
            if (!isNumber || key < 1 || key > length || key != std::floor(key)) {
                lua_pop(state(), 1);
                return false;
            }
            ++keys;
        }
        *count = length;
        return keys == length;
    }

    lua_State *state() const { return conversion.state; }

    // [-0, +0] The text of a map key: strings, and numbers as Lua writes them.
    bool keyText(int index, QString *text)
    {
        switch (lua_type(state(), index)) {
        case LUA_TSTRING:
            return conversion.keyText(index, text);
        case LUA_TNUMBER:
            *text = plainVariantAt(state(), index).toString();
            return true;
        default:
            return false;
        }
    }

    // [-0, +0] Elements of the sequence at `index`, each as natural() reads it.
    bool list(int index, int count, QVariantList *items)
    {
        items->reserve(count);
        for (int key = 1; key <= count; ++key) {
            lua_rawgeti(state(), index, key);
            QVariant item;
            const bool read = conversion.chargeElement() && natural(lua_gettop(state()), &item);
            lua_pop(state(), 1);
            if (!read)
                return false;
            items->append(item);
        }
        return true;
    }

    // [-0, +0] The entries of the table at `index`, by their keys' text, which no two share.
    bool map(int index, QVariantMap *items)
    {
        lua_pushnil(state());
        while (lua_next(state(), index)) {
            QString key;
            QVariant item;
            if (!conversion.chargeElement() || !keyText(-2, &key) || !natural(lua_gettop(state()), &item)
                || !conversion.insert(items, key, item)) {
                lua_pop(state(), 2);
                return false;
            }
            lua_pop(state(), 1);
        }
        return true;
    }

    // [-0, +0] A table as a QVariantList if it is a sequence with elements, else as a QVariantMap;
    // other values as toVariant() gives them.
    bool natural(int index, QVariant *result)
    {
        switch (lua_type(state(), index)) {
        case LUA_TTABLE: {
            const void *identity = lua_topointer(state(), index);
            const auto known = converted.constFind(identity);
            if (known != converted.constEnd()) {
                *result = known->first;
                return conversion.reuse(known->second);
            }
            if (!conversion.enter(index))
                return false;
            int count = 0;
            bool read;
            if (isSequence(index, &count) && count > 0) {
                QVariantList items;
                read = list(index, count, &items);
                *result = items;
            } else {
                QVariantMap items;
                read = map(index, &items);
                *result = items;
            }
            const int height = conversion.leave();
            if (read)
                converted.insert(identity, { *result, height });
            return read;
        }
        case LUA_TSTRING:
            return conversion.string(index, result);
        default:
            *result = scalarAt(conversion.engine, state(), index);
            return true;
        }
    }
};

// Converts `value` to `type` as a parameter of that type takes it; strings that are not text
// stay byte for byte, and text reaches a QByteArray as its UTF-8.
bool convertTo(QVariant *value, int type)
{
    if (value->userType() == type || type == QMetaType::QVariant)
        return true;
    if (value->userType() == QMetaType::QByteArray && type == QMetaType::QString) {
        *value = QString::fromUtf8(*static_cast<const QByteArray *>(value->constData()));
        return true;
    }
    // Tables convert only to containers, never to a scalar through Qt's loose conversions.
    const int from = value->userType();
    if ((from == QMetaType::QVariantList || from == QMetaType::QVariantMap) && !isContainerType(type))
        return false;
    // An object passes to a pointer to a class that it inherits, as a wrapper passes to such a
    // parameter; nothing else does.
    if (QtCompat::typeFlags(type) & QMetaType::PointerToQObject) {
        QObject *object = QtCompat::typeFlags(from) & QMetaType::PointerToQObject
            ? *static_cast<QObject *const *>(value->constData()) : nullptr;
        const QMetaObject *metaObject = QtCompat::metaObjectForType(type);
        if (!object || !metaObject || !object->metaObject()->inherits(metaObject))
            return false;
        // moc requires QObject to be the first base, so the pointer needs no adjustment.
        *value = QtCompat::variantOf(type, &object);
        return true;
    }
    // A float takes infinities and NaN, but no finite number past its range.
    if (from == QMetaType::Double && type == QMetaType::Float) {
        const double number = *static_cast<const double *>(value->constData());
        if (std::isfinite(number) && std::fabs(number) > double(std::numeric_limits<float>::max()))
            return false;
    }
    if (from == QMetaType::Double && isIntegerType(type)) {
        // A number that its type cannot hold is refused, not wrapped around.
        const double number = *static_cast<const double *>(value->constData());
        if (!roundsIntoType(number, type))
            return false;
        // Rounded as Qt rounds a double, into a qint64 and from there to the type, which then
        // holds it exactly; numbers past qint64, in the unsigned 64-bit range, are whole already.
        *value = number >= 9223372036854775808.0 ? QVariant(qulonglong(number)) : QVariant(qlonglong(qRound64(number)));
    }
    return QtCompat::convert(value, type);
}

// The characters of a string variant, which name it while the conversion holds it, and their
// count; null for other variants.
const void *stringDataOf(const QVariant &value, qint64 *size)
{
    switch (value.userType()) {
    case QMetaType::QString: {
        const QString &text = *static_cast<const QString *>(value.constData());
        *size = text.size();
        return text.constData();
    }
    case QMetaType::QByteArray: {
        const QByteArray &bytes = *static_cast<const QByteArray *>(value.constData());
        *size = bytes.size();
        return bytes.constData();
    }
    default:
        return nullptr;
    }
}

bool containerFrom(HostConversion &conversion, QVariant *value, int type, const ContainerBuilder *builder);

// Converts every element to `type`. Elements that share a string share what it converts to (a
// QString from bytes, a QUrl...), and each distinct converted string counts once more. A table
// within converts to an element of a container type as the table itself would.
template <typename Items>
bool convertAll(HostConversion &conversion, Items *items, int type)
{
    if (type == QMetaType::QVariant)
        return true;
    const bool toContainer = isContainerType(type);
    // The source is kept beside its conversion: its characters must not be freed and reused.
    QHash<const void *, std::pair<QVariant, QVariant>> converted;
    for (QVariant &item : *items) {
        const int from = item.userType();
        if (from == type)
            continue;
        if (toContainer && (from == QMetaType::QVariantList || from == QMetaType::QVariantMap)) {
            ContainerBuilder builder;
            if (!containerFrom(conversion, &item, type, containerBuilder(type, &builder) ? &builder : nullptr))
                return false;
            continue;
        }
        qint64 size = 0;
        const void *data = stringDataOf(item, &size);
        if (data) {
            const auto known = converted.constFind(data);
            if (known != converted.constEnd()) {
                item = known->second;
                continue;
            }
        }
        const QVariant source = item;
        if (!convertTo(&item, type) || (data && !conversion.chargeString(size)))
            return false;
        if (data)
            converted.insert(data, { source, item });
    }
    return true;
}

bool isMapType(int type, const ContainerBuilder *builder)
{
    return type == QMetaType::QVariantMap || type == QMetaType::QVariantHash || (builder && builder->isMap);
}

// Converts `value`, what a table reads as on its own (a QVariantList for a sequence with
// elements, else a QVariantMap), to the container `type`, which `builder` makes unless it is one
// of Qt's variant lists and maps or QStringList. A sequence reaches a map by its keys' text.
bool containerFrom(HostConversion &conversion, QVariant *value, int type, const ContainerBuilder *builder)
{
    const int from = value->userType();
    if (isMapType(type, builder)) {
        QVariantMap items;
        if (from == QMetaType::QVariantMap) {
            items = *static_cast<const QVariantMap *>(value->constData());
        } else {
            const QVariantList &list = *static_cast<const QVariantList *>(value->constData());
            for (int i = 0; i < list.size(); ++i)
                items.insert(QString::number(i + 1), list.at(i));
        }
        if (builder && !convertAll(conversion, &items, builder->elementTypeId))
            return false;
        *value = builder ? builder->fromMap(items)
            : type == QMetaType::QVariantHash ? QVariant(QVariantHash(items.cbegin(), items.cend())) : QVariant(items);
        return true;
    }
    QVariantList items;
    if (from == QMetaType::QVariantList)
        items = *static_cast<const QVariantList *>(value->constData());
    else if (!static_cast<const QVariantMap *>(value->constData())->isEmpty())
        return false;
    const int element = builder ? builder->elementTypeId
        : type == QMetaType::QStringList ? int(QMetaType::QString)
        : int(QMetaType::QVariant);
    if (!convertAll(conversion, &items, element))
        return false;
    if (builder)
        *value = builder->fromList(type, items);
    else if (type == QMetaType::QStringList)
        *value = QVariant(items).toStringList();
    else
        *value = items;
    return value->isValid();
}

// [-0, +0] The table at `index` as the container `type`.
bool tableAs(TableReader &reader, int index, int type, QVariant *result)
{
    HostConversion &conversion = reader.conversion;
    ContainerBuilder builder;
    const ContainerBuilder *built = containerBuilder(type, &builder) ? &builder : nullptr;
    if (!conversion.enter(index))
        return false;
    QVariant value;
    bool read;
    if (isMapType(type, built)) {
        QVariantMap items;
        read = reader.map(index, &items);
        value = items;
    } else {
        int count = 0;
        QVariantList items;
        read = reader.isSequence(index, &count) && reader.list(index, count, &items);
        value = items;
    }
    read = read && containerFrom(conversion, &value, type, built);
    conversion.leave();
    if (read)
        *result = value;
    return read;
}

}

bool variantAt(LuaContext *context, int index, int type, QVariant *result)
{
    lua_State *state = stateOf(context);
    index = lua_absindex(state, index);
    const int luaType = lua_type(state, index);
    if (luaType == LUA_TSTRING) {
        size_t size = 0;
        const char *bytes = lua_tolstring(state, index, &size);
        switch (type) {
        case QMetaType::QByteArray:
            *result = QByteArray(bytes, int(size));
            return true;
        case QMetaType::QString:
            *result = QString::fromUtf8(bytes, int(size));
            return true;
        case QMetaType::QChar: {
            const QString text = QString::fromUtf8(bytes, int(size));
            if (text.size() != 1)
                return false;
            *result = QVariant(text.at(0));
            return true;
        }
        default:
            break;
        }
        // Lua's coercion: a string that reads as a number is that number for a number type.
        int isNumber = 0;
        const double number = isNumericType(type) ? lua_tonumberx(state, index, &isNumber) : 0;
        if (isNumber) {
            QVariant value(number);
            if (!convertTo(&value, type))
                return false;
            *result = value;
            return true;
        }
    }
    LuaEnginePrivate *engine = LuaEnginePrivate::get(context->engine());
    QVariant value;
    if (luaType == LUA_TTABLE) {
        TableReader reader{ HostConversion(engine, state) };
        const bool read = isContainerType(type) ? tableAs(reader, index, type, &value)
                                                : reader.natural(index, &value) && convertTo(&value, type);
        if (!read) {
            if (reader.conversion.failure == HostConversion::Stopped)
                engine->m_limits.raiseStop(state);
            reader.conversion.warnOfFailure();
            return false;
        }
        *result = value;
        return true;
    }
    value = scalarAt(engine, state, index);
    if (!convertTo(&value, type))
        return false;
    *result = value;
    return true;
}

} // namespace MirtalunePrivate
