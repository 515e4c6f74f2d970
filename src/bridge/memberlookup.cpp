#include "enumtypes_p.h"
#include "membercache_p.h"
#include "memberlookup_p.h"
#include "methodresolution_p.h"
#include "objectmetatable_p.h"
#include "objectwrappers_p.h"
#include "scripterror_p.h"
#include "scriptmessages_p.h"
#include "userdatarecord_p.h"
#include "../engine/contextguard_p.h"
#include "../engine/luacontext_p.h"
#include "../engine/luaengine_p.h"
#include "../engine/stackguard_p.h"
#include "../signals/signalconnect_p.h"
#include "../value/luavalue_p.h"

#include <QtCore/qlogging.h>
#include <QtCore/qpointer.h>
#include <QtCore/qvector.h>

#include <algorithm>
#include <cstring>
#include <memory>


namespace MirtalunePrivate {

// The key under which a wrapper's uservalue keeps the method object of the member: the index
// of its one method, plus one, or of the first of its overloads, negated. Integer keys are no
// script field's, and a method read by its name and by its signature is one method object.
static int methodObjectKey(const MemberDescriptor &member)
{
    const int first = member.signature.isPlain() ? member.signature.methodIndex : member.methods.first().methodIndex();
    return member.methods.size() == 1 ? first + 1 : -(first + 1);
}

// [-0, +(0|1)] Pushes the method object that the wrapper in slot 1 keeps under `key`, if it still
// stands for `candidates`: those of a class built at run time may have changed. Never allocates.
static bool pushKeptMethodObject(LuaEnginePrivate *d, lua_State *state, const UserDataRecord *wrapper, int key,
                                 const MethodList &candidates)
{
    if (!wrapper->hasUserValue)
        return false;
    lua_getuservalue(state, 1);
    // Only the debug library can take the table away, or put anything else into it.
    if (lua_istable(state, -1)) {
        lua_rawgeti(state, -1, key);
        const UserDataRecord *kept = recordAt(d, state, -1);
        const MethodCandidates methods = kept && kept->wrapOptions == wrapper->wrapOptions ? candidatesOf(kept)
                                                                                            : MethodCandidates();
        if (methods.count == int(candidates.size()) && std::equal(methods.begin(), methods.end(), candidates.cbegin())) {
            lua_remove(state, -2);
            return true;
        }
        lua_pop(state, 1);
    }
    lua_pop(state, 1);
    return false;
}

// [-0, +1] The method object of the member's methods, read through the wrapper in slot 1: one per
// wrapper and method (or set of overloads), so that scripts can compare it, key tables by it and
// disconnect a handler by it. It keeps the wrapper's options for the calls it stands as "this"
// in, and refers to the wrapper's object without keeping it alive. Nil when the object is gone
// once Lua has allocated.
static void pushMethodObject(LuaEnginePrivate *d, const CallContext &call, UserDataRecord *wrapper,
                             QObject *object, const MemberDescriptor &member)
{
    lua_State *state = call.state();
    const int key = methodObjectKey(member);
    if (pushKeptMethodObject(d, state, wrapper, key, member.methods))
        return;
    // Copy the candidates before Lua allocates: the collector may finalise an engine-owned
    // wrapper of the object, and run scripts that change the member cache they may come from.
    const MethodList candidates = member.methods;
    const PlainSignature signature = member.signature;
    const quint16 options = wrapper->wrapOptions;
    luaL_checkstack(state, 4, nullptr);
    pushUserValue(state, 1, wrapper);
    const int userValue = lua_gettop(state);
    object = recordObject(wrapper);
    if (!object) {
        lua_pushnil(state);
        lua_replace(state, userValue);
        return;
    }
    bool made = false;
    if (candidates.size() == 1) {
        try {
            newPlainMethodRecord(d, state, object, candidates.first(), signature, options);
            made = true;
        } catch (const std::bad_alloc &) {
            // Without memory to guard the object, the method object holds a QPointer of its own.
        }
    }
    if (!made) {
        const QPointer<QObject> guarded(object);
        std::unique_ptr<MethodList> methods(new MethodList(candidates));
        UserDataRecord *record = newRecord(d, call.get(), MethodKind);
        setRecordObject(record, guarded);
        record->wrapOptions = options;
        record->methods = methods.release();
    }
    lua_pushvalue(state, -1);
    lua_rawseti(state, userValue, key);
    lua_remove(state, userValue);
}

// A member key: its UTF-8 bytes for the meta-object, its text for field maps and children.
// The bytes are usually the Lua string itself; the text is made only when one of those is
// asked.
struct MemberKey
{
    // NUL-terminated, without NUL inside: the meta-object compares names as C strings.
    const char *name = "";
    int size = 0;
    QByteArray bytes;
    // Whether `name` is the Lua string of the key itself.
    bool isLuaString = false;
    mutable QString textCache;
    mutable bool hasText = false;

