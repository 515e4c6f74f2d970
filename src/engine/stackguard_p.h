#ifndef STACKGUARD_P_H
#define STACKGUARD_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <lua.hpp>

class LuaContext;

// Pops whatever the guarded code left above the height found at construction; never pushes.
class StackGuard
{
public:
    // [-0, +0] Both only read the height.
    explicit StackGuard(lua_State *state);
    explicit StackGuard(LuaContext *context);
    // [-n, +0] Pops the n values left above that height, unless an exception unwinds through it.
    ~StackGuard();

private:
    StackGuard(const StackGuard &) = delete;
    StackGuard &operator=(const StackGuard &) = delete;

    lua_State *guardedState() const;

    lua_State *m_state;
    LuaContext *m_context;
    int m_top;
    // While a Lua error unwinds through the guard the error value lies on top of the stack
    // and the catching protected call restores the stack itself: the guard must not pop it.
    int m_uncaught;
};

#endif // STACKGUARD_P_H
