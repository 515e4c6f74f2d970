#ifndef CONTEXTGUARD_P_H
#define CONTEXTGUARD_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include "luacontext.h"
#include "luaengine_p.h"

#include <memory>

#include <lua.hpp>

class LuaValue;

namespace MirtalunePrivate {

// Makes `state` the engine's current state, with a context of its own, for the guard's
// lifetime. Every function that Lua calls into the engine holds one for its whole run, so both
// ends are inline.
class ContextGuard
{
public:
    ContextGuard(LuaEnginePrivate *d, lua_State *state) : m_d(d), m_index(d->m_frames.size())
    {
        ++m_d->m_activeCalls;
        m_d->m_frames.append({ state, nullptr });
    }
    Q_ALWAYS_INLINE ~ContextGuard()
    {
        if (m_d->m_frames.last().context)
            recycle();
        m_d->m_frames.removeLast();
        m_d->leaveCall();
    }

    // The context this guard pushed, made on first use.
    LuaContext *context() const;
    // What native code threw through that context; null when nothing could have.
    const LuaValue *thrownValue() const;

private:
    void recycle();

    ContextGuard(const ContextGuard &) = delete;
    ContextGuard &operator=(const ContextGuard &) = delete;

    LuaEnginePrivate *m_d;
    // Where ours lies in the engine's frames, beneath any nested guard's.
    int m_index;
};

// The own context of one call from Lua (its arguments, data value and thrown value), taken from
// the engine's pool on first use and given back when the call ends: most reads of a property
// and calls of a slot never need one.
class CallContext
{
public:
    CallContext(LuaEnginePrivate *d, lua_State *state) : m_d(d), m_state(state) {}
    Q_ALWAYS_INLINE ~CallContext()
    {
        if (m_context)
            recycle();
    }

    LuaContext *get() const;
    LuaContext *operator->() const { return get(); }
    lua_State *state() const { return m_state; }

private:
    void recycle();

    CallContext(const CallContext &) = delete;
    CallContext &operator=(const CallContext &) = delete;

    LuaEnginePrivate *m_d;
    lua_State *m_state;
    // Owned, and given back to the pool by the destructor. A plain pointer: most calls never
    // make one, and a smart pointer's own destructor would cost them a call.
    mutable LuaContext *m_context = nullptr;
};

} // namespace MirtalunePrivate

#endif // CONTEXTGUARD_P_H
