#ifndef CONTEXTGUARD_P_H
#define CONTEXTGUARD_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <memory>

#include <lua.hpp>

class LuaContext;
class LuaEnginePrivate;

// Makes `state` the engine's current state, with a context of its own, for the guard's
// lifetime. Every function that Lua calls into the engine holds one for its whole run.
class ContextGuard
{
public:
    ContextGuard(LuaEnginePrivate *d, lua_State *state);
    ~ContextGuard();

    // The context this guard pushed, made on first use.
    LuaContext *context() const;

private:
    ContextGuard(const ContextGuard &) = delete;
    ContextGuard &operator=(const ContextGuard &) = delete;

    LuaEnginePrivate *m_d;
    // Where ours lies in the engine's stack of contexts, beneath any nested guard's.
    int m_index;
};

// The own context of one call from Lua (its arguments, data value and thrown value), taken from
// the engine's pool and given back when the call ends.
class CallContext
{
public:
    CallContext(LuaEnginePrivate *d, lua_State *state);
    ~CallContext();

    LuaContext *get() const { return m_context.get(); }
    LuaContext *operator->() const { return m_context.get(); }

private:
    CallContext(const CallContext &) = delete;
    CallContext &operator=(const CallContext &) = delete;

    LuaEnginePrivate *m_d;
    std::unique_ptr<LuaContext> m_context;
};

#endif // CONTEXTGUARD_P_H
