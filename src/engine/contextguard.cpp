#include "contextguard_p.h"
#include "luacontext_p.h"
#include "luaengine_p.h"

ContextGuard::ContextGuard(LuaEnginePrivate *d, lua_State *state)
    : m_d(d), m_context(d->acquireContext(state))
{
    ++m_d->m_activeCalls;
    m_d->m_states.append(state);
    m_d->m_contexts.append(m_context.get());
}

ContextGuard::~ContextGuard()
{
    m_d->m_contexts.removeLast();
    m_d->m_states.removeLast();
    m_d->recycleContext(std::move(m_context));
    m_d->leaveCall();
}

CallContext::CallContext(LuaEnginePrivate *d, lua_State *state)
    : m_d(d), m_context(d->acquireContext(state))
{
}

CallContext::~CallContext()
{
    m_d->recycleContext(std::move(m_context));
}
