#include "contextguard_p.h"
#include "luacontext_p.h"
#include "luaengine_p.h"
#include "../value/luavalue_p.h"

namespace MirtalunePrivate {

void ContextGuard::recycle()
{
    m_d->recycleContext(std::unique_ptr<LuaContext>(m_d->m_frames.last().context));
}

LuaContext *ContextGuard::context() const
{
    LuaContext *context = m_d->m_frames.at(m_index).context;
    return context ? context : m_d->materialiseContext(m_index);
}

void CallContext::recycle()
{
    m_d->recycleContext(std::unique_ptr<LuaContext>(m_context));
}

LuaContext *CallContext::get() const
{
    if (!m_context)
        m_context = m_d->acquireContext(m_state).release();
    return m_context;
}

const LuaValue *CallContext::thrownValue() const
{
    if (!m_context)
        return nullptr;
    const LuaValue &thrown = LuaContextPrivate::get(m_context)->m_thrownValue;
    return !LuaValuePrivate::holdsNothing(thrown) && thrown.isValid() ? &thrown : nullptr;
}

} // namespace MirtalunePrivate