    bool is(const char *other) const { return qstrcmp(name, other) == 0; }
    bool is(const QByteArray &other) const { return other == name; }

    const QString &text() const
    {
        if (!hasText) {
            textCache = QString::fromUtf8(name, size);
            hasText = true;
        }
        return textCache;
    }
};

static bool isAscii(const MemberKey &key)
{
    return std::all_of(key.name, key.name + key.size, [](char c) { return uchar(c) < 0x80; });
}

// [-0, +1] Pushes property `index` of `type`, one that reads plainly, as QMetaProperty::read would
// read it, without its lookups and its variant of the result.
static void pushPlainProperty(lua_State *state, QObject *object, int index, int type)
{
    // moc's code fills the storage of the first slot. A changed status says the result went to
    // the variant instead; a changed first slot, that it points to the result.
    PlainValue storage = {};
    QVariant value;
    int status = -1;
    void *arguments[] = { &storage, &value, &status };
    QMetaObject::metacall(object, QMetaObject::ReadProperty, index, arguments);
    if (status != -1)
        pushVariant(state, value);
    else
        pushPlainData(state, type, arguments[0]);
}

// The first property index that scripts see under these options: objectName (index 0) and the
// other inherited properties unless HideInheritedProperties hides them.
static int firstOfferedProperty(const QMetaObject *metaObject, LuaEngine::QObjectWrapOptions options)
{
    return options.testFlag(LuaEngine::HideInheritedProperties) ? qMax(metaObject->propertyOffset(), 1) : 0;
}

bool offersProperty(const QMetaObject *metaObject, LuaEngine::QObjectWrapOptions options,
                    const QMetaProperty &property)
{
    return property.propertyIndex() >= firstOfferedProperty(metaObject, options) && property.isScriptable();
}

static bool offersProperty(const QMetaObject *metaObject, LuaEngine::QObjectWrapOptions options,
                           const PropertyInfo &info)
{
    return info.index >= firstOfferedProperty(metaObject, options) && info.scriptable;
}

// What the class declares under `name`.
static PropertyInfo declaredProperty(const QMetaObject *metaObject, const char *name)
{
    PropertyInfo info;
    info.index = metaObject->indexOfProperty(name);
    if (info.index < 0)
        return info;
    const QMetaProperty property = metaObject->property(info.index);
    info.type = property.userType();
    info.readable = property.isReadable();
    // The flag that moc wrote. A SCRIPTABLE given as a function (Qt 5 only, and deprecated there)
    // counts as scriptable: asking it would run the object's code at every lookup.
    info.scriptable = property.isScriptable();
    const bool plain = info.scriptable && !property.isEnumType();
    const bool number = info.type == QMetaType::Int || info.type == QMetaType::Double;
    info.readsPlainly = plain && info.readable && (number || info.type == QMetaType::Bool);
    info.writesPlainly = plain && property.isWritable() && number;
    return info;
}

// [-0, +(0|1)] Pushes the property `key` of the object if scripts see one under that name: a
// declared one that the options offer, else a dynamic one unless HideInheritedProperties hides
// them. `ranHostCode` tells whether reading ran the object's code, which may have changed
// anything.
static bool pushProperty(lua_State *state, QObject *object, const MemberKey &key, const MemberDescriptor &member,
                         LuaEngine::QObjectWrapOptions options, bool *ranHostCode)
{
    const QMetaObject *metaObject = object->metaObject();
    const PropertyInfo info = member.propertyKnown ? member.property : declaredProperty(metaObject, key.name);
    QVariant value;
    if (info.index >= 0) {
        // One that scripts do not see leaves its name to methods, children and enumeration keys.
        if (!offersProperty(metaObject, options, info))
            return false;
        // One without READ is the property all the same, which reads as nil.
        if (!info.readable) {
            lua_pushnil(state);
            return true;
        }
        if (info.readsPlainly) {
            pushPlainProperty(state, object, info.index, info.type);
            return true;
        }
        *ranHostCode = true;
        value = metaObject->property(info.index).read(object);
    } else if (!options.testFlag(LuaEngine::HideInheritedProperties) && !object->dynamicPropertyNames().isEmpty()) {
        // QObject::property reads declared properties too: only an undeclared name asks it.
        value = object->property(key.name);
    }
    if (!value.isValid())
        return false;
    // An object it holds is reached through this wrapper, and carries its options.
    pushVariant(state, value, options);
    return true;
}

// Whether `method`, at `index` of the object's class `metaObject`, may be offered under these
// options, whatever its name.
static bool isOffered(const QMetaObject *metaObject, const QMetaMethod &method, int index,
                      LuaEngine::QObjectWrapOptions options)
{
    static const int deleteLaterIndex = QObject::staticMetaObject.indexOfSlot("deleteLater()");
    if (options.testFlag(LuaEngine::HideInheritedMethods) && index < metaObject->methodOffset())
        return false;
    const QMetaMethod::MethodType type = method.methodType();
    if (type == QMetaMethod::Constructor)
        return false;
    if (method.access() != QMetaMethod::Public && type != QMetaMethod::Signal)
        return false;
    if (type == QMetaMethod::Slot && options.testFlag(LuaEngine::HideSlots))
        return false;
    return index != deleteLaterIndex || !options.testFlag(LuaEngine::HideDeleteLater);
}

bool offersMethod(const QObject *object, LuaEngine::QObjectWrapOptions options, const QMetaMethod &method)
{
    return isOffered(object->metaObject(), method, method.methodIndex(), options);
}

// Appends the methods offered under `key` to `candidates`, in ascending method index: by name, or
// the one method of a key that is a signature. A method that a subclass redeclares (the same
// signature) is the subclass's alone, as Qt's own lookup by signature finds it.
static void findMethods(const QMetaObject *metaObject, const MemberKey &key, LuaEngine::QObjectWrapOptions options,
                        MethodList *candidates)
{
    const bool bySignature = std::memchr(key.name, '(', size_t(key.size)) != nullptr;
    const int first = options.testFlag(LuaEngine::HideInheritedMethods) ? metaObject->methodOffset() : 0;
    if (bySignature) {
        // The most derived class first. The signature is built on request: test the cheap
        // conditions first.
        for (int index = metaObject->methodCount() - 1; index >= first; --index) {
            const QMetaMethod method = metaObject->method(index);
            if (isOffered(metaObject, method, index, options) && key.is(method.methodSignature())) {
                candidates->append(method);
                return;
            }
        }
        return;
    }
    const int firstFound = int(candidates->size());
    const int count = metaObject->methodCount();
    for (int index = first; index < count; ++index) {
        const QMetaMethod method = metaObject->method(index);
        if (!key.is(method.name()) || !isOffered(metaObject, method, index, options))
            continue;
        if (candidates->size() > firstFound) {
            const QByteArray signature = method.methodSignature();
            for (int known = firstFound; known < candidates->size(); ++known) {
                if (candidates->at(known).methodSignature() == signature) {
                    candidates->remove(known);
                    break;
                }
            }
        }
        candidates->append(method);
    }
}

// [-0, +0] What the class offers under the key in stack slot 2 with these options: the member
// cache's description, or `scratch` filled for this access. Remembering a new name allocates, so
// this may raise out of memory and collect: a finaliser may delete objects meanwhile.
static const MemberDescriptor *describeMember(LuaEnginePrivate *d, lua_State *state, const QMetaObject *metaObject,
                                              const MemberKey &key, LuaEngine::QObjectWrapOptions options,
                                              MemberDescriptor *scratch)
{
    MemberCache &cache = d->memberCache();
    if (key.isLuaString) {
        if (const MemberDescriptor *known = cache.find(metaObject, key.name, int(options)))
            return known;
    }
    scratch->propertyKnown = cache.isStatic(metaObject);
    if (scratch->propertyKnown)
        scratch->property = declaredProperty(metaObject, key.name);
    findMethods(metaObject, key, options, &scratch->methods);
    if (scratch->methods.size() == 1)
        scratch->signature = plainSignatureOf(scratch->methods.first());
    scratch->asciiName = isAscii(key);
    if (key.isLuaString)
        cache.insert(state, 2, metaObject, int(options), *scratch);
    return scratch;
}

// [-n, +(0|1)] findChild(self [, name]) or, with `all`, findChildren(self [, name]): what
// QObject::findChild or findChildren give for self's object, searching recursively, the name taken
// as a QString parameter takes it; without one (or nil) every descendant matches. Leaves the wrapper
// (or nil), or a sequence of them, alone on the stack. The wrappers carry self's options, as
// children read by name do; a self that hides its children is refused as a method that "this"
// hides. `stopped` tells that the run must stop, the search having spent its budget.
static ScriptError pushDescendants(LuaEnginePrivate *d, const CallContext &call, bool all, bool *stopped)
{
    lua_State *state = call.state();
    // Scripts see these refusals bare, as they see those of method calls. Pushing the message
    // may raise out of memory.
    const auto refuse = [state](const char *message) {
        lua_settop(state, 0);
        lua_pushstring(state, message);
        return ScriptError::valueOnTop();
    };
    // As for method calls, a method object stands for its object with the options it carries.
    const UserDataRecord *self = recordAt(d, state, 1);
    QObject *object = self && (self->kind == QObjectKind || self->kind == MethodKind) ? recordObject(self) : nullptr;
    const LuaEngine::QObjectWrapOptions options(object ? self->wrapOptions : 0);
    if (!object || options.testFlag(LuaEngine::HideChildObjects))
        return refuse(InvalidThisMessage);
    const bool named = !lua_isnoneornil(state, 2);
    QVariant name;
    if (named && !variantAt(call.get(), 2, QMetaType::QString, &name))
        return refuse(IncompatibleMessage);
    // Reading a table grows the stack, which may collect.
    object = recordObject(self);
    if (!object)
        return refuse(InvalidThisMessage);
    // Guarded before Lua allocates: a finaliser may delete any of them meanwhile.
    QVector<QPointer<QObject>> found;
    if (all) {
        const QObjectList descendants = named ? object->findChildren<QObject *>(name.toString())
                                              : object->findChildren<QObject *>();
        found.reserve(descendants.size());
        for (QObject *descendant : descendants)
            found.append(descendant);
    } else if (QObject *descendant = named ? object->findChild<QObject *>(name.toString())
                                           : object->findChild<QObject *>()) {
        found.append(descendant);
    }
    // Each costs the run what an element of a converted container costs.
    if (d->m_limits.chargeElements(int(found.size()))) {
        *stopped = true;
        return ScriptError();
    }
    lua_settop(state, 0);
    if (all)
        lua_createtable(state, int(found.size()), 0);
    int count = 0;
    for (const QPointer<QObject> &descendant : qAsConst(found)) {
        // Deleted while the sequence grew, it is no descendant any more.
        if (!descendant)
            continue;
        // Out of memory raises rather than cut the result short.
        pushWrapper(d, call.get(), descendant, quint16(options));
        if (!all)
            return ScriptError();
        lua_rawseti(state, -2, ++count);
    }
    if (!all)
        lua_pushnil(state);
    return ScriptError();
}

// [-n, +1] The C function of findChild or, with `all`, findChildren: raises what pushDescendants
// reports once its guards are gone.
static int findDescendants(lua_State *state, bool all)
{
    LuaEnginePrivate *d = engineOf(state);
    ScriptError error;
    bool stopped = false;
    {
        ContextGuard guard(d, state);
        CallContext call(d, state);
        error = pushDescendants(d, call, all, &stopped);
    }
    if (stopped)
        d->m_limits.raiseStop(state);
    if (error)
        return error.raise(state);
    return 1;
}

static int findChild(lua_State *state)
{
    return findDescendants(state, false);
}

static int findChildren(lua_State *state)
{
    return findDescendants(state, true);
}

// [-0, +(0|1)] A property value or a method object is left on the stack instead of being returned,
// with `pushed` set: it goes straight to the script, without a value or a round trip through the
// value table. May raise out of memory.
static void objectMemberLookup(LuaEnginePrivate *d, const CallContext &call, UserDataRecord *record,
                               const MemberKey &key, LuaValue *result, bool *pushed)
{
    QObject *object = recordObject(record);
    if (!object)
        return;
    const LuaEngine::QObjectWrapOptions options(record->wrapOptions);
    // Pushed as the engine's variant conversion of the value would be, without the value.
    lua_State *state = call.state();
    MemberDescriptor scratch;
    const MemberDescriptor *member = describeMember(d, state, object->metaObject(), key, options, &scratch);
    // Remembering the name may collect, and a finaliser delete the object.
    object = recordObject(record);
    if (!object)
        return;
    bool ranHostCode = false;
    if (pushProperty(state, object, key, *member, options, &ranHostCode)) {
        *pushed = true;
        return;
    }
    // The object's code may have deleted the object, or filled the cache anew.
    if (ranHostCode) {
        object = recordObject(record);
        if (!object)
            return;
        member = describeMember(d, state, object->metaObject(), key, options, &scratch);
        object = recordObject(record);
        if (!object)
            return;
    }
    if (!member->methods.isEmpty()) {
        pushMethodObject(d, call, record, object, *member);
        *pushed = true;
        return;
    }

    // A property that Qt cannot read, for want of a known type, reads as nil with a warning.
    const QMetaObject *metaObject = object->metaObject();
    const PropertyInfo property = declaredProperty(metaObject, key.name);
    if (property.index >= 0 && property.type == QMetaType::UnknownType
        && offersProperty(metaObject, options, property)) {
        const QMetaProperty unknown = metaObject->property(property.index);
        pushUnknownValue(state, unknown.typeName(), QByteArray("property '") + unknown.name() + '\'');
        *pushed = true;
        return;
    }

    // An empty key (nil, or '') names no child, not the first one that has no name.
    if (key.size == 0)
        return;
    for (QObject *child : options.testFlag(LuaEngine::HideChildObjects) ? QObjectList() : object->children()) {
        if (child->objectName() == key.text()) {
            pushWrapper(d, call.get(), QPointer<QObject>(child), record->wrapOptions);
            *pushed = true;
            return;
        }
    }
    // Then the keys of the class's enumerations read as their numbers (obj.Green).
    for (int index = 0; index < metaObject->enumeratorCount(); ++index) {
        const QMetaEnum enumeration = metaObject->enumerator(index);
        for (int k = 0; k < enumeration.keyCount(); ++k) {
            if (key.is(enumeration.key(k))) {
                *result = LuaValue(enumeration.value(k));
                return;
            }
        }
    }
    // Last, what every wrapper that shows its children offers, under names that anything of the
    // object's own takes first.
    if (options.testFlag(LuaEngine::HideChildObjects))
        return;
    const lua_CFunction search = key.is("findChild") ? findChild : key.is("findChildren") ? findChildren : nullptr;
    if (search) {
        // A light C function allocates nothing, and each read gives the same one.
        lua_pushcfunction(state, search);
        *pushed = true;
    }
}

// Whether `clone` is one that moc made of `method` for its default arguments: flagged as a clone,
// in the same class, of the same name and kind, its parameters the first ones of the method's.
static bool isCloneOf(const QMetaMethod &clone, const QMetaMethod &method)
{
    if (!(clone.attributes() & QMetaMethod::Cloned) || clone.enclosingMetaObject() != method.enclosingMetaObject()
        || clone.methodType() != method.methodType() || clone.parameterCount() >= method.parameterCount()
        || clone.name() != method.name())
        return false;
    const QList<QByteArray> types = method.parameterTypes();
    return clone.parameterTypes() == types.mid(0, clone.parameterCount());
}

const QMetaMethod *singleMethodOf(const MethodCandidates &candidates)
{
    if (candidates.count == 1)
        return candidates.first;
    // moc lists a method's clones right after it, and candidates come in method index order.
    const QMetaMethod *method = candidates.first;
    if (candidates.isEmpty() || (method->attributes() & QMetaMethod::Cloned))
        return nullptr;
    for (const QMetaMethod *clone = method + 1; clone != candidates.end(); ++clone) {
        if (!isCloneOf(*clone, *method))
            return nullptr;
    }
    return method;
}

// [-0, +0] A method object's connect or disconnect, as a closure over the engine; invalid for
// other keys. May raise out of memory.
static LuaValue methodMemberLookup(LuaContext *context, QObject *object, int methodIndex, const MemberKey &key)
{
    if (!object || !object->metaObject()->method(methodIndex).isValid())
        return LuaValue();
    lua_CFunction function = nullptr;
    if (key.is("connect"))
        function = signalConnect;
    else if (key.is("disconnect"))
        function = signalDisconnect;
    if (!function)
        return LuaValue();
    lua_State *state = stateOf(context);
    StackGuard guard(state);
    // The upvalue makes every read a closure of its own, as scripts see it; the function finds
    // its engine through the state.
    lua_pushboolean(state, true);
    lua_pushcclosure(state, function, 1);
    LuaValue closure = valueFromStack(context, -1);
    lua_pop(state, 1);
    return closure;
}

// [-0, +0] The key's string form, as LuaValue::toString gives it. A string that starts like a name
// cannot read as a number, so the usual member key is taken as it lies on the stack, which
// keeps it alive for the whole call. A table, function, userdata or thread key is read as a
// reference, which may raise out of memory.
static MemberKey keyAt(const CallContext &call, int index)
{
    lua_State *state = call.state();
    MemberKey key;
    if (lua_type(state, index) == LUA_TSTRING) {
        const char *text = lua_tostring(state, index);
        const char first = text[0];
        if ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_') {
            key.name = text;
            key.size = int(qstrlen(text));
            key.isLuaString = true;
            return key;
        }
    }
    key.textCache = valueFromStack(call.get(), index).toString();
    key.hasText = true;
    key.bytes = key.textCache.toUtf8();
    key.name = key.bytes.constData();
    key.size = key.bytes.size();
    return key;
}

