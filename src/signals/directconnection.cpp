#include "directconnection_p.h"
#include "connectionregistry_p.h"
#include "handover_p.h"
#include "../engine/scriptlimits_p.h"

#include <QtCore/qhash.h>
#include <QtCore/qlogging.h>
#include <QtCore/qmetaobject.h>
#include <QtCore/qobject.h>
#include <QtCore/qpointer.h>
#include <QtCore/qthread.h>

#include <memory>
#include <vector>

namespace MirtalunePrivate {

namespace {

// How deeply script-made direct connections may nest on one thread: Lua gives nested C calls
// the same room, so a loop through Qt alone gets no more stack than one through scripts.
const int MaxNesting = 200;

// What this thread's guards keep. Made with the thread's first guarded slot call: every signal
// delivered to Lua asks whether one is in progress, which a plain pointer answers cheaply.
struct SlotCalls
{
    // The guarded slot calls in progress, each known by the stack address of the guard call
    // that opened it. Qt calls the closing guard from the same place, and a frame whose address
    // the stack has unwound past was left without its closing call (its sender was deleted
    // during the emission, or its guard went): it is dropped then.
    std::vector<const void *> frames;
    // Senders blocked at the bound stay blocked until the outermost frame closes: unblocked any
    // sooner, a signal connected twice would branch again at every level on the way back up,
    // and the calls would grow exponentially with the bound.
    std::vector<QPointer<QObject>> blockedSenders;
    // The emission that opened the outermost frame, and how many outermost frames this thread
    // has opened: each one is a slot call of its own.
    EmissionKey outermost;
    quint64 outermostCount = 0;
};
thread_local SlotCalls *t_slotCalls = nullptr;
thread_local std::unique_ptr<SlotCalls> t_slotCallsOwner;

SlotCalls &slotCalls()
{
    if (!t_slotCalls) {
        t_slotCallsOwner.reset(new SlotCalls);
        t_slotCalls = t_slotCallsOwner.get();
    }
    return *t_slotCalls;
}

// Drops the frames at or below `address`; the last one unblocks the senders.
void unwindTo(SlotCalls &calls, const void *address)
{
    while (!calls.frames.empty() && calls.frames.back() <= address)
        calls.frames.pop_back();
    if (!calls.frames.empty())
        return;
    for (const QPointer<QObject> &sender : calls.blockedSenders) {
        if (sender)
            sender->blockSignals(false);
    }
    calls.blockedSenders.clear();
}

void enterSlotCall(const DirectConnection &connection, void *const *arguments, const void *address)
{
    SlotCalls &calls = slotCalls();
    QObject *sender = connection.m_sender;
    unwindTo(calls, address);
    if (calls.frames.empty()) {
        calls.outermost.sender = sender;
        calls.outermost.signalIndex = connection.m_signalIndex;
        calls.outermost.arguments = arguments;
        calls.outermost.serial = connection.m_serial;
        calls.outermost.slotCall = ++calls.outermostCount;
    }
    if (int(calls.frames.size()) >= MaxNesting && !sender->signalsBlocked()) {
        if (calls.blockedSenders.empty())
            QMessageLogger().warning("Signal connections nested too deeply; emissions dropped.");
        sender->blockSignals(true);
        calls.blockedSenders.emplace_back(sender);
    }
    calls.frames.push_back(address);
}

}

// The watches on the two objects are functors that Qt hands to the destroying thread: they
// capture the connection, which they cannot read before the hand-over is marked.
static const char watchHandOver = 0;

static int enterSlotId()
{
    return QObject::staticMetaObject.methodCount();
}

DirectConnection::DirectConnection(QObject *sender, int signalIndex, QObject *receiver, int slotIndex)
    : m_sender(sender), m_signalIndex(signalIndex), m_serial(nextConnectionSerial()), m_receiver(receiver),
      m_slotIndex(slotIndex),
      m_senderGuard(sender), m_receiverGuard(receiver)
{
}

bool DirectConnection::matches(int signalIndex, const QObject *receiver, int slotIndex) const
{
    return !hasEnded() && m_signalIndex == signalIndex && m_receiver == receiver
        && (slotIndex < 0 || slotIndex == m_slotIndex);
}

void DirectConnection::endIf(Condition condition)
{
    DirectConnectionGuard *guard = nullptr;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        // A script can emit destroyed() of a live object: only a guard gone null means the end.
        if ((condition == SenderGone && m_senderGuard) || (condition == ReceiverGone && m_receiverGuard))
            return;
        if (m_ended.exchange(true, std::memory_order_acq_rel))
            return;
        guard = m_guard;
        m_guard = nullptr;
        // Qt's disconnection is thread-safe; an emission under way may still make one call.
        QObject::disconnect(m_script);
        QObject::disconnect(m_senderWatch);
        QObject::disconnect(m_receiverWatch);
    }
    // The guard's slots stay until it goes: a slot call it opened may still be running and
    // must be closed. When the sender goes in the guard's own thread, nothing calls it again.
    if (condition == SenderGone && guard->thread() == QThread::currentThread())
        delete guard;
    else
        guard->deleteLater();
}

