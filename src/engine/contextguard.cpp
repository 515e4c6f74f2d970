/*
 * Supplies a context on first request and later hands its ownership back to the engine.
 * ContextGuard looks it up in the engine's frame list; CallContext holds its own pointer.
 */
#include "contextguard_p.h"
#include "luacontext_p.h"
#include "luaengine_p.h"
#include "../value/luavalue_p.h"

namespace MirtalunePrivate {

void ContextGuard::recycle()
{
    // Takes the last frame, not the one at m_index, so this guard's frame must be innermost.
    m_d->recycleContext(std::unique_ptr<LuaContext>(m_d->m_frames.last().context));
}

LuaContext *ContextGuard::context() const
{
    LuaContext *context = m_d->m_frames.at(m_index).context;
    return context ? context : m_d->materialiseContext(m_index);
}

const LuaValue *ContextGuard::thrownValue() const
{
    const LuaContext *context = m_d->m_frames.at(m_index).context;
    // No context is made just to look.
    if (!context)
        return nullptr;
    const LuaValue &thrown = LuaContextPrivate::get(context)->m_thrownValue;
    return !LuaValuePrivate::holdsNothing(thrown) && thrown.isValid() ? &thrown : nullptr;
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

} // namespace MirtalunePrivate