// [-0, +1] Pushes the uservalue key of the field `key`, read from stack slot `index`: the UTF-8
// form of its text. A plain ASCII name is that text already, and goes as the string it is.
static void pushFieldKey(lua_State *state, const MemberKey &key, int index)
{
    const bool asIs = key.isLuaString && size_t(key.size) == lua_rawlen(state, index) && isAscii(key);
    if (asIs) {
        lua_pushvalue(state, index);
    } else {
        const QByteArray text = key.isLuaString ? key.text().toUtf8() : key.bytes;
        lua_pushlstring(state, text.constData(), size_t(text.size()));
    }
}

// [-0, +1] Pushes the field `key` (from stack slot 2) of the record in slot 1, if it has one;
// false, pushing nothing, otherwise.
static bool pushField(lua_State *state, const UserDataRecord *record, const MemberKey &key)
{
    if (!record->hasFields)
        return false;
    luaL_checkstack(state, 2, nullptr);
    const int top = lua_gettop(state);
    lua_getuservalue(state, 1);
    if (lua_istable(state, -1)) {
        pushFieldKey(state, key, 2);
        lua_rawget(state, -2);
        if (!lua_isnil(state, -1)) {
            lua_remove(state, -2);
            return true;
        }
    }
    lua_settop(state, top);
    return false;
}