DirectConnectionGuard::DirectConnectionGuard(const QSharedPointer<DirectConnection> &connection,
                                             const std::shared_ptr<const std::atomic<bool>> &interrupted,
                                             QObject *parent)
    : QObject(parent), m_connection(connection), m_interrupted(interrupted)
{
}

DirectConnectionGuard::~DirectConnectionGuard()
{
    // Deleted in the sender's thread, perhaps without ever having been called there.
    markTakenOver(this);
}

int DirectConnectionGuard::qt_metacall(QMetaObject::Call call, int id, void **arguments)
{
    const int result = QObject::qt_metacall(call, id, arguments);
    if (result < 0 || call != QMetaObject::InvokeMetaMethod)
        return result;
    markTakenOver(this);
    const void *address = __builtin_frame_address(0);
    if (id != enterSlotId()) {
        unwindTo(slotCalls(), address);
    } else if (m_interrupted->load(std::memory_order_relaxed)) {
        // Called before the script's connection in this very emission, which then skips it.
        m_connection->end();
    } else {
        enterSlotCall(*m_connection, arguments, address);
    }
    return -1;
}

bool outermostScriptSlotCall(const void *address, EmissionKey *key)
{
    SlotCalls *calls = t_slotCalls;
    if (!calls || calls->frames.empty())
        return false;
    unwindTo(*calls, address);
    if (calls->frames.empty())
        return false;
    *key = calls->outermost;
    return true;
}

void connectDirectly(ConnectionRegistry *registry, QObject *sender, int signalIndex, QObject *receiver,
                     int slotIndex, QObject *owner, const std::shared_ptr<const std::atomic<bool>> &interrupted)
{
    QSharedPointer<DirectConnection> connection(new DirectConnection(sender, signalIndex, receiver, slotIndex));
    std::unique_lock<std::mutex> locker(connection->m_mutex);
    QThread *senderThread = sender->thread();
    const bool sameThread = senderThread == owner->thread();
    auto *guard = new DirectConnectionGuard(connection, interrupted, sameThread ? owner : nullptr);
    connection->m_guard = guard;
    // Called in the thread that destroys the object. Made first: Qt lists a new connection in
    // the sender's table before it gives the receiver connection data of its own, which an
    // emission in the receiver's thread reads at once; with a connection of its own the
    // receiver has that data before the script's connection is listed.
    connection->m_senderWatch = QObject::connect(sender, &QObject::destroyed, sender, [connection] {
        markTakenOver(&watchHandOver);
        connection->endIf(DirectConnection::SenderGone);
    }, Qt::DirectConnection);
    connection->m_receiverWatch = QObject::connect(receiver, &QObject::destroyed, receiver, [connection] {
        markTakenOver(&watchHandOver);
        connection->endIf(DirectConnection::ReceiverGone);
    }, Qt::DirectConnection);
    markHandedOver(&watchHandOver);
    const int enter = enterSlotId();
    markHandedOver(guard);
    // Until this connection is made nothing calls the guard, in any thread.
    if (!QMetaObject::connect(sender, signalIndex, guard, enter, Qt::DirectConnection)) {
        locker.unlock();
        connection->end();
        return;
    }
    // The same holds for the guard: it moves to the sender's thread only once it has its data.
    if (!sameThread)
        guard->moveToThread(senderThread);
    connection->m_script = QMetaObject::connect(sender, signalIndex, receiver, slotIndex, Qt::AutoConnection, nullptr);
    if (!connection->m_script) {
        locker.unlock();
        connection->end();
        return;
    }
    QMetaObject::connect(sender, signalIndex, guard, enter + 1, Qt::DirectConnection);
    locker.unlock();
    registry->addDirectConnection(connection);
}

void disconnectDirectly(ConnectionRegistry *registry, QObject *sender, int signalIndex, QObject *receiver,
                        int slotIndex)
{
    const QList<QSharedPointer<DirectConnection>> connections = registry->directConnectionsOf(sender);
    for (const QSharedPointer<DirectConnection> &connection : connections) {
        if (connection->matches(signalIndex, receiver, slotIndex))
            connection->end();
    }
}

} // namespace MirtalunePrivate
