#ifndef CONNECTIONWRAPPER_P_H
#define CONNECTIONWRAPPER_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include "luavalue.h"

#include <QtCore/qmap.h>
#include <QtCore/qobject.h>
#include <QtCore/qset.h>
#include <QtCore/qsharedpointer.h>
#include <QtCore/qvector.h>

struct ConnectionRecord
{
    QObject *sender; // not guarded, and never dereferenced once connected
    int signalIndex;
    LuaValue function;
    int slotId;
    // Read at connect time: Qt still delivers a queued emission after its sender is gone.
    QVector<int> parameterTypes;
};

// Receives signals on dynamic slots (ids from QObject's method count upward, the lowest free
// one first) and calls the Lua function of each connection. Declares no meta-object of its own.
class LuaConnectionWrapper : public QObject
{
public:
    explicit LuaConnectionWrapper(QObject *parent);
    ~LuaConnectionWrapper() override;

    void connectSignal(QObject *sender, int signalIndex, const LuaValue &function);
    void disconnectSignal(QObject *sender, int signalIndex, const LuaValue &function);

    int qt_metacall(QMetaObject::Call call, int id, void **arguments) override;

    LuaValue m_receiver;
    // The receiver's Lua type, learned at its first emission; it never changes.
    int m_receiverType = -1;
    QMap<int, QSharedPointer<ConnectionRecord>> m_connections;
    QMap<QObject *, QMultiMap<int, QSharedPointer<ConnectionRecord>>> m_senderConnections;
    // Freed by disconnection, but an emission queued before may still arrive for them.
    QSet<int> m_retiredSlotIds;

protected:
    void customEvent(QEvent *event) override;
};

// The registered wrapper of `receiver`; created (as a child of the receiver's engine) unless
// `lookupOnly`.
LuaConnectionWrapper *wrapperFor(const LuaValue &receiver, bool lookupOnly);

// Disconnects through the wrapper of `receiver`, or through every wrapper of every engine when
// `receiver` is invalid. An invalid `function` matches every function.
void disconnectLuaConnections(QObject *sender, int signalIndex, const LuaValue &receiver,
                              const LuaValue &function);

// The registry's key hash, consistent with LuaValue::equals.
uint qHash(const LuaValue &value);
bool operator==(const LuaValue &a, const LuaValue &b);

#endif // CONNECTIONWRAPPER_P_H
