#include "directconnection_p.h"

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

class DirectConnectionGuard;
typedef QMultiHash<QObject *, DirectConnectionGuard *> GuardRegistry;

GuardRegistry &registry()
{
    static GuardRegistry guards;
    return guards;
}

// Brackets one script-made connection: Qt calls a signal's connections in the order they were
// made, so the slot connected before it opens a frame and the one after it closes it. Called
// directly in the emitting thread, whichever thread the slot itself runs in.
class DirectConnectionGuard : public QObject
{
public:
    DirectConnectionGuard(QObject *sender, int signalIndex, QObject *receiver, int slotIndex, QObject *owner)
        : QObject(owner), m_sender(sender), m_signalIndex(signalIndex), m_receiver(receiver), m_slotIndex(slotIndex)
    {
    }

    ~DirectConnectionGuard() override
    {
        if (m_registered)
            registry().remove(m_sender, this);
    }

    static int enterSlotId() { return QObject::staticMetaObject.methodCount(); }

    bool matches(int signalIndex, const QObject *receiver, int slotIndex) const
    {
        return m_signalIndex == signalIndex && m_receiver == receiver && (slotIndex < 0 || slotIndex == m_slotIndex);
    }

    void registerGuard()
    {
        registry().insert(m_sender, this);
        m_registered = true;
    }

    // Deleted later, not now: a slot call it opened may still be running and must be closed.
    void retire()
    {
        if (!m_registered)
            return;
        registry().remove(m_sender, this);
        m_registered = false;
        deleteLater();
    }

    int qt_metacall(QMetaObject::Call call, int id, void **arguments) override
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

    QObject *const m_sender; // compared only: it is alive whenever it emits
    const int m_signalIndex;
    const QObject *const m_receiver;
    const int m_slotIndex;
    bool m_registered = false;
};

}

void connectDirectly(QObject *sender, int signalIndex, QObject *receiver, int slotIndex, QObject *owner)
{
    auto *guard = new DirectConnectionGuard(sender, signalIndex, receiver, slotIndex, owner);
    const int enter = DirectConnectionGuard::enterSlotId();
    if (!QMetaObject::connect(sender, signalIndex, guard, enter, Qt::DirectConnection)
        || !QMetaObject::connect(sender, signalIndex, receiver, slotIndex, Qt::AutoConnection, nullptr)) {
        delete guard;
        return;
    }
    QMetaObject::connect(sender, signalIndex, guard, enter + 1, Qt::DirectConnection);
    const auto retire = [guard] { guard->retire(); };
    QObject::connect(sender, &QObject::destroyed, guard, retire);
    QObject::connect(receiver, &QObject::destroyed, guard, retire);
    guard->registerGuard();
}

void disconnectDirectly(QObject *sender, int signalIndex, QObject *receiver, int slotIndex)
{
    QMetaObject::disconnect(sender, signalIndex, receiver, slotIndex);
    const QList<DirectConnectionGuard *> guards = registry().values(sender);
    for (DirectConnectionGuard *guard : guards) {
        if (guard->matches(signalIndex, receiver, slotIndex))
            guard->retire();
    }
}
