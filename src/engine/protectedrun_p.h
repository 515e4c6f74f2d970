#ifndef PROTECTEDRUN_P_H
#define PROTECTEDRUN_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <lua.hpp>

#include <type_traits>

// Runs `body(state)` as a C function inside lua_pcall, so that any Lua error it raises (a
// failing __gc of a script runs at any allocation) unwinds to here instead of making Lua
// panic. The top `argumentCount` values of the stack become the body's stack slots 1..n and
// are consumed. With `keepResults` whatever the body leaves on its stack stays on the caller's.
// Returns false when the body raised; the stack is then as it was without the arguments.
// The body starts with at least LUA_MINSTACK free slots.
template <typename Body>
bool runProtected(lua_State *state, Body &&body, int argumentCount = 0, bool keepResults = false)
{
    using BodyType = typename std::remove_reference<Body>::type;
    struct Trampoline
    {
        static int call(lua_State *state)
        {
            auto *body = static_cast<BodyType *>(lua_touserdata(state, -1));
            lua_pop(state, 1);
            (*body)(state);
            return lua_gettop(state);
        }
    };
    if (!state)
        return false;
    if (!lua_checkstack(state, 2)) {
        lua_pop(state, argumentCount);
        return false;
    }
    // Neither push allocates: a C function without upvalues and a light userdata.
    lua_pushcfunction(state, &Trampoline::call);
    lua_insert(state, -argumentCount - 1);
    lua_pushlightuserdata(state, const_cast<void *>(static_cast<const void *>(&body)));
    if (lua_pcall(state, argumentCount + 1, keepResults ? LUA_MULTRET : 0, 0) != LUA_OK) {
        lua_pop(state, 1);
        return false;
    }
    return true;
}

#endif // PROTECTEDRUN_P_H
