#ifndef DIRECTCONNECTION_P_H
#define DIRECTCONNECTION_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <QtCore/qobject.h>
#include <QtCore/qpointer.h>
#include <QtCore/qsharedpointer.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace MirtalunePrivate {

class ConnectionRegistry;
class DirectConnectionGuard;
class ScriptLimits;
struct EmissionKey;

// Connections that scripts make from a signal straight to a slot of another object stay plain
// Qt connections (the slot sees its sender, a queued one runs in the receiver's thread), but a
// script can close them into a loop: a slot that emits the signal it is connected to recurses
// in Qt alone until the C stack overflows. Each such connection is bracketed by two guard slots
// that bound how deeply script-made connections nest on one thread; past the bound the sender's
// signals are blocked for the one slot call that would go deeper.
//
// One such connection, shared by the engine's registry (in the engine's thread), its guard
// (called in whichever thread emits) and the watches on its two objects (called in the threads
// that destroy them).
class DirectConnection
{
public:
    DirectConnection(ConnectionRegistry *registry, QObject *sender, int signalIndex, QObject *receiver,
                     int slotIndex);

    bool matches(int signalIndex, const QObject *receiver, int slotIndex) const;
    bool hasEnded() const { return m_ended.load(std::memory_order_acquire); }
    // Removes the script's connection, from any thread, the first time; the guard goes once no
    // emission of the sender that may call it is left.
    void end() { endIf(Always); }
    // Called when one of the objects is destroyed, in the thread that destroys it.
    enum Condition { Always, SenderGone, ReceiverGone };
    void endIf(Condition condition);

    QObject *const m_sender; // compared only
    const int m_signalIndex;
    const quint64 m_serial;
    const QObject *const m_receiver;
    const int m_slotIndex;
    // Null once their objects are destroyed; a script may emit destroyed() of live ones.
    const QPointer<QObject> m_senderGuard;
    const QPointer<QObject> m_receiverGuard;
    // The engine's, read in the engine's thread (the one that made the connection) only and
    // only while the connection has not ended: the registry ends its connections before the
    // engine goes.
    ConnectionRegistry *const m_registry;
    ScriptLimits &m_limits;
    const Qt::HANDLE m_engineThread;
    // Shared with the engine, for guards called in other threads or after it is gone.
    const std::shared_ptr<const std::atomic<bool>> m_interrupted;

private:
    friend void connectDirectly(ConnectionRegistry *, QObject *, int, QObject *, int);

    // The guard's second step out, once no emission that the end found under way is left:
    // those have closed their slot calls, so its closing slot goes, and the guard with it once
    // no emission that may still call that one is left.
    void retireGuard();

    // Held while the connection is made and while it ends, so that the watches and guard called
    // meanwhile in other threads wait for the connection handles.
    std::mutex m_mutex;
    std::atomic<bool> m_ended { false };
    QMetaObject::Connection m_enter;
    QMetaObject::Connection m_script;
    QMetaObject::Connection m_close;
    QMetaObject::Connection m_senderWatch;
    QMetaObject::Connection m_receiverWatch;
    // A connection to the sender whose functor owns the guard. Qt frees a disconnected
    // functor's slot object only once no emission of its sender is under way in any thread,
    // so the guard is never deleted under a call that another thread's emission is making.
    QMetaObject::Connection m_guardOwner;
};

// The two guard slots of one connection. Qt calls a signal's connections in the order they
// were made, so the slot connected before the script's connection opens a frame and the one
// after it closes it. Called directly in the emitting thread, whichever thread the slot itself
// runs in, and deleted in whichever thread Qt frees the functor that owns it.
//
// The opening slot also ends the connection at the first emission after the engine has been
// interrupted: the engine's scripts stop, and so do the deliveries they set up. Called in the
// engine's thread while a run's budget is spent, it skips the slot call in that run: the
// connection is made anew, behind the signal's connections, so that this emission passes it
// by and the next run has it again.
class DirectConnectionGuard : public QObject
{
public:
    explicit DirectConnectionGuard(const QSharedPointer<DirectConnection> &connection);
    ~DirectConnectionGuard() override;

    int qt_metacall(QMetaObject::Call call, int id, void **arguments) override;

private:
    // Kept by the guard: it may be called once more after its engine is gone.
    const QSharedPointer<DirectConnection> m_connection;
};

// Connects `sender`'s signal to `receiver`'s slot, guarded, and registers the connection.
void connectDirectly(ConnectionRegistry *registry, QObject *sender, int signalIndex, QObject *receiver,
                     int slotIndex);

// When a slot call of a script-made direct connection is in progress on this thread, the one
// outermost, below the caller's frame at `address`: sets `key` to the emission that made it and
// returns true. A signal that such a slot emits belongs to that emission.
bool outermostScriptSlotCall(const void *address, EmissionKey *key);

// Removes the connections that the registry's scripts made from `sender`'s signal to
// `receiver`'s slot (any slot when `slotIndex` is -1), and their guards. Connections made by
// the host or by another engine stay.
void disconnectDirectly(ConnectionRegistry *registry, QObject *sender, int signalIndex, QObject *receiver,
                        int slotIndex);

} // namespace MirtalunePrivate

#endif // DIRECTCONNECTION_P_H
