#include "methodresolution_p.h"
#include "enumtypes_p.h"
#include "scriptmessages_p.h"
#include "../compat/qtcompat_p.h"
#include "userdatarecord_p.h"
#include "../engine/contextguard_p.h"
#include "../engine/luacontext_p.h"
#include "../engine/luaengine_p.h"
#include "../engine/nativefunction_p.h"
#include "../value/luavalue_p.h"

#include <QtCore/qvarlengtharray.h>

#include <cstring>
#include <optional>
#include <exception>


namespace MirtalunePrivate {

// The first argument is at this stack slot: slot 1 holds the method object, slot 2 "this".
static const int FirstArgumentSlot = 3;

namespace {

enum class ArgumentClass { String, Number, QObjectPointer, Bool, Table, Any };

struct Argument
{
    ArgumentClass kind;
    QObject *object = nullptr;
    // The number of a Number argument, which passes only to a parameter that holds it.
    double number = 0;
};

}

// [-0, +0] How the argument in `slot` takes part in choosing an overload; never raises.
static Argument classify(LuaEnginePrivate *d, lua_State *state, int slot)
{
    switch (lua_type(state, slot)) {
    case LUA_TNUMBER:
        return { ArgumentClass::Number, nullptr, lua_tonumberx(state, slot, nullptr) };
    case LUA_TSTRING: {
        int isNumber = 0;
        const double number = lua_tonumberx(state, slot, &isNumber);
        return { isNumber ? ArgumentClass::Number : ArgumentClass::String, nullptr, number };
    }
    case LUA_TBOOLEAN:
        return { ArgumentClass::Bool, nullptr };
    case LUA_TTABLE:
        return { ArgumentClass::Table, nullptr };
    case LUA_TUSERDATA: {
        const UserDataRecord *record = recordAt(d, state, slot);
        if (record && record->kind == QObjectKind && recordObject(record))
            return { ArgumentClass::QObjectPointer, recordObject(record) };
        break;
    }
    default:
        break;
    }
    return { ArgumentClass::Any, nullptr };
}

// Whether `object` may be handed to a parameter of type `type`: a pointer to a class it inherits.
static bool acceptsObject(int type, const QObject *object)
{
    if (!(QtCompat::typeFlags(type) & QMetaType::PointerToQObject))
        return false;
    const QMetaObject *metaObject = QtCompat::metaObjectForType(type);
    return metaObject && object->inherits(metaObject->className());
}

static bool passes(const Argument &argument, const QMetaMethod &method, int index)
{
    const int type = methodTypeOf(method, index);
    switch (argument.kind) {
    case ArgumentClass::String:
        return type == QMetaType::QString || type == QMetaType::QByteArray;
    case ArgumentClass::Number: {
        if (isIntegerType(type))
            return roundsIntoType(argument.number, type);
        qint64 value;
        const EnumType enumType = type == QMetaType::UnknownType || type >= QMetaType::User
            ? enumParameter(method, index) : EnumType();
        return enumType.isValid() && enumNumberFits(argument.number, enumType, &value);
    }
    case ArgumentClass::Table:
        return type == QMetaType::QVariant || isContainerType(type);
    case ArgumentClass::QObjectPointer:
        return acceptsObject(type, argument.object);
    case ArgumentClass::Bool:
        return type == QMetaType::Bool;
    case ArgumentClass::Any:
        return true;
    }
    return false;
}

// [-0, +0] Whether every argument passes to its parameter of `method`; never raises.
static bool matches(LuaEnginePrivate *d, lua_State *state, const QMetaMethod &method, int argumentCount)
{
    for (int i = 0; i < argumentCount; ++i) {
        if (!passes(classify(d, state, FirstArgumentSlot + i), method, i))
            return false;
    }
    return true;
}

// A variant of type QVariant holding `value`: QVariant::fromValue would give `value` itself,
// whose data a method taking a QVariant must not receive.
static QVariant variantOfVariant(const QVariant &value)
{
    return QtCompat::variantOf(QMetaType::QVariant, &value);
}

// An enumeration's value in storage of its size (the method reads it as its own type): the
// first bytes of a qint64 variant, which a value has room in whatever its size.
static void storeEnumValue(qint64 value, int size, QVariant *storage)
{
    *storage = QVariant(qlonglong(0));
    void *data = storage->data();
    switch (size) {
    case 1: { const qint8 v = qint8(value); std::memcpy(data, &v, 1); break; }
    case 2: { const qint16 v = qint16(value); std::memcpy(data, &v, 2); break; }
    case 8: std::memcpy(data, &value, 8); break;
    default: { const qint32 v = qint32(value); std::memcpy(data, &v, 4); break; }
    }
}

// The number an enumeration's storage (of `size` bytes) holds.
static qint64 enumValueOf(const void *data, int size)
{
    switch (size) {
    case 1: { qint8 v; std::memcpy(&v, data, 1); return v; }
    case 2: { qint16 v; std::memcpy(&v, data, 2); return v; }
    case 8: { qint64 v; std::memcpy(&v, data, 8); return v; }
    default: { qint32 v; std::memcpy(&v, data, 4); return v; }
    }
}

// [-0, +0] Fills `storage` with argument `slot` as a value of `type`; false when that cannot be
// done without handing the method storage of another type. A wrapped object that is passed is also
// left in `passed`. Enumerations come in `enumType`, their keys accepted as strings. May raise out
// of memory.
static bool prepareArgument(LuaEnginePrivate *d, const CallContext &call, int slot, int type,
                            const EnumType *enumType, QVariant *storage, QObject **passed)
{
    lua_State *state = call.state();
    if (enumType) {
        qint64 value = 0;
        if (!enumValueAt(state, slot, *enumType, &value))
            return false;
        storeEnumValue(value, enumType->size, storage);
        return true;
    }
    if (type == QMetaType::UnknownType)
        return false;
    if (const UserDataRecord *record = recordAt(d, state, slot)) {
        switch (record->kind) {
        case QObjectKind: {
            QObject *object = recordObject(record);
            *passed = object;
            if (type == QMetaType::QVariant) {
                *storage = variantOfVariant(QVariant::fromValue(object));
                return true;
            }
            if (object ? !acceptsObject(type, object) : !(QtCompat::typeFlags(type) & QMetaType::PointerToQObject))
                return false;
            // moc requires QObject to be the first base, so the pointer needs no adjustment.
            *storage = QtCompat::variantOf(type, &object);
            return true;
        }
        case VariantKind:
            if (!record->variant)
                return false;
            if (type == QMetaType::QVariant)
                *storage = variantOfVariant(*record->variant);
            else if (record->variant->userType() == type)
                *storage = *record->variant;
            else
                return false;
            return true;
        default:
            // Native functions and method objects have no value to pass.
            return false;
        }
    }
    if (plainNumberAs(state, slot, type, storage))
        return true;
    // Qt cannot convert a variant to QVariant itself: such a parameter takes it as it is.
    if (type == QMetaType::QVariant) {
        const QVariant value = readsWithoutAllocating(state, slot) ? plainVariantAt(state, slot)
                                                                   : valueFromStack(call.get(), slot).toVariant();
        // A table converts to a valid map unless it cannot cross whole.
        if (!value.isValid() && lua_type(state, slot) == LUA_TTABLE)
            return false;
        *storage = variantOfVariant(value);
        return true;
    }
    return variantAt(call.get(), slot, type, storage) && storage->userType() == type;
}

void CallValue::push(lua_State *state, LuaEngine::QObjectWrapOptions options) const
{
    if (plainType == QMetaType::UnknownType)
        pushVariant(state, variant, options);
    else
        pushPlainData(state, plainType, &plain);
}

// [-0, +0] Points the call's slot for argument `slot` at the number or boolean it passes to an
// int, double or bool parameter, converted as prepareArgument would convert it; null for any other
// pair, which prepareArgument then converts. Never raises.
static Q_ALWAYS_INLINE void *preparePlainArgument(lua_State *state, int slot, int type, PlainValue *storage)
{
    const int luaType = lua_type(state, slot);
    switch (type) {
    case QMetaType::Int:
    case QMetaType::Double:
        if (luaType != LUA_TNUMBER)
            return nullptr;
        return storePlainNumber(lua_tonumberx(state, slot, nullptr), type, storage);
    case QMetaType::Bool:
        if (luaType != LUA_TBOOLEAN)
            return nullptr;
        storage->b = lua_toboolean(state, slot);
        return &storage->b;
    default:
        return nullptr;
    }
}

// [-0, +(0|1)] Calls method `methodIndex` of `target` through its qt_metacall, which answers in
// `handled`. A C++ exception must not unwind through Lua's frames as if it were a Lua error: its
// text is left on top to be raised, as a native function's would be. Passes on a Lua error that
// escapes the method.
static ScriptError callMethod(lua_State *state, QObject *target, int methodIndex, void **arguments, int *handled)
{
    try {
        *handled = target->qt_metacall(QMetaObject::InvokeMetaMethod, methodIndex, arguments);
    } catch (const std::exception &exception) {
        // Through QString, as LuaContext::throwError takes it: bytes that are not UTF-8 read as
        // replacement characters.
        const QByteArray text = QString::fromUtf8(exception.what()).toUtf8();
        lua_pushlstring(state, text.constData(), size_t(text.size()));
        return ScriptError::valueOnTop();
    } catch (...) {
        if (handlingLuaError())
            throw;
        lua_pushstring(state, UnknownExceptionMessage);
        return ScriptError::valueOnTop();
    }
    return ScriptError();
}

PlainSignature plainSignatureOf(const QMetaMethod &method)
{
    PlainSignature signature;
    const int count = method.parameterCount();
    if (count > PlainSignature::MaxParameters)
        return signature;
    for (int i = -1; i < count; ++i) {
        const int type = i < 0 ? method.returnType() : method.parameterType(i);
        if (type != QMetaType::Int && type != QMetaType::Double && type != QMetaType::Bool
            && (i >= 0 || type != QMetaType::Void))
            return signature;
        signature.types[i + 1] = quint8(type);
    }
    signature.parameterCount = qint8(count);
    signature.methodIndex = method.methodIndex();
    return signature;
}

bool invokePlain(CallValue *result, ScriptError *error, const CallContext &call, QObject *target,
                 const PlainSignature &signature)
{
    lua_State *state = call.state();
    const int parameterCount = signature.parameterCount;
    // A missing argument is none, which passes to no parameter in place.
    PlainValue values[1 + PlainSignature::MaxParameters];
    void *pointers[1 + PlainSignature::MaxParameters];
    for (int i = 1; i <= parameterCount; ++i) {
        pointers[i] = preparePlainArgument(state, FirstArgumentSlot + i - 1, signature.types[i], &values[i]);
        if (!pointers[i])
            return false;
    }
    const int returnType = signature.types[0];
    pointers[0] = returnType == QMetaType::Void ? nullptr : &values[0];
    int handled;
    *error = callMethod(state, target, signature.methodIndex, pointers, &handled);
    if (*error)
        return true;
    if (handled >= 0) {
        *error = ScriptError::message(FailedCallMessage);
    } else if (returnType != QMetaType::Void) {
        result->plainType = returnType;
        result->plain = values[0];
    }
    return true;
}

// [-0, +(0|1)] Invokes `method` on `target`, whose class inherits the method's, with the arguments
// on the call's stack; the error to raise, if any, as resolveAndCall reports it. May raise out of
// memory.
static ScriptError invoke(CallValue *result, LuaEnginePrivate *d, const CallContext &call, QObject *target,
                          const QMetaMethod &candidate)
{
    lua_State *state = call.state();
    // Converting arguments may run scripts: nothing is read in place of the method object.
    const QMetaMethod method = candidate;
    const int methodIndex = method.methodIndex();
    const int parameterCount = method.parameterCount();
    const int argumentCount = lua_gettop(state) - 2;
    if (argumentCount < parameterCount) {
        return ScriptError::message("Native function requires %d parameters, received %d.", parameterCount,
                                    argumentCount);
    }

    // Converting a table argument runs Lua, whose collector may finalise another engine-owned
    // wrapper of the target or of an object argument: those are checked again before the call.
    // Arguments of the usual types run nothing, so the target is guarded only before another.
    std::optional<QPointer<QObject>> liveTarget;
    QVarLengthArray<QPointer<QObject>, 4> objectArguments;
    QVarLengthArray<CallValue, 5> storage(parameterCount + 1);
    QVarLengthArray<void *, 5> pointers(parameterCount + 1);
    for (int i = 1; i <= parameterCount; ++i) {
        const int slot = FirstArgumentSlot + i - 1;
        const int type = methodTypeOf(method, i - 1);
        if ((pointers[i] = preparePlainArgument(state, slot, type, &storage[i].plain)))
            continue;
        QObject *passed = nullptr;
        // Qt's own types are never enumerations.
        const bool maybeEnum = type == QMetaType::UnknownType
            || (type >= QMetaType::User && (QtCompat::typeFlags(type) & QMetaType::IsEnumeration));
        EnumType enumType;
        if (maybeEnum)
            enumType = enumParameter(method, i - 1);
        QVariant &variant = storage[i].variant;
        if (!liveTarget)
            liveTarget.emplace(target);
        if (!prepareArgument(d, call, slot, type, enumType.isValid() ? &enumType : nullptr, &variant, &passed))
            return ScriptError::message(IncompatibleMessage);
        if (passed)
            objectArguments.append(passed);
        pointers[i] = variant.data();
    }
    if (liveTarget && !*liveTarget)
        return ScriptError::message(InvalidThisMessage);
    for (const QPointer<QObject> &argument : objectArguments) {
        if (!argument)
            return ScriptError::message(IncompatibleMessage);
    }
    const int returnType = methodTypeOf(method, -1);
    const EnumType returnEnum = returnType == QMetaType::UnknownType ? enumParameter(method, -1) : EnumType();
    if (returnType == QMetaType::UnknownType && !returnEnum.isValid())
        return ScriptError::message(IncompatibleMessage);
    CallValue &returned = storage[0];
    pointers[0] = nullptr;
    if (returnEnum.isValid()) {
        storeEnumValue(0, returnEnum.size, &returned.variant);
        pointers[0] = returned.variant.data();
    } else if (returnType == QMetaType::Int || returnType == QMetaType::Double || returnType == QMetaType::Bool) {
        returned.plainType = returnType;
        pointers[0] = &returned.plain;
    } else if (returnType != QMetaType::Void) {
        returned.variant = QtCompat::variantOf(returnType, nullptr);
        pointers[0] = returned.variant.data();
    }

    int handled;
    if (const ScriptError error = callMethod(state, target, methodIndex, pointers.data(), &handled))
        return error;
    for (int i = 1; i <= parameterCount; ++i) {
        if (storage[i].variant.isValid())
            storage[i].variant = QVariant();
    }
    if (handled >= 0)
        return ScriptError::message(FailedCallMessage);
    if (returnEnum.isValid()) {
        // Reaches the script as the number it is.
        result->variant = QVariant(double(enumValueOf(returned.variant.constData(), returnEnum.size)));
    } else if (returned.plainType != QMetaType::UnknownType) {
        result->plainType = returned.plainType;
        result->plain = returned.plain;
    } else if (returnType != QMetaType::Void) {
        // A QVariant result is the value itself, not a variant holding one.
        result->variant = returnType == QMetaType::QVariant ? returned.variant.value<QVariant>() : returned.variant;
    }
    return ScriptError();
}

ScriptError resolveAndCall(CallValue *result, LuaEnginePrivate *d, const CallContext &call, QObject *target,
                           const MethodCandidates &methods)
{
    if (methods.count == 1)
        return invoke(result, d, call, target, *methods.first);

    lua_State *state = call.state();
    const int argumentCount = lua_gettop(state) - 2;
    QVarLengthArray<const QMetaMethod *, 8> sameCount;
    for (const QMetaMethod &method : methods) {
        if (method.parameterCount() == argumentCount)
            sameCount.append(&method);
    }
    if (sameCount.isEmpty())
        return ScriptError::message(AmbiguousMessage);
    if (sameCount.size() == 1)
        return invoke(result, d, call, target, *sameCount.first());

    const QMetaMethod *chosen = nullptr;
    for (const QMetaMethod *method : sameCount) {
        if (method->parameterCount() == 0 || matches(d, state, *method, argumentCount)) {
            if (chosen)
                return ScriptError::message(AmbiguousMessage);
            chosen = method;
        }
    }
    if (!chosen)
        return ScriptError::message(AmbiguousMessage);
    return invoke(result, d, call, target, *chosen);
}

} // namespace MirtalunePrivate