// [-0, +0] Whether the table at `index` has a string key: a script field.
static bool hasStringKey(lua_State *state, int index)
{
    index = lua_absindex(state, index);
    lua_pushnil(state);
    while (lua_next(state, index)) {
        lua_pop(state, 1);
        if (lua_type(state, -1) == LUA_TSTRING) {
            lua_pop(state, 1);
            return true;
        }
    }
    return false;
}

// [-0, +0] Stores the value in slot 3 as the field `key` (from slot 2) of the record in
// slot 1; as in a Lua table, nil removes the field, so that what it hid shows again. A wrapper
// is held for its fields while it has any. May raise out of memory.
static void storeField(LuaEnginePrivate *d, lua_State *state, UserDataRecord *record, const MemberKey &key)
{
    luaL_checkstack(state, 3, nullptr);
    const bool removing = lua_isnoneornil(state, 3);
    if (removing) {
        if (!record->hasFields)
            return;
        lua_getuservalue(state, 1);
        if (!lua_istable(state, -1)) {
            lua_pop(state, 1);
            return;
        }
        lua_pushnil(state);
    } else {
        pushUserValue(state, 1, record);
        lua_pushvalue(state, 3);
    }
    pushFieldKey(state, key, 2);
    lua_insert(state, -2);
    lua_rawset(state, -3);
    record->hasFields = !removing || hasStringKey(state, -1);
    lua_pop(state, 1);
    if (record->kind == QObjectKind)
        updateFieldHold(d, state, 1, record);
}

