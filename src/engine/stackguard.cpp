/*
 * Takes a Lua stack's height at construction and compares it at destruction; a guard made from a
 * context looks its state up both times.
 */
#include "stackguard_p.h"
#include "luacontext_p.h"

#include <QtCore/qglobal.h>

#include <exception>

namespace MirtalunePrivate {

StackGuard::StackGuard(lua_State *state)
    : m_state(state), m_context(nullptr), m_top(state ? lua_gettop(state) : 0),
      m_uncaught(std::uncaught_exceptions())
{
}

StackGuard::StackGuard(LuaContext *context)
    : m_state(nullptr), m_context(context), m_top(0), m_uncaught(std::uncaught_exceptions())
{
    if (lua_State *state = guardedState())
        m_top = lua_gettop(state);
}

lua_State *StackGuard::guardedState() const
{
    return m_state ? m_state : stateOf(m_context);
}

StackGuard::~StackGuard()
{
    // Compared with the count at construction, so a guard created during unwinding still checks.
    if (std::uncaught_exceptions() > m_uncaught)
        return;
    lua_State *state = guardedState();
    if (!state)
        return;
    const int n = lua_gettop(state) - m_top;
    Q_ASSERT_X(n == 0, "StackGuard", "the guarded code left the stack unbalanced");
    // With two values left, settop(-3) drops both; a missing value cannot be restored.
    if (n > 0)
        lua_settop(state, -n - 1);
}

} // namespace MirtalunePrivate
