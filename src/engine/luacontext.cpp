#include "luacontext_p.h"
#include "luaengine_p.h"
#include "protectedrun_p.h"
#include "../value/luavalue_p.h"

using namespace MirtalunePrivate;

LuaContext::LuaContext()
    : d(new LuaContextPrivate)
{
}

LuaContext::~LuaContext()
{
    delete d;
}

LuaEngine *LuaContext::engine() const
{
    return d->m_engine;
}

LuaValue LuaContext::data() const
{
    return d->m_data;
}

// [-0, +0] on the call's own stack, as argument().
int LuaContext::argumentCount() const
{
    return d->m_state ? qMax(lua_gettop(d->m_state) - 1, 0) : 0;
}

// [-0, +0] Reading a Lua object stores a reference, which runs protected.
LuaValue LuaContext::argument(int index) const
{
    // Only the call's own slots: slot 1 is the called function, the arguments follow it.
    if (index < 0 || index >= argumentCount())
        return LuaValue();
    lua_State *state = d->m_state;
    const int type = lua_type(state, index + 2);
    if (readsWithoutAllocating(type))
        return valueFromStack(const_cast<LuaContext *>(this), index + 2, type);
    LuaValue result;
    if (!lua_checkstack(state, 1))
        return result;
    lua_pushvalue(state, index + 2);
    runProtected(state, [&](lua_State *) {
        result = valueFromStack(const_cast<LuaContext *>(this), 1);
    }, 1);
    return result;
}

LuaValue LuaContext::throwError(const QString &message)
{
    d->m_thrownValue = LuaValue(message);
    return d->m_thrownValue;
}

LuaValue LuaContext::throwValue(const LuaValue &value)
{
    d->m_thrownValue = value;
    return value;
}

namespace MirtalunePrivate {

LuaContext *createContext(LuaEngine *engine, lua_State *state)
{
    if (!engine)
        return nullptr;
    if (!state)
        state = LuaEnginePrivate::get(engine)->currentState();
    if (!state)
        return nullptr;
    auto *context = new LuaContext;
    LuaContextPrivate *d = LuaContextPrivate::get(context);
    d->m_engine = engine;
    d->m_state = state;
    return context;
}

} // namespace MirtalunePrivate

LuaContext *LuaEnginePrivate::materialiseContext(int index) const
{
    Frame &frame = m_frames[index];
    frame.context = acquireContext(frame.state).release();
    return frame.context;
}

std::unique_ptr<LuaContext> LuaEnginePrivate::acquireContext(lua_State *state) const
{
    if (m_contextPool.empty())
        return std::unique_ptr<LuaContext>(createContext(q_ptr, state));
    std::unique_ptr<LuaContext> context = std::move(m_contextPool.back());
    m_contextPool.pop_back();
    LuaContextPrivate::get(context.get())->m_state = state;
    return context;
}

// Kept out of line: inlined into every call's end, releasing the values would make it save
// registers for a release that few calls need.
Q_NEVER_INLINE static void clearValues(LuaContextPrivate *c)
{
    LuaValuePrivate::clear(c->m_data);
    LuaValuePrivate::clear(c->m_thrownValue);
}

void LuaEnginePrivate::recycleContext(std::unique_ptr<LuaContext> &&context)
{
    // A handful covers any nesting that repeats; deeper bursts are simply freed.
    static const size_t PoolSize = 16;
    if (m_contextPool.size() >= PoolSize)
        return;
    LuaContextPrivate *c = LuaContextPrivate::get(context.get());
    // Most native functions have no data value and raise nothing.
    if (!LuaValuePrivate::holdsNothing(c->m_data) || !LuaValuePrivate::holdsNothing(c->m_thrownValue))
        clearValues(c);
    m_contextPool.push_back(std::move(context));
}