// Whether a dynamic property of `object` may hide a method under these options.
static bool mayHideMethods(const QObject *object, LuaEngine::QObjectWrapOptions options)
{
    return !options.testFlag(LuaEngine::HideInheritedProperties) && !object->dynamicPropertyNames().isEmpty();
}

// [-0, +(0|1)] Pushes the method object that the wrapper `record` in slot 1, of a class that moc
// wrote, gave last for the name in slot 2, if that was the last method read of any wrapper.
static bool pushLastMethodRead(LuaEnginePrivate *d, lua_State *state, const UserDataRecord *record,
                               const QObject *object, const QMetaObject *metaObject)
{
    const LuaEnginePrivate::MethodRead &last = d->m_lastMethodRead;
    if (last.wrapper != record || last.metaObject != metaObject
        || !lua_rawequal(state, 2, lua_upvalueindex(LastMethodNameUpvalue))
        || mayHideMethods(object, LuaEngine::QObjectWrapOptions(record->wrapOptions)))
        return false;
    lua_pushvalue(state, lua_upvalueindex(LastMethodUpvalue));
    // A script with the debug library can replace the upvalues.
    if (lua_touserdata(state, -1) == last.method)
        return true;
    lua_pop(state, 1);
    return false;
}

// [-0, +0] Remembers the method object on top of the stack as the last one read, through the
// wrapper `record` under the name in slot 2.
static void rememberMethodRead(LuaEnginePrivate *d, lua_State *state, const UserDataRecord *record,
                               const QMetaObject *metaObject)
{
    if (!d->m_limits.m_watchedSize || lua_type(state, -1) != LUA_TUSERDATA)
        return;
    lua_pushvalue(state, -1);
    lua_replace(state, lua_upvalueindex(LastMethodUpvalue));
    lua_pushvalue(state, 2);
    lua_replace(state, lua_upvalueindex(LastMethodNameUpvalue));
    d->m_lastMethodRead = { record, metaObject, lua_touserdata(state, -1) };
}

