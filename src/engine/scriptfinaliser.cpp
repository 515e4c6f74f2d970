#include "scriptfinaliser_p.h"
#include "luaengine_p.h"
#include "protectedrun_p.h"

namespace MirtalunePrivate {

// Registry fields: the engine's finalisable tables, each to its finaliser userdata (weak keys,
// so an entry goes with its table), and the metatable of those userdata.
static const char FinalisersKey[] = "mirtalune_finalisers";
static const char FinaliserMetatableKey[] = "mirtalune_finaliser_metatable";

// While the engine is destroyed, each hooked call counts as this many instructions, and none
// starts after this many milliseconds: a finaliser too short for the count hook to see may
// still collect the whole heap, or make more finalisers.
static const qint64 TeardownCallInstructions = 1000;
static const qint64 TeardownMilliseconds = 1000;

bool callHooked(LuaEnginePrivate *d, lua_State *state, int count)
{
    if (d->m_tearingDown) {
        d->m_limits.charge(TeardownCallInstructions);
        if (d->m_limits.m_instructionsUsed > d->m_limits.m_instructionLimit
            || d->m_teardownClock.hasExpired(TeardownMilliseconds)) {
            d->m_teardownStopped = true;
            lua_pop(state, count + 1);
            lua_pushnil(state);
            return true;
        }
    }
    lua_State *thread = nullptr;
    if (!runProtected(state, [&](lua_State *state) { thread = lua_newthread(state); }, 0, true)) {
        lua_pop(state, count + 1);
        lua_pushnil(state);
        return false;
    }
    lua_insert(state, -(count + 2));
    lua_xmove(state, thread, count + 1);
    int status;
    {
        // On the new thread the hook is on again: what it calls needs no thread of its own.
        const int outerFinalising = d->m_finalising;
        d->m_finalising = 0;
        // Its end is no safe point: it runs inside a collection.
        RunScope run(&d->m_limits, thread, RunScope::NoSafePoint);
        status = lua_resume(thread, state, count);
        d->m_finalising = outerFinalising;
    }
    // A yield leaves the rest of the call with the thread, which goes.
    if (status == LUA_OK || status == LUA_YIELD) {
        lua_pop(state, 1);
        lua_pushnil(state);
        return true;
    }
    // What the bound stops while the engine is destroyed is told of once it is gone.
    if (d->m_tearingDown && d->m_limits.m_instructionsUsed > d->m_limits.m_instructionLimit)
        d->m_teardownStopped = true;
    lua_xmove(thread, state, 1);
    lua_remove(state, -2);
    return false;
}

// [-1, +0] __gc of the finaliser userdata, whose uservalue is the table: runs the finaliser that
// the table's metatable has now, as Lua would have. Raises the finaliser's error, except while the
// engine is destroyed.
static int runScriptFinaliser(lua_State *state)
{
    LuaEnginePrivate *d = engineOf(state);
    lua_settop(state, 1);
    lua_getuservalue(state, 1);
    if (!lua_istable(state, 2))
        return 0;
    // Forgotten first: the finaliser may set a metatable with __gc again, and so ask for
    // another run, as it may in Lua.
    lua_getfield(state, LUA_REGISTRYINDEX, FinalisersKey);
    lua_pushvalue(state, 2);
    lua_pushnil(state);
    lua_rawset(state, -3);
    lua_pop(state, 1);
    if (!lua_getmetatable(state, 2))
        return 0;
    lua_pushliteral(state, "__gc");
    lua_rawget(state, -2);
    if (!lua_isfunction(state, -1))
        return 0;
    lua_pushvalue(state, 2);
    if (callHooked(d, state, 1))
        return 0;
    // Lua ignores the errors of finalisers while it closes.
    if (d->m_tearingDown)
        return 0;
    // As an error of the finaliser itself: Lua reports it as an error in __gc.
    return lua_error(state);
}

// [-2, +1] The base library's setmetatable, but a metatable with __gc makes the table finalisable
// through the engine instead of through Lua. Returns the table; raises for bad arguments and a
// protected metatable.
static int scriptSetMetatable(lua_State *state)
{
    const int type = lua_type(state, 2);
    luaL_checktype(state, 1, LUA_TTABLE);
    luaL_argcheck(state, type == LUA_TNIL || type == LUA_TTABLE, 2, "nil or table expected");
    if (luaL_getmetafield(state, 1, "__metatable"))
        return luaL_error(state, "cannot change a protected metatable");
    lua_settop(state, 2);
    if (type == LUA_TNIL) {
        lua_setmetatable(state, 1);
        return 1;
    }
    lua_pushliteral(state, "__gc");
    lua_rawget(state, 2);
    if (lua_isnil(state, 3)) {
        lua_pop(state, 1);
        lua_setmetatable(state, 1);
        return 1;
    }
    // Lua marks a table for its own finalisation when it gets a metatable with __gc: the
    // field is out while the metatable is set. The key stays in the metatable's hash part and
    // nothing in between allocates, so it goes back without allocating.
    lua_pushliteral(state, "__gc");
    lua_pushnil(state);
    lua_rawset(state, 2);
    lua_pushvalue(state, 2);
    lua_setmetatable(state, 1);
    lua_pushliteral(state, "__gc");
    lua_insert(state, 3);
    lua_rawset(state, 2);

    lua_getfield(state, LUA_REGISTRYINDEX, FinalisersKey);
    lua_pushvalue(state, 1);
    lua_rawget(state, 3);
    if (lua_isnil(state, 4)) {
        lua_pop(state, 1);
        // The userdata holds the table, and is held only through the table's weak key: both
        // become garbage together, and the userdata's finaliser brings the table back.
        lua_newuserdata(state, 0);
        lua_getfield(state, LUA_REGISTRYINDEX, FinaliserMetatableKey);
        lua_setmetatable(state, 4);
        lua_pushvalue(state, 1);
        lua_setuservalue(state, 4);
        lua_pushvalue(state, 1);
        lua_insert(state, 4);
        lua_rawset(state, 3);
    }
    lua_settop(state, 1);
    return 1;
}

void installScriptFinalisers(lua_State *state)
{
    lua_createtable(state, 0, 0);
    lua_createtable(state, 0, 1);
    lua_pushliteral(state, "k");
    lua_setfield(state, -2, "__mode");
    lua_setmetatable(state, -2);
    lua_setfield(state, LUA_REGISTRYINDEX, FinalisersKey);

    lua_createtable(state, 0, 2);
    lua_pushcfunction(state, runScriptFinaliser);
    lua_setfield(state, -2, "__gc");
    lua_pushboolean(state, false);
    lua_setfield(state, -2, "__metatable");
    lua_setfield(state, LUA_REGISTRYINDEX, FinaliserMetatableKey);

    lua_rawgeti(state, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_getfield(state, -1, "setmetatable");
    const bool baseLibrary = !lua_isnil(state, -1);
    lua_pop(state, 1);
    if (baseLibrary) {
        lua_pushcfunction(state, scriptSetMetatable);
        lua_setfield(state, -2, "setmetatable");
    }
    lua_pop(state, 1);
}

} // namespace MirtalunePrivate
