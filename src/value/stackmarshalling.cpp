#include "luavalue_p.h"
#include "../bridge/objectwrappers_p.h"
#include "../bridge/userdatarecord_p.h"
#include "../engine/luacontext_p.h"
#include "../engine/luaengine_p.h"

#include <QtCore/qlogging.h>
#include <QtCore/qmetaobject.h>

#include <cstring>
#include <optional>

using namespace MirtalunePrivate;

namespace MirtalunePrivate {

QVariant stringVariant(const char *bytes, size_t size)
{
    const int length = int(size);
    // Nearly every string is ASCII, which reads the same as Latin-1 and converts fastest so.
    const char *end = bytes + size;
    const char *byte = bytes;
    while (byte != end && uchar(*byte) < 0x80)
        ++byte;
    if (byte == end)
        return QVariant(QString::fromLatin1(bytes, length));
    // Text is what encodes back to the very same bytes; other bytes stay bytes.
    QString text = QString::fromUtf8(bytes, length);
    const QByteArray encoded = text.toUtf8();
    if (encoded.size() == length && std::memcmp(encoded.constData(), bytes, size) == 0)
        return QVariant(std::move(text));
    return QVariant(QByteArray(bytes, length));
}

// [-0, +0] The variant of a boolean, number or string of Lua type `type`; empty for anything else.
static inline QVariant plainVariantOf(lua_State *state, int index, int type)
{
    switch (type) {
    case LUA_TBOOLEAN:
        return QVariant(bool(lua_toboolean(state, index)));
    case LUA_TNUMBER:
        return QVariant(double(lua_tonumberx(state, index, nullptr)));
    case LUA_TSTRING: {
        // A string stays the string it is, numeric or not: its text is never rewritten.
        size_t size = 0;
        const char *bytes = lua_tolstring(state, index, &size);
        return stringVariant(bytes, size);
    }
    default:
        return QVariant();
    }
}

LuaValue valueFromStack(LuaContext *context, int index)
{
    return valueFromStack(context, index, lua_type(stateOf(context), index));
}

LuaValue valueFromStack(LuaContext *context, int index, int type)
{
    LuaValue value;
    if (type == LUA_TNONE)
        return value;
    lua_State *state = stateOf(context);
    LuaEngine *engine = context->engine();
    // Scripts hand over numbers above all: their variant is made in place, in the part of the
    // number read before when nothing holds that any more.
    LuaEnginePrivate *e = LuaEnginePrivate::get(engine);
    const bool keepsNumber = type == LUA_TNUMBER && e;
    if (keepsNumber) {
        if (LuaValuePrivate *kept = LuaValuePrivate::retake(e->m_numberRead, &value)) {
            kept->dropVariant();
            kept->holdVariant(double(lua_tonumberx(state, index, nullptr)));
            return value;
        }
    }
    LuaValuePrivate *d = LuaValuePrivate::ownPart(value);
    switch (type) {
    case LUA_TNIL:
        d->m_kind = LuaValuePrivate::Null;
        break;
    case LUA_TTABLE:
    case LUA_TFUNCTION:
    case LUA_TUSERDATA:
    case LUA_TLIGHTUSERDATA:
    case LUA_TTHREAD:
        d->m_ref = storeReference(e, context, index);
        d->m_kind = LuaValuePrivate::Referenced;
        break;
    case LUA_TNUMBER:
        d->holdVariant(double(lua_tonumberx(state, index, nullptr)));
        d->m_kind = LuaValuePrivate::Variant;
        break;
    case LUA_TBOOLEAN:
        d->holdVariant(bool(lua_toboolean(state, index)));
        d->m_kind = LuaValuePrivate::Variant;
        break;
    default:
        d->holdVariant(plainVariantOf(state, index, type));
        d->m_kind = LuaValuePrivate::Variant;
        break;
    }
    d->m_engine = engine;
    if (keepsNumber)
        e->m_numberRead = value;
    return value;
}

QVariant plainVariantAt(lua_State *state, int index)
{
    return plainVariantOf(state, index, lua_type(state, index));
}

bool plainNumberAs(lua_State *state, int index, int type, QVariant *result)
{
    if (lua_type(state, index) != LUA_TNUMBER)
        return false;
    const double number = lua_tonumberx(state, index, nullptr);
    if (type == QMetaType::Double) {
        *result = QVariant(number);
        return true;
    }
    int rounded;
    if (type == QMetaType::Int && roundsToInt(number, &rounded)) {
        *result = QVariant(rounded);
        return true;
    }
    return false;
}

} // namespace MirtalunePrivate

void LuaValuePrivate::push(LuaContext *context, const LuaValue &value)
{
    if (isInline(value.d))
        pushInline(stateOf(context), value.d);
    else
        value.d->push(context);
}