// [-0, +(0|1)] The usual read, without a key of its own: a property of the usual types or a method
// of a wrapper without script fields, under a name that the member cache knows. False, pushing
// nothing, for whatever the whole lookup has to answer. May raise out of memory.
static bool pushKnownMember(LuaEnginePrivate *d, const CallContext &call, UserDataRecord *record)
{
    lua_State *state = call.state();
    if (record->kind != QObjectKind || record->hasFields || lua_type(state, 2) != LUA_TSTRING)
        return false;
    QObject *object = guardedObject(record);
    if (!object)
        return false;
    const LuaEngine::QObjectWrapOptions options(record->wrapOptions);
    const QMetaObject *metaObject = object->metaObject();
    if (pushLastMethodRead(d, state, record, object, metaObject))
        return true;
    const MemberDescriptor *member = d->memberCache().find(metaObject, lua_tostring(state, 2), int(options));
    if (!member || !member->propertyKnown)
        return false;
    const PropertyInfo &property = member->property;
    if (property.index >= 0) {
        // A property that reads plainly is scriptable.
        if (!property.readsPlainly || property.index < firstOfferedProperty(metaObject, options))
            return false;
        // The arguments are read before the object's code runs.
        pushPlainProperty(state, object, property.index, property.type);
        return true;
    }
    if (member->methods.size() != 1 || mayHideMethods(object, options))
        return false;
    pushMethodObject(d, call, record, object, *member);
    rememberMethodRead(d, state, record, metaObject);
    return true;
}

