#include "directconnection_p.h"
#include "connectionregistry_p.h"
#include "handover_p.h"
#include "../compat/platform_p.h"
#include "../engine/luaengine_p.h"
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

// The id that enterSlotCall gives the next outermost frame of this thread, so that a charge made
// before the frame opens names the same slot call as the deliveries made inside it.
quint64 nextOutermostSlotCall()
{
    return slotCalls().outermostCount + 1;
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

DirectConnection::DirectConnection(ConnectionRegistry *registry, QObject *sender, int signalIndex,
                                   QObject *receiver, int slotIndex)
    : m_sender(sender), m_signalIndex(signalIndex), m_serial(nextConnectionSerial()), m_receiver(receiver),
      m_slotIndex(slotIndex),
      m_senderGuard(sender), m_receiverGuard(receiver),
      m_registry(registry), m_limits(LuaEnginePrivate::get(registry->engine())->m_limits),
      m_engineThread(QThread::currentThreadId()), m_interrupted(m_limits.m_interrupted)
{
}

bool DirectConnection::matches(int signalIndex, const QObject *receiver, int slotIndex) const
{
    return !hasEnded() && m_signalIndex == signalIndex && m_receiver == receiver
        && (slotIndex < 0 || slotIndex == m_slotIndex);
}

void DirectConnection::endIf(Condition condition)
{
    QMetaObject::Connection enter, script, senderWatch, receiverWatch;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        // A script can emit destroyed() of a live object: only a guard gone null means the end.
        if ((condition == SenderGone && m_senderGuard) || (condition == ReceiverGone && m_receiverGuard))
            return;
        if (m_ended.exchange(true, std::memory_order_acq_rel))
            return;
        enter = m_enter;
        script = m_script;
        senderWatch = m_senderWatch;
        receiverWatch = m_receiverWatch;
    }
    // Qt's disconnection is thread-safe; an emission under way may still make one call. Made
    // without the lock: freeing the sender's watch, which Qt may do at once, retires the guard.
    QObject::disconnect(enter);
    QObject::disconnect(script);
    QObject::disconnect(receiverWatch);
    QObject::disconnect(senderWatch);
}

void DirectConnection::retireGuard()
{
    QMetaObject::Connection close, guardOwner;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        close = m_close;
        guardOwner = m_guardOwner;
    }
    QObject::disconnect(close);
    QObject::disconnect(guardOwner);
}

DirectConnectionGuard::DirectConnectionGuard(const QSharedPointer<DirectConnection> &connection)
    : m_connection(connection)
{
}

DirectConnectionGuard::~DirectConnectionGuard()
{
    // Deleted in whichever thread Qt frees the functor that owns it, after calls in others.
    markTakenOver(this);
}

// In the engine's thread, under a budget: charges the slot call about to be made to the run
// under way, or outside any run to the host emission it belongs to (shared with that emission's
// deliveries to Lua), and tells whether that budget is spent. A slot call runs no Lua, but the
// slot may emit again: uncharged, connections that branch would multiply the work of one
// emission without bound. Elsewhere the engine's state is not to be read, and no run of it is on.
static bool chargeSlotCall(DirectConnection &connection, void *const *arguments, const void *address)
{
    if (connection.hasEnded() || QThread::currentThreadId() != connection.m_engineThread)
        return false;
    ScriptLimits &limits = connection.m_limits;
    if (!limits.hasBudget())
        return false;
    if (limits.m_runDepth > 0) {
        limits.charge(ConnectionInstructions);
        return limits.budgetSpent();
    }
    // A slot call set off by a host emission belongs to it, as the deliveries to Lua do.
    EmissionKey emission;
    emission.sender = connection.m_sender;
    emission.signalIndex = connection.m_signalIndex;
    emission.arguments = arguments;
    emission.serial = connection.m_serial;
    if (!outermostScriptSlotCall(address, &emission))
        emission.slotCall = nextOutermostSlotCall();
    return limits.chargeEmission(emission, ConnectionInstructions);
}

int DirectConnectionGuard::qt_metacall(QMetaObject::Call call, int id, void **arguments)
{
    const int result = QObject::qt_metacall(call, id, arguments);
    if (result < 0 || call != QMetaObject::InvokeMetaMethod)
        return result;
    markTakenOver(this);
    DirectConnection &connection = *m_connection;
    const void *address = MIRTALUNE_FRAME_ADDRESS();
    if (id != enterSlotId()) {
        unwindTo(slotCalls(), address);
    } else if (connection.m_interrupted->load(std::memory_order_relaxed)) {
        // Called before the script's connection in this very emission, which then skips it.
        connection.end();
    } else if (chargeSlotCall(connection, arguments, address)) {
        // Made anew after this emission's connections, it is skipped by this one alone.
        connection.end();
        QObject *sender = connection.m_senderGuard.data();
        QObject *receiver = connection.m_receiverGuard.data();
        if (sender && receiver)
            connectDirectly(connection.m_registry, sender, connection.m_signalIndex, receiver, connection.m_slotIndex);
    } else {
        enterSlotCall(connection, arguments, address);
    }
    // The guard may be deleted in another thread after this call.
    markHandedOver(this);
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
                     int slotIndex)
{
    QSharedPointer<DirectConnection> connection(
        new DirectConnection(registry, sender, signalIndex, receiver, slotIndex));
    std::unique_lock<std::mutex> locker(connection->m_mutex);
    auto *guard = new DirectConnectionGuard(connection);
    // Owns the guard from here on. Its slot object goes with the sender at the latest.
    const std::shared_ptr<DirectConnectionGuard> guardOwner(guard);
    connection->m_guardOwner = QObject::connect(sender, &QObject::destroyed, sender, [guardOwner] {});
    Q_ASSERT(connection->m_guardOwner);
    // Held by the sender's watch alone. Qt frees that once the connection has ended and no
    // emission of the sender is under way; this then retires the guard.
    const std::shared_ptr<void> retirement(nullptr, [connection](void *) { connection->retireGuard(); });
    // Called in the thread that destroys the object. Made first: Qt lists a new connection in
    // the sender's table before it gives the receiver connection data of its own, which an
    // emission in the receiver's thread reads at once; with a connection of its own the
    // receiver has that data before the script's connection is listed.
    connection->m_senderWatch = QObject::connect(sender, &QObject::destroyed, sender, [connection, retirement] {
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
    connection->m_enter = QMetaObject::connect(sender, signalIndex, guard, enter, Qt::DirectConnection);
    if (connection->m_enter)
        connection->m_script = QMetaObject::connect(sender, signalIndex, receiver, slotIndex, Qt::AutoConnection, nullptr);
    if (!connection->m_script) {
        locker.unlock();
        connection->end();
        return;
    }
    connection->m_close = QMetaObject::connect(sender, signalIndex, guard, enter + 1, Qt::DirectConnection);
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
