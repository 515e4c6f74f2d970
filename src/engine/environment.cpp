#include "hostservices_p.h"
#include "luaengine_p.h"
#include "modulesearch_p.h"
#include "protectedrun_p.h"
#include "../value/luavalue_p.h"

using namespace MirtalunePrivate;

namespace MirtalunePrivate {

// The base functions an environment gets. Left out: load, loadstring, dofile and loadfile, which
// run code in the engine's globals or read files (and load takes binary chunks); getmetatable,
// whose answer for a string is the metatable that all chunks share, with the engine's string
// library as its __index; collectgarbage, which works on the whole engine; require, which every
// environment gets a copy of its own.
static const char *const BaseFunctions[] = {
    "assert", "error", "ipairs", "next", "pairs", "pcall", "print", "rawequal", "rawget", "rawlen",
    "rawset", "select", "setmetatable", "tonumber", "tostring", "type", "unpack", "xpcall",
    "_VERSION",
};

// The other libraries an environment can be given a copy of. The package library is none of
// them: package.loaded holds the engine's globals and libraries, and package.loadlib native
// code; the environment's own require takes its place.
static const struct {
    LuaEngine::StandardLibrary bit;
    const char *name;
} CopiedLibraries[] = {
    { LuaEngine::Bit32Library, "bit32" },
    { LuaEngine::CoroutineLibrary, "coroutine" },
    { LuaEngine::DebugLibrary, "debug" },
    { LuaEngine::IoLibrary, "io" },
    { LuaEngine::MathLibrary, "math" },
    { LuaEngine::OsLibrary, "os" },
    { LuaEngine::StringLibrary, "string" },
    { LuaEngine::TableLibrary, "table" },
};

// [-0, +1] A new table with the fields of the table at `index`, read and written raw, so that no
// metamethod runs. May raise out of memory.
static void pushShallowCopy(lua_State *state, int index)
{
    index = lua_absindex(state, index);
    lua_createtable(state, 0, 0);
    lua_pushnil(state);
    while (lua_next(state, index)) {
        lua_pushvalue(state, -2);
        lua_insert(state, -2);
        lua_rawset(state, -4);
    }
}

// [-0, +1] A fresh environment with the `libraries` that the engine opened: the safe base
// functions from the globals, a copy of each other library from the loaded table, and a require
// whose loaded table starts with those copies. May raise out of memory.
static void pushEnvironment(lua_State *state, LuaEngine *engine, LuaEngine::StandardLibraries libraries)
{
    lua_createtable(state, 0, 32);
    const int environment = lua_gettop(state);
    lua_createtable(state, 0, 8);
    const int loaded = environment + 1;
    if (libraries.testFlag(LuaEngine::BaseLibrary) && hasBaseLibrary(state)) {
        lua_rawgeti(state, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        for (const char *name : BaseFunctions) {
            lua_pushstring(state, name);
            lua_pushvalue(state, -1);
            lua_rawget(state, -3);
            lua_rawset(state, environment);
        }
        lua_pop(state, 1);
        lua_pushliteral(state, "_G");
        lua_pushvalue(state, environment);
        lua_rawset(state, environment);
    }
    luaL_getsubtable(state, LUA_REGISTRYINDEX, "_LOADED");
    for (const auto &library : CopiedLibraries) {
        if (!libraries.testFlag(library.bit))
            continue;
        lua_getfield(state, -1, library.name);
        if (lua_istable(state, -1)) {
            pushShallowCopy(state, -1);
            lua_pushvalue(state, -1);
            lua_setfield(state, loaded, library.name);
            lua_setfield(state, environment, library.name);
        }
        lua_pop(state, 1);
    }
    lua_pop(state, 1);
    pushEnvironmentRequire(state, engine, environment, loaded);
    lua_setfield(state, environment, "require");
    lua_settop(state, environment);
}

} // namespace MirtalunePrivate

// [-0, +0] on the current stack.
LuaValue LuaEngine::newEnvironment(StandardLibraries libraries)
{
    LuaValue result;
    runProtected(d->currentState(), [&](lua_State *state) {
        pushEnvironment(state, this, libraries);
        result = valueFromStack(d->currentContext(), -1);
    });
    return result;
}