int objectIndex(lua_State *state)
{
    LuaEnginePrivate *d = engineOf(state);
    ScriptError error;
    {
        ContextGuard guard(d, state);
        CallContext context(d, state);
        UserDataRecord *record = recordAt(d, state, 1);
        if (record && pushKnownMember(d, context, record))
            return 1;
        const MemberKey key = keyAt(context, 2);
        LuaValue result;
        bool pushed = false;
        if (record && pushField(state, record, key)) {
            pushed = true;
        } else if (record && record->kind == QObjectKind) {
            objectMemberLookup(d, context, record, key, &result, &pushed);
        } else if (record && record->kind == MethodKind && !candidatesOf(record).isEmpty()) {
            const QMetaMethod *method = singleMethodOf(candidatesOf(record));
            if (!method) {
                // Scripts see this refusal bare, without their position.
                lua_settop(state, 0);
                lua_pushstring(state, AmbiguousMessage);
                error = ScriptError::valueOnTop();
                pushed = true;
            } else {
                result = methodMemberLookup(context.get(), recordObject(record), method->methodIndex(), key);
            }
        }
        // What was pushed is on top, where Lua takes the result (or the error) from.
        if (!pushed) {
            lua_settop(state, 0);
            LuaValuePrivate::push(context.get(), result);
        }
    }
    if (error)
        return error.raise(state);
    return 1;
}

// [-0, +0] Slot 3 as a value for `property`: enumerations take numbers and key names, strings,
// characters, numbers and containers convert exactly (variantAt); anything else goes as its
// variant form, which Qt converts on writing, but a table, as for a parameter, only to QVariant:
// Qt's own conversions of a map (to QJsonValue, say) would copy every table that it shares. Never
// raises, but in a run that must stop (variantAt).
static bool convertForProperty(LuaContext *context, const QMetaProperty &property, const LuaValue &value,
                               QVariant *converted)
{
    lua_State *state = stateOf(context);
    // Without a variant form (nil, a function) it is written as Qt writes an invalid variant.
    if (lua_type(state, 3) != LUA_TTABLE) {
        *converted = value.toVariant();
        if (!converted->isValid())
            return true;
    }
    if (property.isEnumType()) {
        EnumType type;
        type.enumeration = property.enumerator();
        type.found = true;
        qint64 number = 0;
        if (!enumValueAt(state, 3, type, &number))
            return false;
        *converted = QVariant(int(number));
        return true;
    }
    const int type = property.userType();
    if (type == QMetaType::QString || type == QMetaType::QByteArray || type == QMetaType::QChar
        || isNumericType(type) || isContainerType(type))
        return variantAt(context, 3, type, converted);
    if (lua_type(state, 3) != LUA_TTABLE)
        return true;
    if (type != QMetaType::QVariant)
        return false;
    *converted = value.toVariant();
    // A table converts to a valid map unless it cannot cross whole.
    return converted->isValid();
}

// [-0, +0] Writes the number in slot 3, which the caller found to be one, to a property that
// takes numbers plainly (PropertyInfo::writesPlainly), as QMetaProperty::write would write the
// variant that converting the number gives; false, writing nothing, for other properties and for
// numbers that do not fit.
static bool writePlainNumber(lua_State *state, QObject *object, const PropertyInfo &info)
{
    PlainValue storage;
    if (!info.writesPlainly || !storePlainNumber(lua_tonumberx(state, 3, nullptr), info.type, &storage))
        return false;
    // moc's code reads the first slot; a class of its own may read the variant instead, so
    // that holds the value too.
    QVariant value = info.type == QMetaType::Double ? QVariant(storage.d) : QVariant(storage.i);
    int status = -1;
    int flags = 0;
    void *arguments[] = { &storage, &value, &status, &flags };
    QMetaObject::metacall(object, QMetaObject::WriteProperty, info.index, arguments);
    return true;
}