void LuaValuePrivate::push(LuaContext *context) const
{
    lua_State *state = stateOf(context);
    switch (m_kind) {
    case Invalid:
    case Null:
        lua_pushnil(state);
        return;
    case Referenced: {
        LuaEnginePrivate *engine = liveEngine();
        if (!engine || engine->q_ptr != context->engine()) {
            lua_pushnil(state);
            return;
        }
        engine->pushValueTable(context);
        lua_rawgeti(state, -1, m_ref);
        lua_remove(state, -2);
        return;
    }
    case Variant:
        break;
    }
    if (!m_variant) {
        lua_pushnil(state);
        return;
    }
    if (!pushPlainData(state, m_heldType, &m_held))
        pushVariant(state, *m_variant);
}

namespace MirtalunePrivate {

bool isContainerType(int type)
{
    switch (type) {
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
    case QMetaType::QByteArrayList:
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
        return true;
    default:
        break;
    }
    ContainerBuilder builder;
    return containerBuilder(type, &builder);
}

namespace {

const char NestedTooDeeplyMessage[] = "Value nested deeper than %d levels.";
const char KeysReadAlikeMessage[] = "Value with two keys that read alike.";

// Pushes what a host value becomes in Lua. Containers become new tables, recursively; objects
// become wrappers; values without a Lua counterpart become opaque variants. The engine is
// looked up only for the values that need it.
struct VariantPusher
{
    // Containers nest by recursion on the C stack, at most as deep as conversions the other way
    // go (HostConversion::MaxNesting); a value nested deeper fails to cross whole.
    static const int MaxNesting = HostConversion::MaxNesting;

    lua_State *state;
    LuaEnginePrivate *engine = nullptr;
    int nesting = 0;
    // The LuaEngine::QObjectWrapOptions of the wrappers made for objects.
    quint16 wrapOptions = 0;
    // Taken before the first allocation of a value that may hold objects, for the whole push.
    std::optional<DeletionHold> hold {};
    // Elements pushed since the run was last checked. Every script gets tables of its own
    // however much the host's containers share, so what it asks for is bounded by the run's
    // limits as its own instructions would be.
    int uncheckedElements = 0;

    // [-0, +0] Counts an element of a container; raises once the run must stop.
    void countElement()
    {
        if (++uncheckedElements == ScriptLimits::ElementCheckInterval)
            chargeElements();
    }

    // [-0, +0] Charges the elements counted to the run; raises, as the count hook would, if it
    // must stop.
    Q_NEVER_INLINE void chargeElements()
    {
        const int count = uncheckedElements;
        uncheckedElements = 0;
        LuaEnginePrivate *d = engineOfState();
        if (d && d->m_limits.chargeElements(count))
            d->m_limits.raiseStop(state);
    }

    void holdDeletions()
    {
        if (!hold)
            hold.emplace(engineOfState());
    }

    // [-0, +0] The engine of the state, asked of it once; never raises.
    LuaEnginePrivate *engineOfState()
    {
        if (!engine)
            engine = engineOf(state);
        return engine;
    }

    // [-0, +0] The engine's context on this very stack, where records are made; null if there is
    // none.
    LuaContext *context()
    {
        LuaEnginePrivate *d = engineOfState();
        LuaContext *context = d ? d->currentContext() : nullptr;
        return context && stateOf(context) == state ? context : nullptr;
    }

    // [-0, +1] May raise out of memory, as every push below.
    void pushText(const QString &text)
    {
        const QByteArray bytes = text.toUtf8();
        lua_pushlstring(state, bytes.constData(), size_t(bytes.size()));
    }

    // [-0, +1] The object's wrapper, or nil without an object or a context.
    void pushObject(QObject *object)
    {
        holdDeletions();
        LuaContext *context = object ? this->context() : nullptr;
        if (!context) {
            lua_pushnil(state);
            return;
        }
        // Guarded before Lua allocates, which may finalise an engine-owned wrapper of it.
        pushWrapper(engine, context, QPointer<QObject>(object), wrapOptions);
    }

    // [-0, +1] A variant record, or nil without a context.
    void pushOpaque(const QVariant &variant)
    {
        LuaContext *context = this->context();
        if (!context) {
            lua_pushnil(state);
            return;
        }
        UserDataRecord *record = newRecord(engine, context, VariantKind);
        record->variant = new QVariant(variant);
    }

    // [-0, +1] A new table one level deeper, with room for the items; raises past the nesting
    // bound. The caller closes the level.
    void openTable(int arrayCount, int fieldCount)
    {
        holdDeletions();
        if (nesting >= MaxNesting) {
            // The host learns of it too: no script may be there to receive the error.
            QMessageLogger().warning("Cannot convert a value nested deeper than %d levels", MaxNesting);
            lua_pushfstring(state, NestedTooDeeplyMessage, MaxNesting);
            lua_error(state);
        }
        ++nesting;
        luaL_checkstack(state, 3, nullptr);
        lua_createtable(state, arrayCount, fieldCount);
    }

    // [-0, +0] Closes a level; the outermost charges what is left to charge.
    void closeTable()
    {
        if (--nesting == 0 && uncheckedElements > 0)
            chargeElements();
    }

