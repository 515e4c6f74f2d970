#include "signalconnect_p.h"
#include "connectionwrapper_p.h"
#include "directconnection_p.h"
#include "../bridge/memberlookup_p.h"
#include "../bridge/scripterror_p.h"
#include "../bridge/scriptmessages_p.h"
#include "../bridge/userdatarecord_p.h"
#include "../engine/contextguard_p.h"
#include "../engine/luacontext_p.h"
#include "../engine/luaengine_p.h"
#include "../value/luavalue_p.h"

#include <memory>


namespace MirtalunePrivate {

namespace {

// The receiver and function also by identity: connections are found by it alone.
struct Arguments
{
    LuaValue signal;
    LuaValue receiver;
    LuaValue function;
    LuaIdentity receiverIdentity;
    LuaIdentity functionIdentity;
};

// The method object of a signal, with its sender (null once gone) and signal index: -1 when
// the method object stands for several signals.
struct Signal
{
    const UserDataRecord *record = nullptr;
    QPointer<QObject> sender;
    int index = -1;
};

// [-0, +0] The value at `index`, and its identity if asked. May raise out of memory.
void readArgument(LuaContext *context, int index, LuaValue *value, LuaIdentity *identity = nullptr)
{
    *value = valueFromStack(context, index);
    if (identity)
        *identity = identityAt(stateOf(context), index);
}

}

// [-0, +0] The record of a method object with candidates behind `value`, or null; never raises.
static const UserDataRecord *methodRecord(const LuaValue &value, LuaContext *context)
{
    const UserDataRecord *record = LuaValuePrivate::get(value)->userData(context);
    return record && record->kind == MethodKind && !candidatesOf(record).isEmpty()
        ? record : nullptr;
}

// [-0, +0] Only a signal may be connected as one: an emission's arguments are read with the
// parameter types of the method that the index names. A signal with clones is connected as the
// signal itself, so that a connection receives its whole parameter list. Never raises.
static bool readSignal(const LuaValue &value, LuaContext *context, Signal *signal)
{
    signal->record = methodRecord(value, context);
    if (!signal->record)
        return false;
    const MethodCandidates candidates = candidatesOf(signal->record);
    if (candidates.first->methodType() != QMetaMethod::Signal)
        return false;
    signal->sender = recordObject(signal->record);
    if (const QMetaMethod *method = singleMethodOf(candidates))
        signal->index = method->methodIndex();
    return true;
}

// Whether the signal or the function stands for several methods.
static bool isAmbiguous(const Signal &signal, const UserDataRecord *function)
{
    return signal.index < 0 || (function && !singleMethodOf(candidatesOf(function)));
}

// The slot index of `function` on `receiver`, or -1 when the method object does not belong to
// the receiver's class, where its index would name another method or none.
static int slotIndexOn(const QObject *receiver, const UserDataRecord *function)
{
    const QMetaMethod method = *singleMethodOf(candidatesOf(function));
    return receiver->metaObject()->inherits(method.enclosingMetaObject()) ? method.methodIndex() : -1;
}

// [-n, +0] Runs `body(d, context, count)` for a connect or disconnect that Lua called with
// `count` arguments, under the guards of a call from Lua; `body` returns the error to raise, if
// any, which is raised once the guards are gone. Both count against the budget.
template <typename Body>
static int connectionCall(lua_State *state, Body body)
{
    LuaEnginePrivate *d = engineOf(state);
    d->m_limits.charge(ConnectionInstructions);
    ScriptError error;
    {
        ContextGuard guard(d, state);
        CallContext context(d, state);
        error = body(d, context, lua_gettop(state));
    }
    if (error)
        return error.raise(state);
    return 0;
}

int signalConnect(lua_State *state)
{
    return connectionCall(state, [state](LuaEnginePrivate *d, const CallContext &context,
                                         int count) -> ScriptError {
        ScriptError error;
        Arguments arguments;
        if (count == 2 || count == 3) {
            readArgument(context.get(), 1, &arguments.signal);
            readArgument(context.get(), count, &arguments.function, &arguments.functionIdentity);
            if (count == 3)
                readArgument(context.get(), 2, &arguments.receiver, &arguments.receiverIdentity);
        }
        lua_settop(state, 0);

        Signal signal;
        const UserDataRecord *function = methodRecord(arguments.function, context.get());
        if (!readSignal(arguments.signal, context.get(), &signal)) {
            error = ScriptError::message(InvalidSignalMessage);
        } else if (isAmbiguous(signal, function)) {
            error = ScriptError::message(AmbiguousMessage);
        } else if (arguments.receiver.isValid() && arguments.receiver.isQObject() && function) {
            QObject *receiver = arguments.receiver.toQObject();
            const int slotIndex = slotIndexOn(receiver, function);
            // The receiver's own wrapper decides which of its methods a connection may call.
            const UserDataRecord *receiverRecord = LuaValuePrivate::get(arguments.receiver)->userData(context.get());
            const LuaEngine::QObjectWrapOptions options(receiverRecord ? receiverRecord->wrapOptions : 0);
            if (slotIndex < 0 || !offersMethod(receiver, options, *singleMethodOf(candidatesOf(function)))) {
                error = ScriptError::message(InvalidThisMessage);
            } else if (signal.sender) {
                const QByteArray signalSignature = signal.sender->metaObject()->method(signal.index).methodSignature();
                const QByteArray slotSignature = receiver->metaObject()->method(slotIndex).methodSignature();
                if (QMetaObject::checkConnectArgs(signalSignature.constData(), slotSignature.constData()))
                    connectDirectly(&d->connectionRegistry(), signal.sender, signal.index, receiver, slotIndex);
            }
        } else {
            // A wrapped receiver with a plain function is served by a wrapper keyed by it.
            const bool byReceiver = arguments.receiver.isValid();
            const LuaIdentity &key = byReceiver ? arguments.receiverIdentity : arguments.functionIdentity;
            ConnectionRegistry &registry = d->connectionRegistry();
            LuaConnectionWrapper *wrapper = registry.wrapperFor(key);
            if (!wrapper)
                wrapper = registry.createWrapper(key, byReceiver ? arguments.receiver : arguments.function);
            wrapper->connectSignal(signal.sender, signal.index, arguments.function, arguments.functionIdentity);
        }
        return error;
    });
}

int signalDisconnect(lua_State *state)
{
    return connectionCall(state, [state](LuaEnginePrivate *d, const CallContext &context,
                                         int count) -> ScriptError {
        ScriptError error;
        Arguments arguments;
        if (count >= 1 && count <= 3) {
            readArgument(context.get(), 1, &arguments.signal);
            if (count >= 2)
                readArgument(context.get(), 2, &arguments.receiver, &arguments.receiverIdentity);
            if (count == 3)
                readArgument(context.get(), 3, &arguments.function, &arguments.functionIdentity);
        }
        lua_settop(state, 0);

        Signal signal;
        const UserDataRecord *function = methodRecord(arguments.function, context.get());
        if (!readSignal(arguments.signal, context.get(), &signal)) {
            // Disconnecting what cannot be connected does nothing.
        } else if (isAmbiguous(signal, function)) {
            error = ScriptError::message(AmbiguousMessage);
        } else {
            ConnectionRegistry &registry = d->connectionRegistry();
            registry.disconnect(signal.sender, signal.index,
                                arguments.receiver.isValid() ? &arguments.receiverIdentity : nullptr,
                                arguments.function.isValid() ? &arguments.functionIdentity : nullptr);
            if (signal.sender && arguments.receiver.isQObject()) {
                QObject *receiver = arguments.receiver.toQObject();
                // No function means every slot; a plain function has no slot (its wrapper
                // connection is undone above), nor has a method of another class.
                int slotIndex = -1;
                bool direct = !arguments.function.isValid();
                if (function) {
                    slotIndex = slotIndexOn(receiver, function);
                    direct = slotIndex >= 0;
                }
                if (direct)
                    disconnectDirectly(&registry, signal.sender, signal.index, receiver, slotIndex);
            }
        }
        return error;
    });
}

} // namespace MirtalunePrivate
