#include "directconnection_p.h"
#include "connectionregistry_p.h"

#include <QtCore/qhash.h>
#include <QtCore/qlogging.h>
#include <QtCore/qmetaobject.h>
#include <QtCore/qobject.h>
#include <QtCore/qpointer.h>

#include <vector>

namespace {

// How deeply script-made direct connections may nest on one thread: Lua gives nested C calls
// the same room, so a loop through Qt alone gets no more stack than one through scripts.
const int MaxNesting = 200;

// The guarded slot calls in progress on this thread, each known by the stack address of the
// guard call that opened it. Qt calls the closing guard from the same place, and a frame whose
// address the stack has unwound past was left without its closing call (its sender was deleted
// during the emission, or its guard went): it is dropped then.
thread_local std::vector<const void *> t_frames;
// Senders blocked at the bound stay blocked until the outermost frame closes: unblocked any
// sooner, a signal connected twice would branch again at every level on the way back up, and
// the calls would grow exponentially with the bound.
thread_local std::vector<QPointer<QObject>> t_blockedSenders;

// Drops the frames at or below `address`; the last one unblocks the senders.
void unwindTo(const void *address)
{
    while (!t_frames.empty() && t_frames.back() <= address)
        t_frames.pop_back();
    if (!t_frames.empty())
        return;
    for (const QPointer<QObject> &sender : t_blockedSenders) {
        if (sender)
            sender->blockSignals(false);
    }
    t_blockedSenders.clear();
}

void enterSlotCall(QObject *sender, const void *address)
{
    unwindTo(address);
    if (int(t_frames.size()) >= MaxNesting && !sender->signalsBlocked()) {
        if (t_blockedSenders.empty())
            QMessageLogger().warning("Signal connections nested too deeply; emissions dropped.");
        sender->blockSignals(true);
        t_blockedSenders.emplace_back(sender);
    }
    t_frames.push_back(address);
}

}

DirectConnectionGuard::DirectConnectionGuard(QObject *sender, int signalIndex, QObject *receiver, int slotIndex,
                                             QObject *owner)
    : QObject(owner), m_sender(sender), m_signalIndex(signalIndex), m_receiver(receiver), m_slotIndex(slotIndex),
      m_senderGuard(sender), m_receiverGuard(receiver), m_registry(nullptr)
{
}

DirectConnectionGuard::~DirectConnectionGuard()
{
    if (m_registry)
        m_registry->removeGuard(this);
}

static int enterSlotId()
{
    return QObject::staticMetaObject.methodCount();
}

bool DirectConnectionGuard::matches(int signalIndex, const QObject *receiver, int slotIndex) const
{
    return m_signalIndex == signalIndex && m_receiver == receiver && (slotIndex < 0 || slotIndex == m_slotIndex);
}

void DirectConnectionGuard::disconnectScript()
{
    QObject::disconnect(m_connection);
    retire();
}

void DirectConnectionGuard::retire()
{
    if (!m_registry)
        return;
    m_registry->removeGuard(this);
    m_registry = nullptr;
    deleteLater();
}

int DirectConnectionGuard::qt_metacall(QMetaObject::Call call, int id, void **arguments)
{
    const int result = QObject::qt_metacall(call, id, arguments);
    if (result < 0 || call != QMetaObject::InvokeMetaMethod)
        return result;
    const void *address = __builtin_frame_address(0);
    if (id == enterSlotId())
        enterSlotCall(m_sender, address);
    else
        unwindTo(address);
    return -1;
}

void connectDirectly(ConnectionRegistry *registry, QObject *sender, int signalIndex, QObject *receiver,
                     int slotIndex, QObject *owner)
{
    auto *guard = new DirectConnectionGuard(sender, signalIndex, receiver, slotIndex, owner);
    const int enter = enterSlotId();
    if (!QMetaObject::connect(sender, signalIndex, guard, enter, Qt::DirectConnection)) {
        delete guard;
        return;
    }
    guard->m_connection = QMetaObject::connect(sender, signalIndex, receiver, slotIndex, Qt::AutoConnection, nullptr);
    if (!guard->m_connection) {
        delete guard;
        return;
    }
    QMetaObject::connect(sender, signalIndex, guard, enter + 1, Qt::DirectConnection);
    // A script can emit destroyed() of a live object: only a guard gone null means the end.
    const auto retireIfGone = [guard] {
        if (!guard->m_senderGuard || !guard->m_receiverGuard)
            guard->retire();
    };
    QObject::connect(sender, &QObject::destroyed, guard, retireIfGone);
    QObject::connect(receiver, &QObject::destroyed, guard, retireIfGone);
    guard->m_registry = registry;
    registry->addGuard(guard);
}

void disconnectDirectly(ConnectionRegistry *registry, QObject *sender, int signalIndex, QObject *receiver,
                        int slotIndex)
{
    const QList<DirectConnectionGuard *> guards = registry->guardsOf(sender);
    for (DirectConnectionGuard *guard : guards) {
        if (guard->matches(signalIndex, receiver, slotIndex))
            guard->disconnectScript();
    }
}
