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

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <optional>


namespace MirtalunePrivate {

// The first argument is at this stack slot: slot 1 holds the method object, slot 2 "this".
static const int FirstArgumentSlot = 3;

/*
    Choosing among overloads. The candidates that take as many parameters as the call passes
    arguments compete; when one alone does, it is called without a test, and its conversion may
    still refuse an argument. Otherwise each argument is scored against its parameter (lower is
    better), a candidate that cannot take one of them drops out, and the candidate whose worst
    score is lowest wins, its next worst breaking a tie, and so on. Candidates left tied, or none
    left, raise "Ambiguous method.". A method that a subclass redeclares is one candidate already
    (member lookup keeps the most derived).

    argument              Exact             SameKind, nearer first      Conversion            CatchAll
    whole number          int               other integer types and     QString, QByteArray   QVariant
                                            enumerations that hold it,
                                            double, float
    other number          double            float                       QString, QByteArray   QVariant
    numeric string        QString           QByteArray, then QChar      numbers, as the       QVariant
                                                                        number it reads
    other text            QString           QByteArray, then QChar      enumerations and      QVariant
                                                                        flags whose keys it
                                                                        names
    bytes (not UTF-8)     QByteArray        -                           QString               QVariant
    boolean               bool              -                           -                     QVariant
    nil, deleted object   QObject pointers  -                           -                     QVariant
                          (const too), void *
    object                pointer to its    pointer to a base class     -                     QVariant
                          class
    variant               its own type      -                           -                     QVariant
    table                 -                 container types             -                     QVariant
    function, other data  -                 -                           -                     QVariant

    Within a cell the nearer types come first. A fractional number never goes to an integer or an
    enumeration, nor does a string that reads as one; a float that holds a number exactly is
    nearer than one that rounds it. Native functions and method objects have no value to pass
    and fit no parameter.
*/

namespace {

// How well an argument fits a parameter: a level, plus a distance within it.
enum Fit : int {
    NoFit = -1,
    Exact = 0,
    SameKind = 0x100,
    Conversion = 0x200,
    CatchAll = 0x300,
};

enum class ArgumentKind { Number, NumericString, String, Bool, Null, Object, Variant, Table, Opaque, NoValue };

struct Argument
{
    ArgumentKind kind;
    // The number of a Number or NumericString.
    double number = 0;
    // Whether a string's bytes are UTF-8 text, which a QString holds whole.
    bool isText = false;
    // A string's bytes, which lie on the call's stack while the call is chosen.
    const char *text = nullptr;
    size_t size = 0;
    const QObject *object = nullptr;
    int variantType = QMetaType::UnknownType;
};

// A parameter as choosing a candidate and converting an argument see it.
struct Parameter
{
    int type = QMetaType::UnknownType;
    EnumType enumType;
    // The class of a pointer to a QObject, by name: Qt 5 has no type id for a pointer to a const
    // class ("const Dial*"). Empty for other parameters.
    QByteArray objectClass;
    // Whether nil passes as a null pointer: to a QObject pointer of a class known as one, or to void *.
    bool takesNull = false;
};

}

// Whether a string's bytes are text, which reaches the host as a QString (stringVariant).
static bool isText(const char *bytes, size_t size)
{
    if (std::all_of(bytes, bytes + size, [](char c) { return uchar(c) < 0x80; }))
        return true;
    return stringVariant(bytes, size).userType() == QMetaType::QString;
}

// [-0, +0] The argument in `slot` as choosing an overload sees it; never raises.
static Argument classify(LuaEnginePrivate *d, lua_State *state, int slot)
{
    Argument argument{ ArgumentKind::Opaque };
    switch (lua_type(state, slot)) {
    case LUA_TNUMBER:
        argument.kind = ArgumentKind::Number;
        argument.number = lua_tonumberx(state, slot, nullptr);
        break;
    case LUA_TSTRING: {
        int isNumber = 0;
        argument.number = lua_tonumberx(state, slot, &isNumber);
        argument.kind = isNumber ? ArgumentKind::NumericString : ArgumentKind::String;
        argument.text = lua_tolstring(state, slot, &argument.size);
        argument.isText = isText(argument.text, argument.size);
        break;
    }
    case LUA_TBOOLEAN:
        argument.kind = ArgumentKind::Bool;
        break;
    case LUA_TNIL:
        argument.kind = ArgumentKind::Null;
        break;
    case LUA_TTABLE:
        argument.kind = ArgumentKind::Table;
        break;
    case LUA_TUSERDATA:
        if (const UserDataRecord *record = recordAt(d, state, slot)) {
            if (record->kind == QObjectKind) {
                argument.object = recordObject(record);
                argument.kind = argument.object ? ArgumentKind::Object : ArgumentKind::Null;
            } else if (record->kind == VariantKind && record->variant) {
                argument.kind = ArgumentKind::Variant;
                argument.variantType = record->variant->userType();
            } else {
                argument.kind = ArgumentKind::NoValue;
            }
        }
        break;
    default:
        break;
    }
    return argument;
}

// Parameter `index` of `method`, of type `type`.
static Parameter parameterOf(const QMetaMethod &method, int index, int type)
{
    Parameter parameter;
    parameter.type = type;
    // Qt's own types are never enumerations.
    if (type == QMetaType::UnknownType || (type >= QMetaType::User && QtCompat::isEnumeration(type))) {
        parameter.enumType = enumParameter(method, index);
        if (parameter.enumType.isValid())
            return parameter;
    }
    if (type == QMetaType::VoidStar) {
        parameter.takesNull = true;
    } else if (QtCompat::typeFlags(type) & QMetaType::PointerToQObject) {
        parameter.takesNull = true;
        if (const QMetaObject *metaObject = QtCompat::metaObjectForType(type))
            parameter.objectClass = QByteArray::fromRawData(metaObject->className(), int(qstrlen(metaObject->className())));
    } else if (type == QMetaType::UnknownType) {
        const QByteArray name = method.parameterTypes().value(index);
        const int nameEnd = name.size() - 1;
        if (!name.startsWith("const ") || name.indexOf('*') != nameEnd)
            return parameter;
        parameter.objectClass = name.mid(6, nameEnd - 6);
        // A QObject class when Qt knows its pointer, or when it is the method's class or a base:
        // else only an object of it shows that it is one.
        const int pointerType = QtCompat::typeIdOf(parameter.objectClass + '*');
        parameter.takesNull = QtCompat::typeFlags(pointerType) & QMetaType::PointerToQObject;
        for (const QMetaObject *own = method.enclosingMetaObject(); own && !parameter.takesNull;
             own = own->superClass())
            parameter.takesNull = parameter.objectClass == own->className();
    }
    return parameter;
}

// How many steps up from the class of `object` the parameter's class lies; -1 when the object
// does not inherit it.
static int inheritanceDistance(const Parameter &parameter, const QObject *object)
{
    if (parameter.objectClass.isEmpty())
        return -1;
    int distance = 0;
    for (const QMetaObject *metaObject = object->metaObject(); metaObject; metaObject = metaObject->superClass()) {
        if (parameter.objectClass == metaObject->className())
            return distance;
        ++distance;
    }
    return -1;
}

// Where a number lies among the types that hold it whole, nearest first: int, the other integer
// types and enumerations, double (a whole number goes to an integer first, as it always has),
// then float, exact before rounded; -1 for a type that does not hold it.
static int numberDistance(double number, const Parameter &parameter)
{
    const int type = parameter.type;
    const bool whole = std::isfinite(number) && std::floor(number) == number;
    qint64 value;
    if (parameter.enumType.isValid())
        return whole && enumNumberFits(number, parameter.enumType, &value) ? 1 : -1;
    if (isIntegerType(type)) {
        if (!whole || !roundsIntoType(number, type))
            return -1;
        return type == QMetaType::Int ? 0 : 1;
    }
    if (type == QMetaType::Double)
        return whole ? 2 : 0;
    if (type == QMetaType::Float) {
        // Qt's conversion refuses the finite numbers past a float's range.
        if (std::isfinite(number) && std::fabs(number) > double(std::numeric_limits<float>::max()))
            return -1;
        return std::isnan(number) || double(float(number)) == number ? 3 : 4;
    }
    return -1;
}

static int fitOf(const Argument &argument, const Parameter &parameter)
{
    const int type = parameter.type;
    if (type == QMetaType::QVariant)
        return argument.kind == ArgumentKind::NoValue ? NoFit : CatchAll;
    switch (argument.kind) {
    case ArgumentKind::Number: {
        const int distance = numberDistance(argument.number, parameter);
        if (distance >= 0)
            return distance == 0 ? Exact : SameKind + distance;
        if (type == QMetaType::QString)
            return Conversion;
        return type == QMetaType::QByteArray ? Conversion + 1 : NoFit;
    }
    case ArgumentKind::NumericString:
    case ArgumentKind::String:
        if (type == QMetaType::QString)
            return argument.isText ? Exact : Conversion;
        if (type == QMetaType::QByteArray)
            return argument.isText ? SameKind : Exact;
        // A QChar holds one UTF-16 unit, as the conversion takes it.
        if (type == QMetaType::QChar)
            return argument.isText && QString::fromUtf8(argument.text, int(argument.size)).size() == 1 ? SameKind + 1
                                                                                                        : NoFit;
        if (argument.kind == ArgumentKind::NumericString) {
            const int distance = numberDistance(argument.number, parameter);
            return distance >= 0 ? Conversion + distance : NoFit;
        }
        if (parameter.enumType.isValid()) {
            qint64 value;
            return enumKeyValue(argument.text, argument.size, parameter.enumType, &value) ? Conversion : NoFit;
        }
        return NoFit;
    case ArgumentKind::Bool:
        return type == QMetaType::Bool ? Exact : NoFit;
    case ArgumentKind::Null:
        return parameter.takesNull ? Exact : NoFit;
    case ArgumentKind::Object: {
        const int distance = inheritanceDistance(parameter, argument.object);
        return distance < 0 ? NoFit : distance == 0 ? Exact : SameKind + distance;
    }
    case ArgumentKind::Variant:
        return type != QMetaType::UnknownType && type == argument.variantType ? Exact : NoFit;
    case ArgumentKind::Table:
        return isContainerType(type) ? SameKind : NoFit;
    case ArgumentKind::Opaque:
    case ArgumentKind::NoValue:
        return NoFit;
    }
    return NoFit;
}

// A candidate's fits, worst first; compared in that order, the smaller is the better candidate.
using Score = QVarLengthArray<int, 8>;

// Scores `method` for `arguments`; false when one of them does not fit.
static bool scoreOf(const Argument *arguments, int argumentCount, const QMetaMethod &method, Score *score)
{
    score->resize(argumentCount);
    for (int i = 0; i < argumentCount; ++i) {
        const int fit = fitOf(arguments[i], parameterOf(method, i, methodTypeOf(method, i)));
        if (fit == NoFit)
            return false;
        (*score)[i] = fit;
    }
    std::sort(score->begin(), score->end(), std::greater<int>());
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

// The storage of a pointer for `parameter`: of its own type, or for a pointer to a const class
// that Qt has no type for, a QObject *, which holds the same bytes.
static QVariant pointerStorage(const Parameter &parameter, QObject *object)
{
    const int type = parameter.type != QMetaType::UnknownType ? parameter.type : int(QMetaType::QObjectStar);
    return QtCompat::variantOf(type, &object);
}

// [-0, +0] Fills `storage` with argument `slot` as a value of `parameter`; false when that cannot
// be done without handing the method storage of another type. A wrapped object that is passed is
// also left in `passed`. Enumerations take their keys as strings too, pointers nil as null. May
// raise out of memory.
static bool prepareArgument(LuaEnginePrivate *d, const CallContext &call, int slot, const Parameter &parameter,
                            QVariant *storage, QObject **passed)
{
    lua_State *state = call.state();
    const int type = parameter.type;
    if (parameter.enumType.isValid()) {
        qint64 value = 0;
        if (!enumValueAt(state, slot, parameter.enumType, &value))
            return false;
        storeEnumValue(value, parameter.enumType.size, storage);
        return true;
    }
    if (parameter.takesNull && lua_isnil(state, slot)) {
        *storage = pointerStorage(parameter, nullptr);
        return true;
    }
    if (const UserDataRecord *record = recordAt(d, state, slot)) {
        switch (record->kind) {
        case QObjectKind: {
            QObject *object = recordObject(record);
            *passed = object;
            if (type == QMetaType::QVariant) {
                *storage = variantOfVariant(QVariant::fromValue(object));
                return true;
            }
            // A deleted object passes as nil does.
            if (object ? inheritanceDistance(parameter, object) < 0 : !parameter.takesNull)
                return false;
            // moc requires QObject to be the first base, so the pointer needs no adjustment.
            *storage = pointerStorage(parameter, object);
            return true;
        }
        case VariantKind:
            if (!record->variant)
                return false;
            if (type == QMetaType::QVariant)
                *storage = variantOfVariant(*record->variant);
            else if (type != QMetaType::UnknownType && record->variant->userType() == type)
                *storage = *record->variant;
            else
                return false;
            return true;
        default:
            // Native functions and method objects have no value to pass.
            return false;
        }
    }
    if (type == QMetaType::UnknownType)
        return false;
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

// Appends every object that `value` holds, in containers within containers too.
static void appendObjectsIn(const QVariant &value, QVarLengthArray<QPointer<QObject>, 4> *objects)
{
    if (QtCompat::typeFlags(value.userType()) & QMetaType::PointerToQObject) {
        if (QObject *object = *static_cast<QObject *const *>(value.constData()))
            objects->append(object);
    } else if (QtCompat::isSequence(value)) {
        for (const QVariant &item : value.value<QSequentialIterable>())
            appendObjectsIn(item, objects);
    } else if (QtCompat::isAssociative(value)) {
        const QAssociativeIterable items = value.value<QAssociativeIterable>();
        for (auto item = items.begin(); item != items.end(); ++item)
            appendObjectsIn(item.value(), objects);
    }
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
        QVariant &variant = storage[i].variant;
        if (!liveTarget)
            liveTarget.emplace(target);
        if (!prepareArgument(d, call, slot, parameterOf(method, i - 1, type), &variant, &passed))
            return ScriptError::message(IncompatibleMessage);
        if (passed)
            objectArguments.append(passed);
        // A table's objects cross as raw pointers in the container made of it.
        if (lua_type(state, slot) == LUA_TTABLE)
            appendObjectsIn(variant, &objectArguments);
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
        result->variant = QVariant(double(enumStorageValue(returned.variant.constData(), returnEnum.size)));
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

    QVarLengthArray<Argument, 8> arguments;
    for (int i = 0; i < argumentCount; ++i)
        arguments.append(classify(d, state, FirstArgumentSlot + i));
    const QMetaMethod *chosen = nullptr;
    bool tied = false;
    Score best;
    Score score;
    for (const QMetaMethod *method : sameCount) {
        if (!scoreOf(arguments.constData(), argumentCount, *method, &score))
            continue;
        if (!chosen || std::lexicographical_compare(score.begin(), score.end(), best.begin(), best.end())) {
            chosen = method;
            best = score;
            tied = false;
        } else if (std::equal(score.begin(), score.end(), best.begin(), best.end())) {
            tied = true;
        }
    }
    if (!chosen || tied)
        return ScriptError::message(AmbiguousMessage);
    return invoke(result, d, call, target, *chosen);
}

} // namespace MirtalunePrivate
