#include "luavalue_p.h"
#include "../bridge/userdatarecord_p.h"
#include "../engine/luacontext_p.h"
#include "../engine/luaengine_p.h"
#include "../engine/protectedrun_p.h"

#include <QtCore/qlogging.h>

using namespace MirtalunePrivate;

// [-0, +0] Host-side indexing runs protected: Lua refuses to index a function or a number, and an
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
    const auto d = LuaValuePrivate::get(*this);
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
    const auto d = LuaValuePrivate::get(*this);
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
    const auto d = LuaValuePrivate::get(*this);
    if (LuaValuePrivate::isForeignReference(value, d)) {
        QMessageLogger().warning("Cannot set ref value of other LuaEngine as property.");
        return;
    }
    const QByteArray key = name.toUtf8();
    onOwnEngine(d, [&](lua_State *state, LuaContext *context) {
        d->push(context);
        LuaValuePrivate::push(context, value);
        lua_setfield(state, -2, key.constData());
    });
}

void LuaValue::setProperty(int index, const LuaValue &value)
{
    const auto d = LuaValuePrivate::get(*this);
    if (LuaValuePrivate::isForeignReference(value, d)) {
        QMessageLogger().warning("Cannot set ref value of other LuaEngine as property.");
        return;
    }
    onOwnEngine(d, [&](lua_State *state, LuaContext *context) {
        d->push(context);
        // As property(int): raw, and only on a table.
        if (lua_type(state, -1) != LUA_TTABLE)
            return;
        LuaValuePrivate::push(context, value);
        lua_rawseti(state, -2, index);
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
    const auto d = LuaValuePrivate::get(*this);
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

bool LuaValue::isCallable() const
{
    const auto d = LuaValuePrivate::get(*this);
    // Each table of a chain leads to one next value, its metatable's __call: the chain is
    // followed link by link, and a chain that leads back to itself ends at the bound.
    static const int MaxCallChain = 32;
    LuaEnginePrivate *engine = d->m_kind == LuaValuePrivate::Referenced ? d->liveEngine() : nullptr;
    if (!engine)
        return false;
    bool callable = false;
    // Naming the __call field pushes a string, which may allocate.
    runProtected(engine->currentState(), [&](lua_State *state) {
        d->push(engine->currentContext());
        for (int link = 0; link <= MaxCallChain; ++link) {
            switch (lua_type(state, -1)) {
            case LUA_TFUNCTION:
                callable = true;
                return;
            case LUA_TUSERDATA: {
                const UserDataRecord *record = recordAt(engine, state, -1);
                callable = record && (record->kind == FunctionKind || record->kind == MethodKind);
                return;
            }
            case LUA_TTABLE:
                // As Lua finds a metamethod: a raw read of the metatable, which runs no script.
                if (!luaL_getmetafield(state, -1, "__call"))
                    return;
                lua_remove(state, -2);
                break;
            default:
                return;
            }
        }
    });
    return callable;
}

// [-0, +0] Both forms of LuaValue::call; the results are read off and popped.
static QList<LuaValue> callValue(const LuaValue &function, const CallArguments &arguments)
{
    QList<LuaValue> results;
    const auto d = LuaValuePrivate::get(function);
    LuaEnginePrivate *engine = d->liveEngine();
    if (!engine || d->m_kind == LuaValuePrivate::Invalid)
        return results;
    ActiveCall active(engine);
    LuaContext *context = engine->currentContext();
    lua_State *state = stateOf(context);
    RunScope run(&engine->m_limits, state);
    const int base = lua_gettop(state);
    // The results lie above the message handler. Nothing here raises a Lua error, so the height
    // is restored without a guard.
    if (engine->protectedCall(context, function, arguments))
        readResults(context, lua_gettop(state) - base - 1, &results);
    lua_settop(state, base);
    return results;
}

QList<LuaValue> LuaValue::call(const QList<LuaValue> &arguments) const
{
    return callValue(*this, CallArguments(arguments));
}

QList<LuaValue> LuaValue::call(std::initializer_list<LuaValue> arguments) const
{
    return callValue(*this, CallArguments(arguments.begin(), int(arguments.size())));
}
