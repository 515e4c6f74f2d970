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

#include <QtCore/qvarlengtharray.h>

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

using TargetIndexes = QVarLengthArray<int, 4>;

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

// Whether the signal, or the function of a connection through a wrapper, stands for several
// methods. A connection straight to a slot resolves its function against the signal instead.
static bool isAmbiguous(const Signal &signal, const UserDataRecord *function)
{
    return signal.index < 0 || (function && !singleMethodOf(candidatesOf(function)));
}

// The method indexes of `function`'s candidates that a connection to `receiver` may reach under
// the options of the receiver's wrapper, in ascending order. False when a candidate belongs to a
// class that the receiver is not, where its index would name another method or none: a call
// refuses such a method object too.
static bool offeredTargets(const QObject *receiver, LuaEngine::QObjectWrapOptions options,
                           const UserDataRecord *function, TargetIndexes *targets)
{
    const MethodCandidates candidates = candidatesOf(function);
    for (const QMetaMethod &method : candidates) {
        if (!receiver->metaObject()->inherits(method.enclosingMetaObject()))
            return false;
    }
    for (const QMetaMethod &method : candidates) {
        if (offersMethod(receiver, options, method))
            targets->append(method.methodIndex());
    }
    return true;
}

static const char *kindOf(const QMetaMethod &method)
{
    switch (method.methodType()) {
    case QMetaMethod::Signal:
        return "signal";
    case QMetaMethod::Slot:
        return "slot";
    default:
        return "method";
    }
}

// "slot take(int) or slot take(QString)": the methods of `metaObject` at `targets`, one with
// clones under its full signature alone.
static QByteArray describeTargets(const QMetaObject *metaObject, const TargetIndexes &targets)
{
    QByteArray text;
    for (int index : targets) {
        const QMetaMethod method = metaObject->method(index);
        if (targets.size() > 1 && (method.attributes() & QMetaMethod::Cloned))
            continue;
        if (!text.isEmpty())
            text += " or ";
        text += kindOf(method);
        text += ' ';
        text += method.methodSignature();
    }
    return text;
}

// [-0, +(0|1)] Connects the signal straight to the candidate of `function` that takes the most of
// the signal's arguments among those Qt can pass them to: a slot with default arguments then
// receives every argument the signal has for it, where taking the first fit would drop them, and
// an overloaded slot gets the overload of the signal's types. Among equals, the last (that of the
// most derived class, which Qt's lookup of a signature finds too). When none can take them, the
// message that names both sides is left on top.
static ScriptError connectToSlot(ConnectionRegistry *registry, LuaContext *context, const Signal &signal,
                                 const LuaValue &receiverValue, const UserDataRecord *function)
{
    QObject *receiver = receiverValue.toQObject();
    // The receiver's own wrapper decides which of its methods a connection may call.
    const UserDataRecord *receiverRecord = LuaValuePrivate::get(receiverValue)->userData(context);
    const LuaEngine::QObjectWrapOptions options(receiverRecord ? receiverRecord->wrapOptions : 0);
    TargetIndexes targets;
    if (!offeredTargets(receiver, options, function, &targets) || targets.isEmpty())
        return ScriptError::message(InvalidThisMessage);
    if (!signal.sender)
        return ScriptError();
    // Both as the objects' classes have them now, whatever class the method objects saw.
    const QMetaMethod signalMethod = signal.sender->metaObject()->method(signal.index);
    const QMetaObject *metaObject = receiver->metaObject();
    int best = -1;
    for (int index : targets) {
        const QMetaMethod slot = metaObject->method(index);
        if (QMetaObject::checkConnectArgs(signalMethod, slot)
            && (best < 0 || slot.parameterCount() >= metaObject->method(best).parameterCount()))
            best = index;
    }
    if (best >= 0) {
        connectDirectly(registry, signal.sender, signal.index, receiver, best);
        return ScriptError();
    }
    // Written out before Lua allocates, which may collect and delete either object.
    const QByteArray signalText = signalMethod.methodSignature();
    const QByteArray slotText = describeTargets(metaObject, targets);
    lua_State *state = stateOf(context);
    luaL_where(state, 1);
    lua_pushfstring(state, UnconnectableMessage, signalText.constData(), slotText.constData());
    lua_concat(state, 2);
    return ScriptError::valueOnTop();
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
        const bool direct = function && arguments.receiver.isValid() && arguments.receiver.isQObject();
        if (!readSignal(arguments.signal, context.get(), &signal)) {
            error = ScriptError::message(InvalidSignalMessage);
        } else if (isAmbiguous(signal, direct ? nullptr : function)) {
            error = ScriptError::message(AmbiguousMessage);
        } else if (direct) {
            error = connectToSlot(&d->connectionRegistry(), context.get(), signal, arguments.receiver, function);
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
        const bool direct = arguments.receiver.isValid() && arguments.receiver.isQObject();
        if (!readSignal(arguments.signal, context.get(), &signal)) {
            // Disconnecting what cannot be connected does nothing.
        } else if (isAmbiguous(signal, direct ? nullptr : function)) {
            error = ScriptError::message(AmbiguousMessage);
        } else {
            ConnectionRegistry &registry = d->connectionRegistry();
            registry.disconnect(signal.sender, signal.index,
                                arguments.receiver.isValid() ? &arguments.receiverIdentity : nullptr,
                                arguments.function.isValid() ? &arguments.functionIdentity : nullptr);
            if (signal.sender && direct) {
                QObject *receiver = arguments.receiver.toQObject();
                // No function means every slot; a plain function has no slot (its wrapper
                // connection is undone above), nor has a method of another class. A method
                // object stands for each of its candidates, whichever one connect chose.
                if (!arguments.function.isValid())
                    disconnectDirectly(&registry, signal.sender, signal.index, receiver, -1);
                for (const QMetaMethod &method : function ? candidatesOf(function) : MethodCandidates()) {
                    if (receiver->metaObject()->inherits(method.enclosingMetaObject()))
                        disconnectDirectly(&registry, signal.sender, signal.index, receiver, method.methodIndex());
                }
            }
        }
        return error;
    });
}

} // namespace MirtalunePrivate
