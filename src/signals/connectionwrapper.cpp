#include "connectionwrapper_p.h"
#include "../engine/luacontext_p.h"
#include "../engine/luaengine_p.h"
#include "../engine/protectedrun_p.h"
#include "../engine/stackguard_p.h"
#include "../value/luavalue_p.h"

#include <QtCore/qcoreapplication.h>
#include <QtCore/qlogging.h>
#include <QtCore/qmetaobject.h>

void removeFromRegistry(LuaConnectionWrapper *wrapper);

namespace {

// Posted to the wrapper when connections are removed, so it arrives behind every emission
// that was queued to them before: their slot ids are free from then on.
class SlotReleaseEvent : public QEvent
{
public:
    explicit SlotReleaseEvent(const QList<int> &slotIds) : QEvent(eventType()), m_slotIds(slotIds) {}

    static QEvent::Type eventType()
    {
        static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
        return type;
    }

    const QList<int> m_slotIds;
};

}

LuaConnectionWrapper::LuaConnectionWrapper(QObject *parent)
    : QObject(parent)
{
}

LuaConnectionWrapper::~LuaConnectionWrapper()
{
    removeFromRegistry(this);
}

void LuaConnectionWrapper::connectSignal(QObject *sender, int signalIndex, const LuaValue &function)
{
    int slotId = metaObject()->methodCount();
    while (m_connections.contains(slotId) || m_retiredSlotIds.contains(slotId))
        ++slotId;
    QMetaObject::Connection connection;
    QVector<int> parameterTypes;
    if (sender) {
        const QMetaMethod signal = sender->metaObject()->method(signalIndex);
        for (int i = 0; i < signal.parameterCount(); ++i)
            parameterTypes.append(signal.parameterType(i));
        connection = QMetaObject::connect(sender, signalIndex, this, slotId, Qt::AutoConnection, nullptr);
    }
    if (!connection) {
        QMessageLogger().warning("Failed to connect signal to Lua function.");
        return;
    }
    QSharedPointer<ConnectionRecord> record(new ConnectionRecord{ sender, signalIndex, function, slotId, parameterTypes });
    m_connections.insert(slotId, record);
    m_senderConnections[sender].insert(signalIndex, record);
}

void LuaConnectionWrapper::disconnectSignal(QObject *sender, int signalIndex, const LuaValue &function)
{
    QList<int> retired;
    const auto entry = m_senderConnections.find(sender);
    if (entry != m_senderConnections.end()) {
        QMultiMap<int, QSharedPointer<ConnectionRecord>> &records = entry.value();
        for (auto it = records.find(signalIndex); it != records.end() && it.key() == signalIndex;) {
            const QSharedPointer<ConnectionRecord> record = it.value();
            if (function.isValid() && !function.equals(record->function)) {
                ++it;
                continue;
            }
            m_connections.remove(record->slotId);
            QMetaObject::disconnect(sender, signalIndex, this, record->slotId);
            retired.append(record->slotId);
            it = records.erase(it);
        }
        if (records.isEmpty())
            m_senderConnections.erase(entry);
    }
    // Leave the registry at once: a connection for the same receiver made before the deletion
    // happens then gets a wrapper of its own instead of going with this one.
    if (m_connections.isEmpty()) {
        removeFromRegistry(this);
        deleteLater();
    } else if (!retired.isEmpty()) {
        // Qt still delivers what was queued before the disconnection: given to another signal
        // at once, an id would have that emission's arguments read with the other's types.
        for (int slotId : qAsConst(retired))
            m_retiredSlotIds.insert(slotId);
        QCoreApplication::postEvent(this, new SlotReleaseEvent(retired));
    }
}

void LuaConnectionWrapper::customEvent(QEvent *event)
{
    if (event->type() != SlotReleaseEvent::eventType())
        return;
    for (int slotId : static_cast<SlotReleaseEvent *>(event)->m_slotIds)
        m_retiredSlotIds.remove(slotId);
}

int LuaConnectionWrapper::qt_metacall(QMetaObject::Call call, int id, void **arguments)
{
    const int result = QObject::qt_metacall(call, id, arguments);
    if (result < 0 || call != QMetaObject::InvokeMetaMethod)
        return result;
    // A table or function receiver stays valid while its engine lives; the full test, which
    // fetches the receiver from the value table, is needed only for one whose object may be gone.
    if (m_receiverType == LUA_TNONE)
        m_receiverType = LuaValuePrivate::get(m_receiver)->referencedType();
    const bool stable = m_receiverType == LUA_TTABLE || m_receiverType == LUA_TFUNCTION;
    if (stable ? !LuaValuePrivate::get(m_receiver)->liveEngine() : !m_receiver.isValid()) {
        QMessageLogger().critical("receiver is invalid");
        return -1;
    }
    const QSharedPointer<ConnectionRecord> record = m_connections.value(id);
    if (!record) {
        QMessageLogger().critical("connection not found");
        return -1;
    }
    // As LuaValue::call with the receiver table and the signal's arguments, but pushed straight
    // from the emission: every signal delivered to Lua crosses here.
    LuaEnginePrivate *engine = LuaValuePrivate::get(record->function)->liveEngine();
    if (!engine)
        return -1;
    const bool receiverFirst = m_receiverType == LUA_TTABLE;
    const int count = int(receiverFirst) + record->parameterTypes.size();
    LuaContext *context = engine->currentContext();
    lua_State *state = stateOf(context);
    RunScope run(&engine->m_limits, state);
    StackGuard guard(state);
    bool plain = true;
    for (int type : record->parameterTypes)
        plain = plain && type != QMetaType::QString && type != QMetaType::QByteArray && type != QMetaType::QVariant;
    const auto pushAll = [&](lua_State *state) {
        LuaValuePrivate::get(record->function)->push(context);
        if (receiverFirst)
            LuaValuePrivate::get(m_receiver)->push(context);
        for (int i = 0; i < record->parameterTypes.size(); ++i) {
            const int type = record->parameterTypes.at(i);
            // The usual argument types go straight from the emission; a QVariant argument is
            // the value itself, as a QVariant result of a method call is: wrapped once more it
            // would reach Lua as nil.
            if (pushPlainData(state, type, arguments[i + 1]))
                continue;
            if (type == QMetaType::QVariant)
                pushVariant(state, *static_cast<const QVariant *>(arguments[i + 1]));
            else
                pushVariant(state, type == QMetaType::UnknownType ? QVariant() : QVariant(type, arguments[i + 1]));
        }
    };
    const bool pushed = pushForCall(state, count + 1, plain, pushAll);
    // The results are not wanted; the guard drops them.
    if (pushed)
        engine->protectedCall(context, count);
    return -1;
}
