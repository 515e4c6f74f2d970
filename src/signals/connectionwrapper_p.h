#ifndef CONNECTIONWRAPPER_P_H
#define CONNECTIONWRAPPER_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include "connectionregistry_p.h"
#include "luavalue.h"

#include <QtCore/qhash.h>
#include <QtCore/qobject.h>
#include <QtCore/qpointer.h>
#include <QtCore/qsharedpointer.h>
#include <QtCore/qvector.h>

#include <functional>
#include <queue>
#include <vector>

class LuaEnginePrivate;

namespace MirtalunePrivate {

struct ConnectionRecord
{
    // Gives the function's registry slot back while the state is open.
    ~ConnectionRecord();

    // Null once the sender is destroyed, which tells a real destruction from a script that
    // emits destroyed() itself.
    QPointer<QObject> sender;
    QObject *senderKey = nullptr; // compared only, never dereferenced
    int signalIndex = -1;
    LuaValue function;
    // The function's own registry slot, LUA_NOREF for a value that is no reference: every
    // delivery fetches the function, and the registry has it at one lookup.
    int functionRef = LUA_NOREF;
    LuaIdentity functionIdentity;
    int slotId = -1;
    // The connection's place in the order in which Qt calls a signal's connections.
    quint64 serial = 0;
    // Read at connect time: Qt still delivers a queued emission after its sender is gone.
    std::vector<int> parameterTypes;
    // What a delivery pushes after the function: the receiver when it is a table, then the
    // signal's arguments.
    int argumentCount = 0;
    // Whether the function and every argument are pushed without allocating, so without running
    // Lua: a function need not be one, and a string is pushed anew at every emission.
    bool pushesWithoutAllocating = false;
    // Whether it also needs none of the tests of a wrapper whose receiver may be gone: a table or
    // function receiver, whose function is fetched from the registry.
    bool deliversPlainly = false;
    QMetaObject::Connection connection;
};

// Receives signals on dynamic slots (ids from QObject's method count upward, the lowest free
// one first) and calls the Lua function of each connection. Declares no meta-object of its own.
class LuaConnectionWrapper : public QObject
{
public:
    LuaConnectionWrapper(ConnectionRegistry *registry, const LuaIdentity &key, QObject *parent);
    ~LuaConnectionWrapper() override;

    // [-0, +0] Called by a script's connect: may raise out of memory.
    void connectSignal(QObject *sender, int signalIndex, const LuaValue &function,
                       const LuaIdentity &functionIdentity);
    // A null `function` matches every function.
    void disconnectSignal(QObject *sender, int signalIndex, const LuaIdentity *function);

    // [-0, +0] Delivers a signal to the Lua function of its connection; an error of the handler is
    // logged, never raised.
    int qt_metacall(QMetaObject::Call call, int id, void **arguments) override;

    LuaValue m_receiver;
    const LuaIdentity m_key;
    // The receiver's Lua type, LUA_TNONE for a value that is no reference; it never changes.
    int m_receiverType = LUA_TNONE;
    // By slot id, from the first one, null where an id is free: every delivery looks its record
    // up. Ids are handed out lowest free first, so it is as long as the highest id handed out.
    std::vector<QSharedPointer<ConnectionRecord>> m_connections;
    // The same records by sender, with the watch on its destroyed() signal.
    struct SenderConnections
    {
        QVector<QSharedPointer<ConnectionRecord>> records;
        QMetaObject::Connection watch;
    };
    QHash<QObject *, SenderConnections> m_senderConnections;
    // Null once the wrapper has left the registry (it may then outlive it).
    ConnectionRegistry *m_registry;
    // The registry's engine, which is there while m_registry is set and while records are.
    LuaEnginePrivate *const m_engine;

protected:
    void customEvent(QEvent *event) override;

private:
    // [-0, +0] A delivery that takes the full tests: of the receiver, of its engine and of the
    // record that qt_metacall looked up by `slot` (null when there is none). Holds the record
    // when pushing may run Lua, and charges the delivery to a budget. `frame` is qt_metacall's:
    // a script-made direct connection's slot call below it holds the delivery's emission.
    Q_NEVER_INLINE void deliverChecked(size_t slot, const ConnectionRecord *record, void **arguments,
                                       const void *frame);
    // [-0, +0] The call itself, inside the delivery's scope; `Plainly` when the record is known
    // to deliver plainly.
    template <bool Plainly>
    Q_ALWAYS_INLINE void callHandler(LuaEnginePrivate *engine, lua_State *state, const ConnectionRecord &record,
                                     void **arguments);
    // [-0, +(0|count + 2)] pushCall for a record whose values may allocate, or without room
    // for them at once: protected, holding back deletions. False, with nothing pushed, when
    // they could not be pushed; the error is then recorded and logged as a handler's would be.
    Q_NEVER_INLINE bool pushCallGuarded(lua_State *state, LuaEnginePrivate *engine, const ConnectionRecord &record,
                                        void **arguments) const;
    // [-0, +(count + 2)] Pushes the message handler and the call of a delivery, `count` being
    // the record's argument count. Pushing allocates unless the record pushes without it.
    template <bool Plainly>
    Q_ALWAYS_INLINE void pushCall(lua_State *state, LuaEnginePrivate *engine, const ConnectionRecord &record,
                                  void **arguments) const;

    // Removes the records of `sender` that `matches` picks, in one pass.
    template <typename Predicate>
    void removeRecords(QObject *sender, Predicate matches);
    void dropDestroyedSender(QObject *sender);

    // The lowest dynamic slot id: QObject's method count.
    const int m_firstSlotId;
    int m_nextSlotId;
    // Ids given back by disconnection once everything queued to them before has arrived.
    std::priority_queue<int, std::vector<int>, std::greater<int>> m_freeSlotIds;
};

// The registered wrapper of `receiver` in its engine, or null.
LuaConnectionWrapper *wrapperFor(const LuaValue &receiver);

} // namespace MirtalunePrivate

#endif // CONNECTIONWRAPPER_P_H
