#include "objectmetatable_p.h"
#include "memberlookup_p.h"
#include "methodresolution_p.h"
#include "scripterror_p.h"
#include "scriptmessages_p.h"
#include "userdatarecord_p.h"
#include "../engine/contextguard_p.h"
#include "../engine/luacontext_p.h"
#include "../engine/luaengine_p.h"
#include "../engine/nativefunction_p.h"
#include "../value/luavalue_p.h"

#include <QtCore/qdebug.h>
#include <QtCore/qset.h>
#include <QtCore/qvarlengtharray.h>

#include <algorithm>

namespace MirtalunePrivate {

// [-1, +0] __gc of records that own heap parts. Scripts cannot reach this without the debug
// library: the metatables hide themselves.
static int objectGc(lua_State *state)
{
    LuaEnginePrivate *d = engineOf(state);
    const FinaliserScope finalising(d);
    if (UserDataRecord *record = recordAt(d, state, 1))
        releaseFinalisedRecord(d, state, record);
    lua_settop(state, 0);
    return 0;
}

// Marks a method call's records and object as in use for its scope; see releaseFinalisedRecord.
class InUseScope
{
public:
    InUseScope(LuaEnginePrivate *d, std::initializer_list<const void *> entries) : m_d(d), m_count(int(entries.size()))
    {
        m_d->m_inUse.append(entries);
    }
    ~InUseScope() { m_d->m_inUse.shrink(m_d->m_inUse.size() - m_count); }

private:
    Q_DISABLE_COPY(InUseScope)
    LuaEnginePrivate *m_d;
    int m_count;
};

// Whether the target can run methods whose indexes come from these candidates: the indexes
// mean the same methods only in classes that inherit every candidate's class.
static bool acceptsCandidates(const QObject *target, const MethodCandidates &methods)
{
    const QMetaObject *metaObject = target->metaObject();
    for (const QMetaMethod &method : methods) {
        if (!metaObject->inherits(method.enclosingMetaObject()))
            return false;
    }
    return true;
}

using OfferedMethods = QVarLengthArray<QMetaMethod, 8>;

// The candidates that the target's wrapper offers under its options: a method object read
// through another wrapper must not reach what this one hides. They are `methods` themselves
// unless some are hidden, when `offered` holds the rest.
static MethodCandidates offeredCandidates(const QObject *target, LuaEngine::QObjectWrapOptions options,
                                          const MethodCandidates &methods, OfferedMethods *offered)
{
    if (!hidesMethods(options))
        return methods;
    const auto isHidden = [&](const QMetaMethod &method) { return !offersMethod(target, options, method); };
    const QMetaMethod *hidden = std::find_if(methods.begin(), methods.end(), isHidden);
    if (hidden == methods.end())
        return methods;
    offered->append(methods.begin(), int(hidden - methods.begin()));
    for (const QMetaMethod *method = hidden + 1; method != methods.end(); ++method) {
        if (!isHidden(*method))
            offered->append(*method);
    }
    return { offered->constData(), int(offered->size()) };
}

// [-n, +(0|1)] Runs the native function of the record in slot 1: its result, or the value it
// threw, ends up alone on the stack. Its context is its frame's, which the engine's
// currentContext() gives while it runs.
static ScriptError callFunctionRecord(const ContextGuard &guard, lua_State *state, const UserDataRecord *record,
                                      int *results)
{
    LuaContext *context = guard.context();
    LuaValue result;
    callNativeFunction(context, record, &result);
    lua_settop(state, 0);
    if (const LuaValue *thrown = guard.thrownValue()) {
        LuaValuePrivate::push(context, *thrown);
        return ScriptError::valueOnTop();
    }
    if (LuaValuePrivate::isValid(result)) {
        LuaValuePrivate::push(context, result);
        *results = 1;
    }
    return ScriptError();
}

// [-(0|n), +(0|1)] Resolves and invokes a method of the method object in slot 1 on "this" in slot 2:
// its result ends up on top; for a failure the stack holds only the value to raise, or nothing
// when the error is a message.
static ScriptError callMethodRecord(LuaEnginePrivate *d, const CallContext &context, const UserDataRecord *record,
                                    int *results)
{
    lua_State *state = context.state();
    // Slot 2 is none when the call has no arguments, and none is no record.
    const UserDataRecord *self = recordAt(d, state, 2);
    QObject *target = self && (self->kind == QObjectKind || self->kind == MethodKind) ? recordObject(self) : nullptr;
    // A gone object or one of an unrelated class would make the method indexes meaningless:
    // refuse it before anything is invoked, as a method that "this" hides.
    MethodCandidates candidates = candidatesOf(record);
    OfferedMethods offered;
    // A method object that stands as "this" carries the options of the wrapper it was read from.
    const LuaEngine::QObjectWrapOptions options(target ? self->wrapOptions : 0);
    if (target && !candidates.isEmpty() && acceptsCandidates(target, candidates))
        candidates = offeredCandidates(target, options, candidates, &offered);
    else
        candidates = {};
    if (candidates.isEmpty()) {
        lua_settop(state, 0);
        lua_pushstring(state, InvalidThisMessage);
        return ScriptError::valueOnTop();
    }
    CallValue returned;
    ScriptError error;
    {
        const InUseScope inUse(d, { record, self, target });
        const PlainSignature *signature = plainSignatureOf(record);
        if (!signature || !invokePlain(&returned, &error, context, target, *signature))
            error = resolveAndCall(&returned, d, context, target, candidates);
    }
    if (error.isValueOnTop()) {
        lua_replace(state, 1);
        lua_settop(state, 1);
    } else if (error) {
        lua_settop(state, 0);
    } else if (returned.isValid()) {
        // An object it returns carries the options of "this".
        returned.push(state, options);
        *results = 1;
    }
    return error;
}

// [-n, +(0|1)] __call of records: runs a native function, or resolves and invokes a method on
// "this" in slot 2. Raises the value thrown or the message of a call that failed.
static int objectCall(lua_State *state)
{
    LuaEnginePrivate *d = engineOf(state);
    ScriptError error;
    int results = 0;
    {
        ContextGuard guard(d, state);
        CallContext context(d, state);
        const UserDataRecord *record = recordAt(d, state, 1);
        if (record && record->kind == MethodKind)
            error = callMethodRecord(d, context, record, &results);
        else if (record && record->kind == FunctionKind)
            error = callFunctionRecord(guard, state, record, &results);
        else
            lua_settop(state, 0);
    }
    // Raise only once the guards and host objects of the call are gone.
    if (error)
        return error.raise(state);
    return results;
}

QByteArray recordText(const UserDataRecord *record)
{
    switch (record->kind) {
    case QObjectKind: {
        const QObject *object = recordObject(record);
        if (!object)
            return QByteArrayLiteral("QObject(0x0)");
        QByteArray text = object->metaObject()->className() + QByteArrayLiteral("(0x")
            + QByteArray::number(quintptr(object), 16);
        // The name is the objectName property, which this option hides from reads.
        const bool nameHidden = LuaEngine::QObjectWrapOptions(record->wrapOptions).testFlag(LuaEngine::HideInheritedProperties);
        if (!nameHidden && !object->objectName().isEmpty())
            text += ", name = \"" + object->objectName().toUtf8() + '"';
        return text + ')';
    }
    case MethodKind: {
        QByteArrayList signatures;
        for (const QMetaMethod &method : candidatesOf(record))
            signatures.append(method.methodSignature());
        return "Method(" + signatures.join(", ") + ')';
    }
    case VariantKind: {
        QString text;
        if (record->variant)
            QDebug(&text).nospace() << *record->variant;
        return text.toUtf8();
    }
    default:
        return "NativeFunction(0x" + QByteArray::number(quintptr(record), 16) + ')';
    }
}

// [-1, +1] __tostring of records: recordText, or "userdata" for another userdata. May raise out of
// memory.
static int objectToString(lua_State *state)
{
    const UserDataRecord *record = recordAt(engineOf(state), state, 1);
    const QByteArray text = record ? recordText(record) : QByteArray("userdata");
    lua_pushlstring(state, text.constData(), size_t(text.size()));
    return 1;
}

// [-0, +0] The names that pairs lists for the wrapper at `index`, whose record is `record`: its
// script fields, then the properties and methods that member lookup offers under the wrap
// options. Not findChild and findChildren, which are every wrapper's and none of its class.
// Reads no Lua value that could run a script.
static QByteArrayList memberNames(lua_State *state, int index, const UserDataRecord *record)
{
    QByteArrayList names;
    if (record->hasFields) {
        lua_getuservalue(state, index);
        lua_pushnil(state);
        while (lua_next(state, -2)) {
            if (lua_type(state, -2) == LUA_TSTRING) {
                size_t length = 0;
                const char *name = lua_tolstring(state, -2, &length);
                names.append(QByteArray(name, int(length)));
            }
            lua_pop(state, 1);
        }
        lua_pop(state, 1);
        std::sort(names.begin(), names.end());
    }
    const QObject *object = recordObject(record);
    if (record->kind != QObjectKind || !object)
        return names;
    const LuaEngine::QObjectWrapOptions options(record->wrapOptions);
    QSet<QByteArray> seen(names.cbegin(), names.cend());
    const auto add = [&](const QByteArray &name) {
        if (!seen.contains(name)) {
            seen.insert(name);
            names.append(name);
        }
    };
    const QMetaObject *metaObject = object->metaObject();
    // A property without READ is written but never read, so it is not listed either.
    for (int i = 0; i < metaObject->propertyCount(); ++i) {
        const QMetaProperty property = metaObject->property(i);
        if (property.isReadable() && offersProperty(metaObject, options, property))
            add(property.name());
    }
    if (!options.testFlag(LuaEngine::HideInheritedProperties)) {
        for (const QByteArray &name : object->dynamicPropertyNames())
            add(name);
    }
    const bool ownMethods = options.testFlag(LuaEngine::HideInheritedMethods);
    for (int i = ownMethods ? metaObject->methodOffset() : 0; i < metaObject->methodCount(); ++i) {
        const QMetaMethod method = metaObject->method(i);
        if (method.methodType() == QMetaMethod::Constructor
            || (method.access() != QMetaMethod::Public && method.methodType() != QMetaMethod::Signal))
            continue;
        add(method.name());
    }
    return names;
}

// [-2, +(1|2)] The iterator that __pairs hands out: upvalue 1 holds the names, upvalue 2 the next
// position. Each name's value is what indexing the wrapper gives, so that hidden members and
// members gone with their object are skipped. Indexing the wrapper may raise.
static int pairsStep(lua_State *state)
{
    // A script with the debug library can replace the upvalues.
    if (!lua_istable(state, lua_upvalueindex(1)))
        return 0;
    for (;;) {
        const lua_Integer position = lua_tointeger(state, lua_upvalueindex(2));
        lua_rawgeti(state, lua_upvalueindex(1), int(position));
        if (lua_isnil(state, -1))
            return 1;
        lua_pushinteger(state, position + 1);
        lua_replace(state, lua_upvalueindex(2));
        lua_pushvalue(state, -1);
        lua_gettable(state, 1);
        if (!lua_isnil(state, -1))
            return 2;
        lua_pop(state, 2);
    }
}

// [-1, +3] __pairs of records: the iterator over memberNames, the record and nil. May raise out of
// memory.
static int objectPairs(lua_State *state)
{
    lua_settop(state, 1);
    const UserDataRecord *record = recordAt(engineOf(state), state, 1);
    const QByteArrayList names = record ? memberNames(state, 1, record) : QByteArrayList();
    lua_createtable(state, names.size(), 0);
    for (int i = 0; i < names.size(); ++i) {
        lua_pushlstring(state, names.at(i).constData(), size_t(names.at(i).size()));
        lua_rawseti(state, -2, i + 1);
    }
    lua_pushinteger(state, 1);
    lua_pushcclosure(state, pairsStep, 2);
    lua_pushvalue(state, 1);
    lua_pushnil(state);
    return 3;
}

// [-0, +0] Sets the field `name` of the table on top to `function`. May raise out of memory.
static void setMetamethod(lua_State *state, const char *name, lua_CFunction function)
{
    lua_pushcfunction(state, function);
    lua_setfield(state, -2, name);
}

// [-0, +0] What getmetatable gives scripts for a record. A script that could take the shared
// metatable would change every wrapper of the engine and call __gc on a wrapper still in use;
// setmetatable refuses a protected metatable too.
static void protectMetatable(lua_State *state)
{
    lua_pushboolean(state, false);
    lua_setfield(state, -2, "__metatable");
}

// [-0, +1] The metamethods that wrappers, native functions and method objects share; only the
// records that own heap parts add __gc. The method objects' metatable is at `methodMetatable`,
// or is the one built when that is 0.
static void buildRecordMetatable(lua_State *state, bool finalised, int methodMetatable)
{
    methodMetatable = methodMetatable ? lua_absindex(state, methodMetatable) : lua_gettop(state) + 1;
    lua_createtable(state, 0, 7);
    protectMetatable(state);
    lua_pushvalue(state, methodMetatable);
    lua_pushnil(state);
    lua_pushnil(state);
    lua_pushcclosure(state, objectIndex, IndexUpvalueCount);
    lua_setfield(state, -2, "__index");
    setMetamethod(state, "__call", objectCall);
    if (finalised)
        setMetamethod(state, "__gc", objectGc);
    setMetamethod(state, "__newindex", objectNewIndex);
    setMetamethod(state, "__tostring", objectToString);
    setMetamethod(state, "__pairs", objectPairs);
}

void buildObjectMetatable(lua_State *state, int methodMetatable)
{
    buildRecordMetatable(state, true, methodMetatable);
}

void buildMethodMetatable(lua_State *state)
{
    buildRecordMetatable(state, false, 0);
}

void buildVariantMetatable(lua_State *state)
{
    lua_createtable(state, 0, 3);
    protectMetatable(state);
    setMetamethod(state, "__gc", objectGc);
    setMetamethod(state, "__tostring", objectToString);
}

} // namespace MirtalunePrivate
