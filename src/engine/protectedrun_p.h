#ifndef PROTECTEDRUN_P_H
#define PROTECTEDRUN_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <lua.hpp>

#include <type_traits>

namespace MirtalunePrivate {

// [-argumentCount, +(0|n)] Runs `body(state)` as a C function inside lua_pcall, so that any Lua
// error it raises (a failing __gc of a script runs at any allocation) unwinds to here instead of
// making Lua panic. The top `argumentCount` values of the stack become the body's stack slots 1..n
// and are consumed. With `keepResults` whatever the body leaves on its stack stays on the
// caller's. Returns false when the body raised; the stack is then as it was without the arguments.
// The body starts with at least LUA_MINSTACK free slots. Never raises.
//
// A finaliser's error belongs to no host operation, and the finaliser is done with once it has
// raised: the body then runs again from the start, on copies of the same arguments. Bodies
// therefore overwrite what they produce instead of adding to it, and take no raw pointer from
// outside that the finalisers of the first run may have invalidated: guard it before the call.
//
// `onError(state, status)` sees the error of a body that failed, on top of the stack, before it
// is dropped; it must not raise. By default the error is dropped unseen.
struct DropError
{
    void operator()(lua_State *, int) const {}
};

template <typename Body, typename OnError = DropError>
bool runProtected(lua_State *state, Body &&body, int argumentCount = 0, bool keepResults = false,
                  OnError &&onError = OnError())
{
    using BodyType = typename std::remove_reference<Body>::type;
    struct Trampoline
    {
        // [-(argumentCount + 1), +n] Takes the body off the top of its arguments and returns all
        // that the body leaves.
        static int call(lua_State *state)
        {
            auto *body = static_cast<BodyType *>(lua_touserdata(state, -1));
            lua_pop(state, 1);
            (*body)(state);
            return lua_gettop(state);
        }
    };
    static const int FinaliserRetries = 8;
    if (!state)
        return false;
    if (!lua_checkstack(state, argumentCount + 2)) {
        lua_pop(state, argumentCount);
        return false;
    }
    const int base = lua_gettop(state) - argumentCount;
    for (int attempt = 0;; ++attempt) {
        // None of these pushes allocates: copies, a C function without upvalues, a light userdata.
        for (int index = 1; index <= argumentCount; ++index)
            lua_pushvalue(state, base + index);
        lua_pushcfunction(state, &Trampoline::call);
        lua_insert(state, -argumentCount - 1);
        lua_pushlightuserdata(state, const_cast<void *>(static_cast<const void *>(&body)));
        const int status = lua_pcall(state, argumentCount + 1, keepResults ? LUA_MULTRET : 0, 0);
        if (status == LUA_OK) {
            if (!keepResults)
                lua_settop(state, base);
            for (int index = 0; keepResults && index < argumentCount; ++index)
                lua_remove(state, base + 1);
            return true;
        }
        if (status != LUA_ERRGCMM || attempt == FinaliserRetries) {
            onError(state, status);
            lua_settop(state, base);
            return false;
        }
        lua_pop(state, 1);
    }
}

// [-0, +count] Runs `pushAll`, which pushes `count` values: at once when the caller knows that
// nothing it pushes allocates (numbers, booleans, references), and protected otherwise, since
// pushing a string may raise. False when the values could not be pushed; the stack is then
// as it was.
template <typename Push>
bool pushForCall(lua_State *state, int count, bool withoutAllocating, Push &&pushAll)
{
    if (withoutAllocating && lua_checkstack(state, count + 3)) {
        pushAll(state);
        return true;
    }
    return runProtected(state, [&](lua_State *state) {
        luaL_checkstack(state, count + 3, nullptr);
        pushAll(state);
    }, 0, true);
}

} // namespace MirtalunePrivate

#endif // PROTECTEDRUN_P_H
