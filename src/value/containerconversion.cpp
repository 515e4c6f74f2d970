#include "luavalue_p.h"
#include "../bridge/userdatarecord_p.h"
#include "../engine/luacontext_p.h"
#include "../engine/luaengine_p.h"


#include <algorithm>
#include <cmath>

namespace MirtalunePrivate {

namespace {

// Converts stack values to host values without running Lua code or allocating in Lua: tables are
// walked with lua_next and raw reads, records read in place.
struct TableReader
{
    // Nested tables are read by recursion on the C stack.
    static const int MaxNesting = 200;

    LuaEnginePrivate *engine;
    lua_State *state;
    QVarLengthArray<const void *, 8> open;

    // [-0, +0] Whether the table at `index` has exactly the keys 1..n, n left in `count`.
    bool isSequence(int index, int *count)
    {
        const int length = int(lua_rawlen(state, index));
        int keys = 0;
        lua_pushnil(state);
        while (lua_next(state, index)) {
            lua_pop(state, 1);
            int isNumber = 0;
            const double key = lua_type(state, -1) == LUA_TNUMBER ? lua_tonumberx(state, -1, &isNumber) : 0;
            if (!isNumber || key < 1 || key > length || key != std::floor(key)) {
                lua_pop(state, 1);
                return false;
            }
            ++keys;
        }
        *count = length;
        return keys == length;
    }

    // [-0, +0] The text of a map key: strings, and numbers as Lua writes them.
    bool keyText(int index, QString *text)
    {
        if (lua_type(state, index) == LUA_TSTRING) {
            size_t size = 0;
            const char *bytes = lua_tolstring(state, index, &size);
            *text = QString::fromUtf8(bytes, int(size));
            return true;
        }
        if (lua_type(state, index) == LUA_TNUMBER) {
            *text = plainVariantAt(state, index).toString();
            return true;
        }
        return false;
    }

    // [-0, +0] Marks the table at `index` open, with room for reading it; false for one already
    // open or past the nesting bound.
    bool enter(int index)
    {
        const void *identity = lua_topointer(state, index);
        if (open.size() >= MaxNesting || std::find(open.cbegin(), open.cend(), identity) != open.cend())
            return false;
        if (!lua_checkstack(state, 4))
            return false;
        open.append(identity);
        return true;
    }

    // [-0, +0] Elements of the sequence at `index`, each as natural() reads it.
    bool list(int index, int count, QVariantList *items)
    {
        items->reserve(count);
        for (int key = 1; key <= count; ++key) {
            lua_rawgeti(state, index, key);
            QVariant item;
            const bool read = natural(lua_gettop(state), &item);
            lua_pop(state, 1);
            if (!read)
                return false;
            items->append(item);
        }
        return true;
    }

    // [-0, +0] The entries of the table at `index`, by their keys' text.
    bool map(int index, QVariantMap *items)
    {
        lua_pushnil(state);
        while (lua_next(state, index)) {
            QString key;
            QVariant item;
            if (!keyText(-2, &key) || !natural(lua_gettop(state), &item)) {
                lua_pop(state, 2);
                return false;
            }
            items->insert(key, item);
            lua_pop(state, 1);
        }
        return true;
    }

    // [-0, +0] A table as a QVariantList if it is a sequence with elements, else as a QVariantMap;
    // other values as toVariant() gives them.
    bool natural(int index, QVariant *result)
    {
        switch (lua_type(state, index)) {
        case LUA_TTABLE: {
            if (!enter(index))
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
            open.removeLast();
            return read;
        }
        case LUA_TUSERDATA:
            if (const UserDataRecord *record = recordAt(engine, state, index)) {
                if (record->kind == VariantKind && record->variant)
                    *result = *record->variant;
                else if (record->kind == QObjectKind && recordObject(record))
                    *result = QVariant::fromValue<QObject *>(recordObject(record));
                else
                    *result = QVariant();
                return true;
            }
            *result = QVariant();
            return true;
        default:
            *result = plainVariantAt(state, index);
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

bool convertAll(QVariantList *items, int type)
{
    for (QVariant &item : *items) {
        if (!convertTo(&item, type))
            return false;
    }
    return true;
}

bool convertAll(QVariantMap *items, int type)
{
    for (QVariant &item : *items) {
        if (!convertTo(&item, type))
            return false;
    }
    return true;
}

// [-0, +0] The table at `index` as the container `type`.
bool tableAs(TableReader &reader, int index, int type, QVariant *result)
{
    const ContainerBuilder *builder = containerBuilder(type);
    const bool isMap = type == QMetaType::QVariantMap || type == QMetaType::QVariantHash
        || (builder && builder->isMap);
    if (!reader.enter(index))
        return false;
    bool read;
    if (isMap) {
        QVariantMap items;
        read = reader.map(index, &items);
        if (read && builder)
            read = convertAll(&items, builder->elementTypeId);
        if (read)
            *result = builder ? builder->fromMap(items) : type == QMetaType::QVariantHash ? QVariant(QVariantHash(items.cbegin(), items.cend())) : QVariant(items);
    } else {
        int count = 0;
        QVariantList items;
        read = reader.isSequence(index, &count) && reader.list(index, count, &items);
        const int element = builder ? builder->elementTypeId
            : type == QMetaType::QStringList ? int(QMetaType::QString)
            : int(QMetaType::QVariant);
        if (read)
            read = convertAll(&items, element);
        if (read) {
            if (builder)
                *result = builder->fromList(items);
            else if (type == QMetaType::QStringList)
                *result = QVariant(items).toStringList();
            else
                *result = items;
        }
    }
    reader.open.removeLast();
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
    TableReader reader{ LuaEnginePrivate::get(context->engine()), state, {} };
    if (luaType == LUA_TTABLE && isContainerType(type))
        return tableAs(reader, index, type, result);
    QVariant value;
    if (!reader.natural(index, &value) || !convertTo(&value, type))
        return false;
    *result = value;
    return true;
}

} // namespace MirtalunePrivate
