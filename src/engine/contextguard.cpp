#include "contextguard_p.h"
#include "luacontext_p.h"
#include "luaengine_p.h"

ContextGuard::ContextGuard(LuaEnginePrivate *d, lua_State *state)
    : m_d(d), m_index(d->m_contexts.size())
{
    ++m_d->m_activeCalls;
    m_d->m_states.append(state);
    m_d->m_contexts.append(nullptr);
}

ContextGuard::~ContextGuard()
{
    if (LuaContext *context = m_d->m_contexts.last())
        m_d->recycleContext(std::unique_ptr<LuaContext>(context));
    m_d->m_contexts.removeLast();
    m_d->m_states.removeLast();
    m_d->leaveCall();
}

LuaContext *ContextGuard::context() const
{
    LuaContext *context = m_d->m_contexts.at(m_index);
    return context ? context : m_d->materialiseContext(m_index);
}

CallContext::~CallContext()
{
    if (m_context)
        m_d->recycleContext(std::move(m_context));
}

LuaContext *CallContext::get() const
{
    if (!m_context)
        m_context = m_d->acquireContext(m_state);
    return m_context.get();
}

const LuaValue *CallContext::thrownValue() const
{
    if (!m_context)
        return nullptr;
    const LuaValue &thrown = LuaContextPrivate::get(m_context.get())->m_thrownValue;
    return thrown.isValid() ? &thrown : nullptr;
}
