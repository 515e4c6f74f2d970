#include "connectionwrapper_p.h"
#include "directconnection_p.h"
#include "../compat/platform_p.h"
#include "../compat/qtcompat_p.h"
#include "../engine/hostservices_p.h"
#include "../engine/luaengine_p.h"
#include "../engine/protectedcall_p.h"
#include "../engine/protectedrun_p.h"
#include "../engine/scriptfinaliser_p.h"
#include "../bridge/enumtypes_p.h"
#include "../value/luavalue_p.h"

#include <QtCore/qcoreapplication.h>
#include <QtCore/qlogging.h>
#include <QtCore/qmetaobject.h>

#include <new>

namespace MirtalunePrivate {

namespace {

// Qt keeps a connection's method index in 16 bits: a larger slot id would wrap around to
// another slot, or to one of QObject's own methods, called with this signal's arguments.
const int MaxSlotId = 0xffff;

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

LuaConnectionWrapper::LuaConnectionWrapper(ConnectionRegistry *registry, const LuaIdentity &key, QObject *parent)
    : QObject(parent), m_key(key), m_registry(registry), m_engine(LuaEnginePrivate::get(registry->engine())),
      m_firstSlotId(metaObject()->methodCount()),
      m_nextSlotId(m_firstSlotId)
{
}

LuaConnectionWrapper::~LuaConnectionWrapper()
{
    if (m_registry)
        m_registry->removeWrapper(this);
}

ConnectionRecord::~ConnectionRecord()
{
    LuaEnginePrivate *engine = functionRef != LUA_NOREF ? LuaValuePrivate::get(function)->liveEngine() : nullptr;
    if (!engine)
        return;
    // The registry's free-list head exists from the engine's start, so unref only overwrites
    // entries and can neither allocate nor raise.
    lua_State *state = engine->currentState();
    if (lua_checkstack(state, 1))
        luaL_unref(state, LUA_REGISTRYINDEX, functionRef);
}

// [-0, +0] A registry slot holding `value`, a reference of a live engine; LUA_NOREF for any
// other value. May raise out of memory.
static int registryReference(const LuaValue &value)
{
    const auto d = LuaValuePrivate::get(value);
    LuaEnginePrivate *engine = d->m_kind == LuaValuePrivate::Referenced ? d->liveEngine() : nullptr;
    if (!engine)
        return LUA_NOREF;
    lua_State *state = engine->currentState();
    luaL_checkstack(state, 2, nullptr);
    engine->readyReferenceSlots(state);
    d->push(engine->currentContext());
    return luaL_ref(state, LUA_REGISTRYINDEX);
}

void LuaConnectionWrapper::connectSignal(QObject *sender, int signalIndex, const LuaValue &function,
                                         const LuaIdentity &functionIdentity)
{
    // The function's registry slot may cost a collection, whose finalisers may delete the
    // sender: it is made first, and nothing after it runs Lua. The record gives it back if the
    // connection fails.
    const QPointer<QObject> guarded(sender);
    QSharedPointer<ConnectionRecord> record(new ConnectionRecord);
    record->function = function;
    record->functionRef = registryReference(function);
    sender = guarded.data();
    const int slotId = m_freeSlotIds.empty() ? m_nextSlotId : m_freeSlotIds.top();
    QMetaObject::Connection connection;
    if (sender && slotId <= MaxSlotId)
        connection = QMetaObject::connect(sender, signalIndex, this, slotId, Qt::AutoConnection, nullptr);
    if (!connection) {
        QMessageLogger().warning("Failed to connect signal to Lua function.");
        return;
    }
    if (m_freeSlotIds.empty())
        ++m_nextSlotId;
    else
        m_freeSlotIds.pop();
    bool plain = LuaValuePrivate::get(function)->pushesWithoutAllocating();
    const QMetaMethod signal = sender->metaObject()->method(signalIndex);
    for (int i = 0; i < signal.parameterCount(); ++i) {
        record->parameterTypes.push_back(signalArgumentType(signal, i));
        plain = plain && pushesPlainly(record->parameterTypes.back());
    }
    record->sender = sender;
    record->senderKey = sender;
    record->signalIndex = signalIndex;
    record->functionIdentity = functionIdentity;
    record->slotId = slotId;
    record->serial = nextConnectionSerial();
    record->argumentCount = int(m_receiverType == LUA_TTABLE) + int(record->parameterTypes.size());
    record->pushesWithoutAllocating = plain;
    record->deliversPlainly = plain && record->functionRef != LUA_NOREF
        && (m_receiverType == LUA_TTABLE || m_receiverType == LUA_TFUNCTION);
    record->connection = connection;
    const size_t slot = size_t(slotId - m_firstSlotId);
    if (slot >= m_connections.size())
        m_connections.resize(slot + 1);
    m_connections[slot] = record;
    SenderConnections &entry = m_senderConnections[sender];
    if (entry.records.isEmpty()) {
        // Qt drops the connections of a destroyed sender; its records and slot ids go too.
        entry.watch = QObject::connect(sender, &QObject::destroyed, this, [this, sender] { dropDestroyedSender(sender); });
    }
    entry.records.append(record);
}

void LuaConnectionWrapper::disconnectSignal(QObject *sender, int signalIndex, const LuaIdentity *function)
{
    // Matching compares identities only: no script code runs while the records are walked.
    removeRecords(sender, [&](const ConnectionRecord &record) {
        return record.sender.data() == sender && record.signalIndex == signalIndex
            && (!function || record.functionIdentity == *function);
    });
}

void LuaConnectionWrapper::dropDestroyedSender(QObject *sender)
{
    // A script may emit destroyed() of a live object: only records whose guard has gone null
    // belong to a destroyed sender.
    removeRecords(sender, [](const ConnectionRecord &record) { return record.sender.isNull(); });
}

template <typename Predicate>
void LuaConnectionWrapper::removeRecords(QObject *sender, Predicate matches)
{
    QVector<QSharedPointer<ConnectionRecord>> removed;
    const auto entry = m_senderConnections.find(sender);
    if (entry != m_senderConnections.end()) {
        QVector<QSharedPointer<ConnectionRecord>> kept;
        for (const QSharedPointer<ConnectionRecord> &record : qAsConst(entry->records))
            (matches(*record) ? removed : kept).append(record);
        if (kept.isEmpty()) {
            QObject::disconnect(entry->watch);
            m_senderConnections.erase(entry);
        } else if (!removed.isEmpty()) {
            entry->records.swap(kept);
        }
    }
    QList<int> retired;
    for (const QSharedPointer<ConnectionRecord> &record : qAsConst(removed)) {
        m_connections[size_t(record->slotId - m_firstSlotId)].reset();
        QObject::disconnect(record->connection);
        retired.append(record->slotId);
    }
    // Leave the registry at once: a connection for the same receiver made before the deletion
    // happens then gets a wrapper of its own instead of going with this one.
    // Every record is listed under its sender.
    if (m_senderConnections.isEmpty()) {
        if (m_registry)
            m_registry->removeWrapper(this);
        deleteLater();
    } else if (!retired.isEmpty()) {
        // Qt still delivers what was queued before the disconnection: given to another signal
        // at once, an id would have that emission's arguments read with the other's types.
        QCoreApplication::postEvent(this, new SlotReleaseEvent(retired));
    }
    // The records, and the functions they hold, go last, once the tables are consistent.
}

void LuaConnectionWrapper::customEvent(QEvent *event)
{
    if (event->type() != SlotReleaseEvent::eventType())
        return;
    for (int slotId : static_cast<SlotReleaseEvent *>(event)->m_slotIds)
        m_freeSlotIds.push(slotId);
}

LuaConnectionWrapper *wrapperFor(const LuaValue &receiver)
{
    LuaEnginePrivate *engine = LuaValuePrivate::get(receiver)->liveEngine();
    if (!engine || !engine->m_connectionRegistry)
        return nullptr;
    return engine->m_connectionRegistry->wrapperFor(identityOf(receiver));
}

// A wrapper's registry is destroyed before its engine: while the wrapper is in one, the engine is
// there, and only whether its state is still open is left to ask. Sets `state` to the engine's
// current one.
static LuaEnginePrivate *liveEngineOf(LuaEnginePrivate *engine, lua_State **state)
{
    *state = engine->currentState();
    return *state ? engine : nullptr;
}

// A delivery that finds the budget spent does not call its handler: it would only meet the spent
// budget at once, and an emission to many handlers would pay a backtrace and a log line for each.
// The error is recorded and logged once, unless a script has met it already; inside a run, the
// run's own outcome goes to the record.
static void reportSpentBudget(LuaEnginePrivate *engine)
{
    ScriptLimits &limits = engine->m_limits;
    if (limits.m_spentReported)
        return;
    limits.m_spentReported = true;
    if (limits.m_runDepth == 1)
        engine->recordFailure(QLatin1String(ScriptLimits::InstructionLimitMessage));
    qCWarning(lcScript).noquote() << "Error in signal handler:" << ScriptLimits::InstructionLimitMessage;
}

// [-(count + 1), +1] An emission from an object that the engine's __gc deletes, whose hooks Lua
// turned off: the call runs hooked on a thread of its own, and an error is recorded without a
// backtrace.
Q_NEVER_INLINE static void callFromFinaliser(LuaEnginePrivate *engine, lua_State *state, int count)
{
    if (callHooked(engine, state, count))
        return;
    LuaValue error;
    lua_pushvalue(state, -1);
    runProtected(state, [&](lua_State *) { error = valueFromStack(engine->currentContext(), 1); }, 1);
    engine->clearExceptions();
    engine->m_exception = error;
}

// Whether the argument is the record's sender once its destruction has begun: destroyed() passes
// the object from its destructor, and a queued emission long after it is freed. Qt forbids
// guarding an object in its destructor, which a wrapper of it would do.
static bool isGoneSender(const ConnectionRecord &record, int type, const void *data)
{
    return record.sender.isNull() && (QtCompat::typeFlags(type) & QMetaType::PointerToQObject)
        && *static_cast<QObject *const *>(data) == record.senderKey;
}

// [-0, +1] Pushes a signal argument of a type that pushPlainData leaves; allocates. A QVariant
// argument is the value itself, as a QVariant result of a method call is: wrapped once more it
// would reach Lua as nil. The sender that is going is nil, as a null object is.
Q_NEVER_INLINE static void pushArgument(lua_State *state, const ConnectionRecord &record, int type,
                                        const void *data)
{
    if (type == QMetaType::QVariant)
        pushVariant(state, *static_cast<const QVariant *>(data));
    else if (isGoneSender(record, type, data))
        lua_pushnil(state);
    else
        pushVariant(state, type == QMetaType::UnknownType ? QVariant() : QtCompat::variantOf(type, data));
}

// [-0, +(count + 2)] The message handler, then the call: the function, the receiver when it is a
// table, the signal's arguments. A table receiver is read from the value table at once (it
// belongs to this engine), which needs one more slot for a moment.
template <bool Plainly>
void LuaConnectionWrapper::pushCall(lua_State *state, LuaEnginePrivate *engine,
                                    const ConnectionRecord &record, void **arguments) const
{
    LuaEnginePrivate::pushMessageHandler(state);
    if (Plainly || record.functionRef != LUA_NOREF)
        lua_rawgeti(state, LUA_REGISTRYINDEX, record.functionRef);
    else
        LuaValuePrivate::get(record.function)->push(engine->currentContext());
    if (m_receiverType == LUA_TTABLE) {
        pushValueTableOn(state);
        lua_rawgeti(state, -1, LuaValuePrivate::get(m_receiver)->m_ref);
        lua_replace(state, -2);
    }
    void *const *argument = arguments + 1;
    for (const int type : record.parameterTypes) {
        // The usual argument types go straight from the emission.
        if (!pushPlainData(state, type, *argument))
            pushArgument(state, record, type, *argument);
        ++argument;
    }
}

bool LuaConnectionWrapper::pushCallGuarded(lua_State *state, LuaEnginePrivate *engine,
                                           const ConnectionRecord &record, void **arguments) const
{
    // The arguments hold raw pointers (objects, containers of them) until they are all pushed,
    // while Lua may run. The handler and the function, and a moment's value table, besides them.
    const DeletionHold hold(engine);
    const int count = record.argumentCount + 3;
    const auto pushAll = [&](lua_State *state) {
        luaL_checkstack(state, count + 3, nullptr);
        pushCall<false>(state, engine, record, arguments);
    };
    // The push runs no message handler: the error value on top is all there is, and it goes to
    // the error record as a failed call's error.
    bool recorded = false;
    const auto recordError = [&](lua_State *state, int status) {
        const bool outerHandlerRan = engine->m_handlerRan;
        engine->m_handlerRan = false;
        recordCallFailure(engine, state, status, nullptr);
        engine->m_handlerRan = outerHandlerRan;
        recorded = true;
    };
    if (runProtected(state, pushAll, 0, true, recordError))
        return true;
    // Without even the room to start the push there is no error value.
    if (!recorded)
        engine->recordFailure(QStringLiteral("stack overflow"));
    // A delivery whose handler cannot even be called failed as much as one whose handler raised.
    if (engine->m_finalising == 0)
        logHandlerError(engine);
    return false;
}

template <bool Plainly>
void LuaConnectionWrapper::callHandler(LuaEnginePrivate *engine, lua_State *state, const ConnectionRecord &record,
                                       void **arguments)
{
    const int count = record.argumentCount;
    // A record that pushes without allocating runs no Lua while it pushes: it goes straight on
    // when there is the room that pushForCall would ask for.
    if (Q_LIKELY((Plainly || record.pushesWithoutAllocating) && lua_checkstack(state, count + 6)))
        pushCall<Plainly>(state, engine, record, arguments);
    else if (!pushCallGuarded(state, engine, record, arguments))
        return;
    // The results are not wanted: the handler is left on success, it and the error value on
    // failure.
    if (Q_LIKELY(engine->m_finalising == 0)) {
        if (Q_LIKELY(engine->protectedCallAbove(state, -(count + 2), count))) {
            lua_pop(state, 1);
            return;
        }
        logHandlerError(engine);
    } else {
        callFromFinaliser(engine, state, count);
    }
    lua_pop(state, 2);
}

// Makes in `storage` the emission that a delivery of `record` under a budget belongs to, and
// returns it. The deliveries of one host emission share a budget; one made inside a script-made
// direct connection's slot call belongs to the emission that called the slot.
Q_NEVER_INLINE static EmissionKey *emissionOf(const ConnectionRecord &record, void **arguments, const void *frame,
                                              int runDepth, void *storage)
{
    auto *emission = new (storage) EmissionKey;
    emission->sender = record.senderKey;
    emission->signalIndex = record.signalIndex;
    emission->arguments = arguments;
    emission->serial = record.serial;
    if (runDepth == 0)
        outermostScriptSlotCall(frame, emission);
    return emission;
}

// Charges a delivery under a budget; true when the budget is spent, which is reported then.
Q_NEVER_INLINE static bool chargeDelivery(LuaEnginePrivate *engine)
{
    ScriptLimits &limits = engine->m_limits;
    limits.charge(ConnectionInstructions);
    if (!limits.budgetSpent())
        return false;
    reportSpentBudget(engine);
    return true;
}

int LuaConnectionWrapper::qt_metacall(QMetaObject::Call call, int id, void **arguments)
{
    // QObject's own handling of a dynamic slot id only takes its method count off.
    if (call != QMetaObject::InvokeMetaMethod || id < m_firstSlotId)
        return QObject::qt_metacall(call, id, arguments);
    const size_t slot = size_t(id - m_firstSlotId);
    ConnectionRecord *record = slot < m_connections.size() ? m_connections[slot].data() : nullptr;
    // Most deliveries need none of deliverChecked's tests. A wrapper holds records only while its
    // engine is there: the registry deletes its wrappers before the engine goes, and one that
    // left the registry early did so with its last record. A record that delivers plainly runs
    // no Lua before its call, and without a budget there is nothing to charge.
    LuaEnginePrivate *const engine = m_engine;
    lua_State *state = nullptr;
    if (Q_LIKELY(record && record->deliversPlainly) && engine->m_limits.m_instructionLimit <= 0)
        state = engine->currentState();
    if (Q_UNLIKELY(!state)) {
        deliverChecked(slot, record, arguments, MIRTALUNE_FRAME_ADDRESS());
        return -1;
    }
    // As LuaValue::call with the receiver table and the signal's arguments, but pushed straight
    // from the emission: every signal delivered to Lua crosses here. The context is made only
    // when something needs it. The scope is made before the push, which holds back deletions of
    // its own; its run's end may release owned objects.
    DeliveryScope delivery(engine, record->sender.data(), state, nullptr);
    callHandler<true>(engine, state, *record, arguments);
    return -1;
}

void LuaConnectionWrapper::deliverChecked(size_t slot, const ConnectionRecord *record, void **arguments,
                                          const void *frame)
{
    // A table or function receiver stays valid while its engine lives; the full test, which
    // fetches the receiver from the value table, is needed only for one whose object may be gone.
    const bool stable = m_receiverType == LUA_TTABLE || m_receiverType == LUA_TFUNCTION;
    LuaEnginePrivate *engine = nullptr;
    lua_State *state = nullptr;
    if (stable)
        engine = m_registry ? liveEngineOf(m_engine, &state) : LuaValuePrivate::get(m_receiver)->liveEngine();
    if (stable ? !engine : !m_receiver.isValid()) {
        QMessageLogger().critical("receiver is invalid");
        return;
    }
    if (!record) {
        QMessageLogger().critical("connection not found");
        return;
    }
    // The function and the receiver share one engine, the wrapper's.
    if (!stable) {
        engine = LuaValuePrivate::get(record->function)->liveEngine();
        if (!engine)
            return;
    }
    // Nothing runs Lua before the handler is called, unless a value pushed allocates: a finaliser
    // may then remove the connection, and its record is held.
    QSharedPointer<ConnectionRecord> held;
    if (!record->pushesWithoutAllocating)
        held = m_connections[slot];
    if (!state)
        state = engine->currentState();
    // The deliveries of one emission share a budget: its key is made only under one.
    ScriptLimits &limits = engine->m_limits;
    const bool budgeted = limits.m_instructionLimit > 0;
    alignas(EmissionKey) unsigned char keyStorage[sizeof(EmissionKey)];
    EmissionKey *emission = nullptr;
    if (budgeted)
        emission = emissionOf(*record, arguments, frame, limits.m_runDepth, keyStorage);
    DeliveryScope delivery(engine, record->sender.data(), state, emission);
    if (budgeted && chargeDelivery(engine))
        return;
    callHandler<false>(engine, state, *record, arguments);
}

} // namespace MirtalunePrivate
