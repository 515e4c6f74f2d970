#ifndef STACKGUARD_P_H
#define STACKGUARD_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <lua.hpp>

class LuaContext;

namespace MirtalunePrivate {

// Checks that the guarded code leaves the stack at the height found at construction: the code
// pops what it pushes, and debug builds assert that it did. Should it not, release builds pop
// what was left, so that a slip cannot pile up on a stack that lives on; the guard never pushes.
class StackGuard
{
public:
    // [-0, +0] Both only read the height.
    explicit StackGuard(lua_State *state);
    explicit StackGuard(LuaContext *context);
    // [-0, +0] Unless an exception unwinds through it: asserts the height in debug builds, and
    // pops anything left above it in release builds.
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

} // namespace MirtalunePrivate

#endif // STACKGUARD_P_H
