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
#include <QtCore/qsharedpointer.h>

#include <lua.hpp>

class LuaEngine;
class LuaValue;
class QObject;

namespace MirtalunePrivate {

class DirectConnection;
class LuaConnectionWrapper;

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

// [-0, +0] The identity of `value` in its own engine; LUA_TNONE for an invalid value or a value
// whose engine is gone. Never raises.
LuaIdentity identityOf(const LuaValue &value);

// Numbers connections in the order they are made, across engines and threads: Qt calls a
// signal's connections in that order, which tells the deliveries of one emission apart from
// those of the next (see EmissionKey).
quint64 nextConnectionSerial();

// What the library's own work for a script's connect or disconnect, and for one delivery of a
// signal to Lua, counts against the instruction budget: about what running that many
// instructions costs.
const qint64 ConnectionInstructions = 100;

// One engine's signal-to-Lua wrappers, by receiver identity, and its scripts' direct
// connections, by sender. Per engine: a script reaches its own engine's connections only. Used
// in the engine's thread only; a direct connection that ends elsewhere (with one of its objects,
// or at an emission after an interruption or in a run that spent its budget) is dropped from
// here when next met.
class ConnectionRegistry
{
public:
    explicit ConnectionRegistry(LuaEngine *engine) : m_engine(engine) {}
    // Deletes every wrapper and ends every direct connection left.
    ~ConnectionRegistry();

    LuaEngine *engine() const { return m_engine; }

    LuaConnectionWrapper *wrapperFor(const LuaIdentity &receiver) const { return m_wrappers.value(receiver); }
    // A new wrapper, a child of the engine, serving `receiver` under `key`.
    LuaConnectionWrapper *createWrapper(const LuaIdentity &key, const LuaValue &receiver);
    void removeWrapper(LuaConnectionWrapper *wrapper);

    // Disconnects the signal from Lua through the wrapper of `receiver`, or through every wrapper
    // of the engine when `receiver` is null. A null `function` matches every function.
    void disconnect(QObject *sender, int signalIndex, const LuaIdentity *receiver, const LuaIdentity *function);

    void addDirectConnection(const QSharedPointer<DirectConnection> &connection);
    // Those of `sender` that have not ended.
    QList<QSharedPointer<DirectConnection>> directConnectionsOf(QObject *sender);

private:
    Q_DISABLE_COPY(ConnectionRegistry)

    LuaEngine *m_engine;
    QHash<LuaIdentity, LuaConnectionWrapper *> m_wrappers;
    QMultiHash<QObject *, QSharedPointer<DirectConnection>> m_directConnections;
    // Ended connections of other senders are swept out once the table has doubled since the
    // last sweep: a script that connects to senders which then die keeps it bounded.
    int m_sweepAt = 16;
};

} // namespace MirtalunePrivate

#endif // CONNECTIONREGISTRY_P_H
