#include "luavalue_p.h"
#include "../engine/luacontext_p.h"
#include "../engine/luaengine_p.h"

#include <QtCore/qlogging.h>

// The variant of a boolean, number or string of Lua type `type`; empty for anything else.
static inline QVariant plainVariantOf(lua_State *state, int index, int type)
{
    switch (type) {
    case LUA_TBOOLEAN:
        return QVariant(bool(lua_toboolean(state, index)));
    case LUA_TNUMBER:
    case LUA_TSTRING:
        // A string that reads as a number becomes that number; lua_tonumberx leaves the
        // string on the stack unchanged.
        if (lua_isnumber(state, index))
            return QVariant(double(lua_tonumberx(state, index, nullptr)));
        return QVariant(QString::fromUtf8(lua_tolstring(state, index, nullptr), -1));
    default:
        return QVariant();
    }
}

LuaValue valueFromStack(LuaContext *context, int index)
{
    LuaValue value;
    lua_State *state = stateOf(context);
    LuaEngine *engine = context->engine();
    LuaValuePrivate *d = LuaValuePrivate::get(value);
    const int type = lua_type(state, index);
    switch (type) {
    case LUA_TNONE:
        break;
    case LUA_TNIL:
        d->m_kind = LuaValuePrivate::Null;
        d->m_engine = engine;
        break;
    case LUA_TTABLE:
    case LUA_TFUNCTION:
    case LUA_TUSERDATA:
    case LUA_TLIGHTUSERDATA:
    case LUA_TTHREAD:
        d->m_ref = storeReference(LuaEnginePrivate::get(engine), context, index);
        d->m_kind = LuaValuePrivate::Referenced;
        d->m_engine = engine;
        break;
    default:
        d->holdVariant(plainVariantOf(state, index, type));
        d->m_kind = LuaValuePrivate::Variant;
        d->m_engine = engine;
        break;
    }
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

bool isNumericType(int typeId)
{
    switch (typeId) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::QChar:
    // Qt stores these in types of their own; pushing them as nil would lose the number.
    case QMetaType::Float:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

static double numberOf(const QVariant &variant)
{
    // QVariant does not convert a QChar to double itself.
    if (variant.userType() == QMetaType::QChar)
        return variant.toChar().unicode();
    return variant.toDouble();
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
        lua_copy(state, -1, -2);
        lua_settop(state, -2);
        return;
    }
    case Variant:
        break;
    }
    if (!m_variant) {
        lua_pushnil(state);
        QMessageLogger().warning("Unknown value type");
        return;
    }
    pushVariant(state, *m_variant);
}

bool pushPlainData(lua_State *state, int type, const void *data)
{
    switch (type) {
    case QMetaType::Double:
        lua_pushnumber(state, *static_cast<const double *>(data));
        return true;
    case QMetaType::Int:
        lua_pushnumber(state, *static_cast<const int *>(data));
        return true;
    case QMetaType::Bool:
        lua_pushboolean(state, *static_cast<const bool *>(data));
        return true;
    default:
        return false;
    }
}

void pushVariant(lua_State *state, const QVariant &variant)
{
    const int type = variant.userType();
    // The usual types first, read in place: QVariant's own conversions cost far more.
    if (pushPlainData(state, type, variant.constData()))
        return;
    if (isNumericType(type)) {
        lua_pushnumber(state, numberOf(variant));
    } else if (type == QMetaType::QString) {
        lua_pushstring(state, variant.toString().toUtf8().constData());
    } else if (type == QMetaType::QByteArray) {
        lua_pushstring(state, QString::fromUtf8(variant.toByteArray()).toUtf8().constData());
    } else {
        lua_pushnil(state);
        QMessageLogger().warning("Unknown value type");
    }
}
