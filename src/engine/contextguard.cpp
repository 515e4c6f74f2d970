#include "contextguard_p.h"
#include "luacontext_p.h"
#include "luaengine_p.h"

ContextGuard::ContextGuard(LuaEnginePrivate *d, lua_State *state)
    : m_d(d), m_context(d->acquireContext(state))
{
    m_d->m_states.push(state);
    m_d->m_contexts.push(m_context);
}

ContextGuard::~ContextGuard()
{
    m_d->m_contexts.pop();
    m_d->m_states.pop();
    m_d->recycleContext(std::move(m_context));
}

QSharedPointer<LuaContext> ContextGuard::context() const
{
    return m_context;
}

CallContext::CallContext(LuaEnginePrivate *d, lua_State *state)
    : m_d(d), m_context(d->acquireContext(state))
{
}

CallContext::~CallContext()
{
    m_d->recycleContext(std::move(m_context));
}