    // [-0, +1] A new sequence; raises past the nesting bound.
    template <typename Sequence>
    void pushSequence(const Sequence &items)
    {
        openTable(int(items.size()), 0);
        int key = 0;
        for (const auto &item : items) {
            countElement();
            push(QVariant(item));
            lua_rawseti(state, -2, ++key);
        }
        closeTable();
    }

    // [-0, +1] A new table by the keys' text; raises past the nesting bound.
    template <typename Map>
    void pushMap(const Map &items)
    {
        openTable(0, int(items.size()));
        for (auto item = items.cbegin(); item != items.cend(); ++item) {
            countElement();
            pushText(item.key());
            push(item.value());
            lua_rawset(state, -3);
        }
        closeTable();
    }

    // [-0, +1]
    void pushIterable(const QSequentialIterable &items)
    {
        QVariantList list;
        list.reserve(items.size());
        for (const QVariant &item : items)
            list.append(item);
        pushSequence(list);
    }

    // [-0, +1] Raises for keys whose text is one (bytes that are no UTF-8, keys without text).
    void pushIterable(const QAssociativeIterable &items)
    {
        QVariantMap map;
        for (auto item = items.begin(); item != items.end(); ++item) {
            const int count = map.size();
            const QString key = item.key().toString();
            map.insert(key, item.value());
            if (map.size() == count) {
                // The host learns of it too: no script may be there to receive the error.
                QMessageLogger().warning("Cannot convert a value with two keys that read '%s'",
                                         key.left(40).toUtf8().constData());
                lua_pushstring(state, KeysReadAlikeMessage);
                lua_error(state);
            }
        }
        pushMap(map);
    }

    // [-0, +1] Every container is copied (Qt shares the data) before Lua allocates: a finaliser
    // that runs meanwhile may release the value it came from.
    void push(const QVariant &variant)
    {
        const int type = variant.userType();
        // The usual types first, read in place: QVariant's own conversions cost far more.
        if (pushPlainData(state, type, variant.constData()))
            return;
        if (isNumericType(type)) {
            lua_pushnumber(state, variant.toDouble());
            return;
        }
        switch (type) {
        case QMetaType::UnknownType:
            lua_pushnil(state);
            return;
        case QMetaType::QString:
            pushText(*static_cast<const QString *>(variant.constData()));
            return;
        case QMetaType::QByteArray: {
            const QByteArray bytes = *static_cast<const QByteArray *>(variant.constData());
            lua_pushlstring(state, bytes.constData(), size_t(bytes.size()));
            return;
        }
        case QMetaType::QChar:
            pushText(QString(*static_cast<const QChar *>(variant.constData())));
            return;
        case QMetaType::QObjectStar:
            pushObject(*static_cast<QObject *const *>(variant.constData()));
            return;
        case QMetaType::QVariantList:
            pushSequence(variant.toList());
            return;
        case QMetaType::QStringList:
            pushSequence(variant.toStringList());
            return;
        case QMetaType::QByteArrayList:
            pushSequence(variant.value<QByteArrayList>());
            return;
        case QMetaType::QVariantMap:
            pushMap(variant.toMap());
            return;
        case QMetaType::QVariantHash:
            pushMap(variant.toHash());
            return;
        default:
            break;
        }
        if (type == qMetaTypeId<LuaValue>()) {
            const LuaValue value = variant.value<LuaValue>();
            LuaContext *context = this->context();
            if (context)
                LuaValuePrivate::push(context, value);
            else
                lua_pushnil(state);
            return;
        }
        const QMetaType::TypeFlags flags = QtCompat::typeFlags(type);
        if (flags & QMetaType::IsEnumeration) {
            lua_pushnumber(state, lua_Number(variant.toLongLong()));
            return;
        }
        // A flags type that Qt 5 registered converts to no number; its storage holds one.
        if (QtCompat::isEnumeration(type)) {
            lua_pushnumber(state, lua_Number(enumStorageValue(variant.constData(), QtCompat::sizeOf(type))));
            return;
        }
        if (flags & QMetaType::PointerToQObject) {
            pushObject(*static_cast<QObject *const *>(variant.constData()));
            return;
        }
        if (QtCompat::isSequence(variant)) {
            const QVariant held = variant;
            pushIterable(held.value<QSequentialIterable>());
        } else if (QtCompat::isAssociative(variant)) {
            const QVariant held = variant;
            pushIterable(held.value<QAssociativeIterable>());
        } else {
            pushOpaque(variant);
        }
    }
};

}

void pushVariant(lua_State *state, const QVariant &variant, LuaEngine::QObjectWrapOptions options)
{
    // The usual types first, read in place: QVariant's own conversions cost far more.
    if (pushPlainData(state, variant.userType(), variant.constData()))
        return;
    VariantPusher pusher{ state };
    pusher.wrapOptions = quint16(options);
    pusher.push(variant);
}

void pushUnknownValue(lua_State *state, const QByteArray &typeName, const QByteArray &carrier)
{
    lua_pushnil(state);
    QMessageLogger().warning("Unknown value type '%s' of %s", typeName.constData(), carrier.constData());
}

} // namespace MirtalunePrivate
