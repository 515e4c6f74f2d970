#include "luavalue_p.h"
#include "../bridge/userdatarecord_p.h"
#include "../engine/luacontext_p.h"
#include "../engine/luaengine_p.h"
#include "../engine/protectedrun_p.h"
#include "../engine/stackguard_p.h"

#include <QtCore/qlogging.h>

// Host-side indexing runs protected: Lua refuses to index a function or a number, and an
// __index or __newindex of a script (or the bridge's "Ambiguous method.") may raise. Such a
// failure gives the neutral result and leaves the error record alone.
template <typename Body>
static bool onOwnEngine(const LuaValuePrivate *d, Body &&body)
{
    LuaEnginePrivate *engine = d->m_kind == LuaValuePrivate::Referenced ? d->liveEngine() : nullptr;
    if (!engine)
        return false;
    return runProtected(engine->currentState(), [&](lua_State *state) {
        body(state, engine->currentContext());
    });
}

LuaValue LuaValue::property(const QString &name) const
{
    LuaValue result;
    const QByteArray key = name.toUtf8();
    onOwnEngine(d, [&](lua_State *state, LuaContext *context) {
        d->push(context);
        lua_getfield(state, -1, key.constData());
        result = valueFromStack(context, -1);
    });
    return result;
}

LuaValue LuaValue::property(int index) const
{
    LuaValue result;
    onOwnEngine(d, [&](lua_State *state, LuaContext *context) {
        d->push(context);
        // lua_rawgeti on anything but a table would be undefined behaviour, not an error.
        if (lua_type(state, -1) != LUA_TTABLE)
            return;
        lua_rawgeti(state, -1, index);
        result = valueFromStack(context, -1);
    });
    return result;
}

void LuaValue::setProperty(const QString &name, const LuaValue &value)
{
    const LuaValuePrivate *v = value.d;
    if (v->m_kind == LuaValuePrivate::Referenced
        && (!v->m_engine || v->m_engine.data() != d->m_engine.data())) {
        QMessageLogger().warning("Cannot set ref value of other LuaEngine as property.");
        return;
    }
    const QByteArray key = name.toUtf8();
    onOwnEngine(d, [&](lua_State *state, LuaContext *context) {
        d->push(context);
        v->push(context);
        lua_setfield(state, -2, key.constData());
    });
}

bool LuaValue::deleteProperty(const QString &name)
{
    setProperty(name, LuaValue());
    return true;
}

bool LuaValue::hasProperty(const QString &name) const
{
    const LuaValue value = property(name);
    return value.isValid() && !value.isNull();
}

LuaValue LuaValue::data() const
{
    return recordData(d);
}

LuaValue LuaValuePrivate::metatable(LuaContext *context) const
{
    LuaEnginePrivate *engine = liveEngine();
    if (m_kind != Referenced || !engine)
        return LuaValue();
    if (!context)
        context = engine->currentContext();
    LuaValue result;
    lua_State *state = stateOf(context);
    runProtected(state, [&](lua_State *state) {
        push(context);
        if (lua_getmetatable(state, -1))
            result = valueFromStack(context, -1);
    });
    return result;
}

static bool isCallableValue(const LuaValuePrivate *d, int depth);

static bool isCallableValue(const LuaValuePrivate *d, int depth)
{
    LuaEnginePrivate *engine = d->m_kind == LuaValuePrivate::Referenced ? d->liveEngine() : nullptr;
    // A chain of metatables whose __call leads back to itself must end somewhere.
    if (!engine || depth > 32)
        return false;
    LuaContext *context = engine->currentContext();
    lua_State *state = stateOf(context);
    if (!lua_checkstack(state, 1))
        return false;
    d->push(context);
    const int type = lua_type(state, -1);
    const UserDataRecord *record = type == LUA_TUSERDATA ? recordAt(engine, state, -1) : nullptr;
    lua_pop(state, 1);
    switch (type) {
    case LUA_TFUNCTION:
        return true;
    case LUA_TUSERDATA:
        return record && record->kind == FunctionKind;
    case LUA_TTABLE: {
        const LuaValue metatable = d->metatable(context);
        if (!metatable.isValid() || metatable.isNull())
            return false;
        const LuaValue call = metatable.property(QStringLiteral("__call"));
        return isCallableValue(LuaValuePrivate::get(call), depth + 1)
            || isCallableValue(LuaValuePrivate::get(metatable), depth + 1);
    }
    default:
        return false;
    }
}

bool LuaValue::isCallable() const
{
    return isCallableValue(d, 0);
}

QList<LuaValue> LuaValue::call(const QList<LuaValue> &arguments) const
{
    QList<LuaValue> results;
    LuaEnginePrivate *engine = d->liveEngine();
    if (!engine || d->m_kind == LuaValuePrivate::Invalid)
        return results;
    LuaContext *context = engine->currentContext();
    lua_State *state = stateOf(context);
    RunScope run(&engine->m_limits, state);
    StackGuard guard(state);
    const int base = lua_gettop(state);
    if (engine->protectedCall(context, *this, arguments))
        readResults(context, lua_gettop(state) - base, &results);
    return results;
}
