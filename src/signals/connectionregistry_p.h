#ifndef CONNECTIONREGISTRY_P_H
#define CONNECTIONREGISTRY_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <QtCore/qbytearray.h>
#include <QtCore/qhash.h>
#include <QtCore/qlist.h>
#include <QtCore/qpointer.h>

#include <lua.hpp>

class DirectConnectionGuard;
class LuaConnectionWrapper;
class LuaEngine;
class LuaValue;
class QObject;

// A Lua value as raw equality sees it: tables, functions, userdata and threads by their
// identity, other values by type and content. Connections are keyed by it, so finding one
// never runs a script's __eq or __tostring (which could rewire connections while their
// tables are being searched).
struct LuaIdentity
{
    int type = LUA_TNONE;
    const void *object = nullptr;
    lua_Number number = 0;
    QByteArray bytes;

    bool operator==(const LuaIdentity &other) const;
    bool operator!=(const LuaIdentity &other) const { return !(*this == other); }
};
uint qHash(const LuaIdentity &identity, uint seed = 0);

// [-0, +0] The identity of the value at `index`. Never raises and never allocates on the Lua side.
LuaIdentity identityAt(lua_State *state, int index);

// The identity of `value` in its own engine; LUA_TNONE for an invalid value or a value whose
// engine is gone.
LuaIdentity identityOf(const LuaValue &value);

// One engine's signal-to-Lua wrappers, by receiver identity, and the guards of its scripts'
// direct connections, by sender. Per engine: a script reaches its own engine's connections only.
class ConnectionRegistry
{
public:
    explicit ConnectionRegistry(LuaEngine *engine) : m_engine(engine) {}
    // Deletes every wrapper and guard left, ending their connections to Lua.
    ~ConnectionRegistry();

    LuaConnectionWrapper *wrapperFor(const LuaIdentity &receiver) const { return m_wrappers.value(receiver); }
    // A new wrapper, a child of the engine, serving `receiver` under `key`.
    LuaConnectionWrapper *createWrapper(const LuaIdentity &key, const LuaValue &receiver);
    void removeWrapper(LuaConnectionWrapper *wrapper);

    // Disconnects the signal from Lua through the wrapper of `receiver`, or through every wrapper
    // of the engine when `receiver` is null. A null `function` matches every function.
    void disconnect(QObject *sender, int signalIndex, const LuaIdentity *receiver, const LuaIdentity *function);

    void addGuard(DirectConnectionGuard *guard);
    void removeGuard(DirectConnectionGuard *guard);
    QList<DirectConnectionGuard *> guardsOf(QObject *sender) const { return m_guards.values(sender); }

private:
    Q_DISABLE_COPY(ConnectionRegistry)

    LuaEngine *m_engine;
    QHash<LuaIdentity, LuaConnectionWrapper *> m_wrappers;
    QMultiHash<QObject *, DirectConnectionGuard *> m_guards;
};

#endif // CONNECTIONREGISTRY_P_H