// [-0, +0] The usual write, without a key of its own: a number to a property of type int or
// double of a wrapper, under a name that the member cache knows. False, writing nothing, for
// whatever the whole write has to decide.
static bool writeKnownProperty(LuaEnginePrivate *d, lua_State *state, const UserDataRecord *record)
{
    if (record->kind != QObjectKind || lua_type(state, 2) != LUA_TSTRING || lua_type(state, 3) != LUA_TNUMBER)
        return false;
    QObject *object = recordObject(record);
    if (!object)
        return false;
    const QMetaObject *metaObject = object->metaObject();
    const MemberDescriptor *member = d->memberCache().find(metaObject, lua_tostring(state, 2), record->wrapOptions);
    if (!member || !member->propertyKnown || !member->asciiName)
        return false;
    // A property written plainly is scriptable.
    const PropertyInfo info = member->property;
    return info.index >= firstOfferedProperty(metaObject, LuaEngine::QObjectWrapOptions(record->wrapOptions))
        && writePlainNumber(state, object, info);
}

int objectNewIndex(lua_State *state)
{
    LuaEnginePrivate *d = engineOf(state);
    ContextGuard guard(d, state);
    CallContext context(d, state);
    UserDataRecord *record = recordAt(d, state, 1);
    if (record && writeKnownProperty(d, state, record))
        return 0;
    if (record) {
        lua_settop(state, 3);
        const MemberKey key = keyAt(context, 2);
        bool isProperty = false;
        // ASCII names read the same in UTF-8 and in the local 8-bit encoding.
        const bool ascii = isAscii(key);
        const LuaEngine::QObjectWrapOptions options(record->wrapOptions);
        PropertyInfo info;
        if (record->kind == QObjectKind && recordObject(record) && ascii && lua_type(state, 3) == LUA_TNUMBER) {
            MemberDescriptor scratch;
            const MemberDescriptor *member = describeMember(d, state, recordObject(record)->metaObject(), key,
                                                            options, &scratch);
            if (member->propertyKnown)
                info = member->property;
        }
        // Remembering the name may have collected, and a finaliser deleted the object.
        QObject *target = recordObject(record);
        if (target && info.index >= firstOfferedProperty(target->metaObject(), options)
            && writePlainNumber(state, target, info)) {
            isProperty = true;
        } else if (record->kind == QObjectKind && recordObject(record)) {
            // Read before the object: reading may collect, and a finaliser delete the object.
            const LuaValue value = valueFromStack(context.get(), 3);
            const QObject *object = recordObject(record);
            const QByteArray local = ascii ? QByteArray() : key.text().toLocal8Bit();
            const char *name = ascii ? key.name : local.constData();
            // Hidden properties, dynamic ones included, are written as they read: not at all.
            // The value becomes a field, so no script renames the object or changes what the
            // host set and hid.
            const bool dynamic = options.testFlag(LuaEngine::CreateDynamicProperties)
                && !options.testFlag(LuaEngine::HideInheritedProperties);
            const int index = object ? object->metaObject()->indexOfProperty(name) : -1;
            const bool declared = index >= 0;
            // A declared name is never a dynamic property: setProperty would write the declared
            // one, which a wrapper that does not offer it must leave alone.
            const QMetaProperty property = declared ? object->metaObject()->property(index) : QMetaProperty();
            isProperty = object && (declared ? offersProperty(object->metaObject(), options, property) : dynamic);
            if (isProperty) {
                QVariant converted;
                // A value that does not fit a declared property's type changes nothing. Qt may
                // give an enumeration's type as int, whose numbers are rounded: not for it.
                bool fits = !declared
                    || (!property.isEnumType() && plainNumberAs(state, 3, property.userType(), &converted))
                    || convertForProperty(context.get(), property, value, &converted);
                // Converting a table may collect as well: the object is read again after it.
                QObject *target = fits ? recordObject(record) : nullptr;
                if (!declared) {
                    converted = value.toVariant();
                    if (!converted.isValid() && lua_type(state, 3) == LUA_TTABLE)
                        target = nullptr;
                }
                // Qt refuses, writing nothing, what it cannot convert to the property's type. A
                // read-only property stays as quiet as ever.
                if (target && declared && !property.write(target, converted) && property.isWritable())
                    fits = false;
                if (!fits) {
                    QMessageLogger().warning("Value does not fit property '%s' of type '%s'; the property is "
                                             "unchanged.", property.name(), property.typeName());
                }
                if (target && !declared)
                    target->setProperty(name, converted);
            }
        }
        // A write to an object that is gone never reaches it; the fields keep the value.
        if (!isProperty)
            storeField(d, state, record, key);
    }
    lua_settop(state, 0);
    return 0;
}

} // namespace MirtalunePrivate
