#ifndef DIRECTCONNECTION_P_H
#define DIRECTCONNECTION_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <QtCore/qobject.h>
#include <QtCore/qpointer.h>

class ConnectionRegistry;

// Connections that scripts make from a signal straight to a slot of another object stay plain
// Qt connections (the slot sees its sender, a queued one runs in the receiver's thread), but a
// script can close them into a loop: a slot that emits the signal it is connected to recurses
// in Qt alone until the C stack overflows. Each such connection is bracketed by two guard slots
// that bound how deeply script-made connections nest on one thread; past the bound the sender's
// signals are blocked for the one slot call that would go deeper.
//
// Qt calls a signal's connections in the order they were made, so the slot connected before
// the script's connection opens a frame and the one after it closes it. Called directly in the
// emitting thread, whichever thread the slot itself runs in.
class DirectConnectionGuard : public QObject
{
public:
    DirectConnectionGuard(QObject *sender, int signalIndex, QObject *receiver, int slotIndex, QObject *owner);
    ~DirectConnectionGuard() override;

    bool matches(int signalIndex, const QObject *receiver, int slotIndex) const;
    // Removes the script's connection; the guard follows.
    void disconnectScript();
    // Deleted later, not now: a slot call it opened may still be running and must be closed.
    void retire();
    // The registry is going: the guard is deleted with it.
    void forgetRegistry() { m_registry = nullptr; }

    int qt_metacall(QMetaObject::Call call, int id, void **arguments) override;

    QObject *const m_sender; // compared only: it is alive whenever it emits
    const int m_signalIndex;
    const QObject *const m_receiver;
    const int m_slotIndex;
    // Null once their objects are destroyed; a script may emit destroyed() of live ones.
    const QPointer<QObject> m_senderGuard;
    const QPointer<QObject> m_receiverGuard;
    QMetaObject::Connection m_connection;
    // Set while the guard is registered.
    ConnectionRegistry *m_registry;
};

// Connects `sender`'s signal to `receiver`'s slot, guarded; the guard is a child of `owner`
// and registered with `registry`.
void connectDirectly(ConnectionRegistry *registry, QObject *sender, int signalIndex, QObject *receiver,
                     int slotIndex, QObject *owner);

// Removes the connections that the registry's scripts made from `sender`'s signal to
// `receiver`'s slot (any slot when `slotIndex` is -1), and their guards. Connections made by
// the host or by another engine stay.
void disconnectDirectly(ConnectionRegistry *registry, QObject *sender, int signalIndex, QObject *receiver,
                        int slotIndex);

#endif // DIRECTCONNECTION_P_H
