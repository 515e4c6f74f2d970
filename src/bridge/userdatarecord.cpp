#include "userdatarecord_p.h"
#include "objectmetatable_p.h"
#include "objectwrappers_p.h"
#include "../engine/contextguard_p.h"
#include "../engine/luacontext_p.h"
#include "../engine/luaengine_p.h"
#include "../engine/protectedrun_p.h"
#include "../engine/stackguard_p.h"
#include "../value/luavalue_p.h"

#include <algorithm>
#include <cstring>
#include <new>

using namespace MirtalunePrivate;

namespace MirtalunePrivate {

// Lua tells its allocator the kind of each object it makes, so the block that lua_newuserdata
// took is known: noted when the record lies inside it, at the offset where every record of its
// size lies, that block is recognised when Lua frees it, whether or not the record's finaliser
// ran. The first record of a size tells the block size and offset to watch.
static bool noteBlock(LuaEnginePrivate *d, const void *record, size_t recordSize, size_t *watchedSize,
                      size_t *recordOffset, const void **known)
{
    const ScriptLimits &limits = d->m_limits;
    const quintptr block = quintptr(limits.m_lastUserdata);
    const quintptr payload = quintptr(record);
    if (!block || payload < block || payload + recordSize > block + limits.m_lastUserdataSize)
        return false;
    const size_t offset = size_t(payload - block);
    if (!*watchedSize) {
        *watchedSize = limits.m_lastUserdataSize;
        *recordOffset = offset;
    } else if (*watchedSize != limits.m_lastUserdataSize || *recordOffset != offset) {
        return false;
    }
    // Lua frees the block through the allocator, which then forgets it here.
    *known = record;
    return true;
}

static void noteRecordBlock(LuaEnginePrivate *d, const UserDataRecord *record)
{
    if (!noteBlock(d, record, sizeof(UserDataRecord), &d->m_limits.m_watchedSize, &d->m_recordOffset,
                   &d->m_knownRecords[knownRecordSlot(record)]))
        return;
    // Without memory to note it, the record is only released by its finaliser.
    try {
        d->m_recordBlocks.insert(d->m_limits.m_lastUserdata);
    } catch (const std::bad_alloc &) {
    }
}

UserDataRecord *newRecord(LuaEnginePrivate *d, LuaContext *context, RecordKind kind)
{
    lua_State *state = stateOf(context);
    luaL_checkstack(state, 4, nullptr);
    d->m_limits.m_lastUserdata = nullptr;
    auto *record = static_cast<UserDataRecord *>(lua_newuserdata(state, sizeof(UserDataRecord)));
    std::memset(static_cast<void *>(record), 0, sizeof(UserDataRecord));
    record->kind = kind;
    noteRecordBlock(d, record);
    if (kind == VariantKind) {
        d->pushVariantMetatable(context);
        // Most engines never make a variant: the metatable gets its __tostring with the first.
        if (!d->m_variantShowsText) {
            lua_pushcfunction(state, variantToString);
            lua_setfield(state, -2, "__tostring");
            d->m_variantShowsText = true;
        }
    } else {
        d->pushMetatable(context);
    }
    lua_setmetatable(state, -2);
    return record;
}

UserDataRecord *recogniseRecordAt(LuaEnginePrivate *d, lua_State *state, int index)
{
    if (lua_type(state, index) != LUA_TUSERDATA)
        return nullptr;
    void *data = lua_touserdata(state, index);
    const void *&known = d->m_knownRecords[knownRecordSlot(data)];
    const size_t size = lua_rawlen(state, index);
    if ((size != sizeof(UserDataRecord) && size != sizeof(MethodRecord)) || !lua_checkstack(state, 1)
        || !lua_getmetatable(state, index))
        return nullptr;
    const void *metatable = lua_topointer(state, -1);
    lua_pop(state, 1);
    if (size == sizeof(MethodRecord)) {
        if (metatable != d->m_methodMetatablePointer)
            return nullptr;
        if (d->m_limits.m_watchedMethodSize)
            d->m_lastMethodRecord = data;
        return static_cast<UserDataRecord *>(data);
    }
    if (metatable != d->m_metatablePointer && metatable != d->m_variantMetatablePointer)
        return nullptr;
    // Only blocks whose freeing the allocator reports may be remembered.
    if (d->m_limits.m_watchedSize)
        known = data;
    return static_cast<UserDataRecord *>(data);
}

UserDataRecord *newPlainMethodRecord(LuaEnginePrivate *d, lua_State *state, QObject *object,
                                     QMetaMethod method, PlainSignature signature, quint16 wrapOptions)
{
    // Guarded before Lua allocates: a collection there may delete the object.
    const quint64 serial = d->m_objectGuards.serialOf(object);
    d->m_limits.m_lastUserdata = nullptr;
    auto *record = static_cast<MethodRecord *>(lua_newuserdata(state, sizeof(MethodRecord)));
    // Every field is set, none twice: the record owns nothing, and zero guard bytes are a null
    // QPointer.
    UserDataRecord &base = record->base;
    base.kind = MethodKind;
    base.hasFields = false;
    base.wrapOptions = wrapOptions;
    std::memset(base.objectGuard, 0, sizeof(base.objectGuard));
    base.methods = nullptr;
    base.hasUserValue = false;
    base.hasDataInUserValue = false;
    base.isPlainMethod = true;
    base.isHeld = false;
    new (&record->method) QMetaMethod(method);
    new (&record->signature) PlainSignature(signature);
    record->guards = &d->m_objectGuards;
    record->object = object;
    record->serial = serial;
    lua_pushvalue(state, lua_upvalueindex(MethodMetatableUpvalue));
    // A script with the debug library can replace the upvalue: only the engine's own table is
    // taken from there.
    if (lua_topointer(state, -1) != d->m_methodMetatablePointer) {
        lua_pop(state, 1);
        lua_rawgeti(state, LUA_REGISTRYINDEX, MethodMetatableRegistryIndex);
    }
    lua_setmetatable(state, -2);
    // Its block has a size of its own, watched apart: nothing is salvaged of it, but every call
    // of it asks for its record at once.
    noteBlock(d, record, sizeof(MethodRecord), &d->m_limits.m_watchedMethodSize, &d->m_methodRecordOffset,
              &d->m_lastMethodRecord);
    return &record->base;
}

QObject *plainMethodObject(const MethodRecord *record)
{
    return record->guards->object(record->object, record->serial);
}

void pushUserValue(lua_State *state, int index, UserDataRecord *record)
{
    index = lua_absindex(state, index);
    lua_getuservalue(state, index);
    if (lua_istable(state, -1))
        return;
    lua_pop(state, 1);
    lua_createtable(state, 0, 1);
    lua_pushvalue(state, -1);
    lua_setuservalue(state, index);
    record->hasUserValue = true;
}

LuaValue functionData(LuaContext *context, int index, const UserDataRecord *record)
{
    if (record->data)
        return *record->data;
    if (!record->hasDataInUserValue)
        return LuaValue();
    lua_State *state = stateOf(context);
    luaL_checkstack(state, 2, nullptr);
    lua_getuservalue(state, index);
    // Only the debug library can take the table away.
    if (!lua_istable(state, -1)) {
        lua_pop(state, 1);
        return LuaValue();
    }
    lua_rawgeti(state, -1, DataKey);
    LuaValue data = valueFromStack(context, -1);
    lua_pop(state, 2);
    return data;
}

LuaValue recordData(const LuaValuePrivate *value)
{
    LuaEnginePrivate *engine = value->m_kind == LuaValuePrivate::Referenced ? value->liveEngine() : nullptr;
    if (!engine)
        return LuaValue();
    LuaContext *context = engine->currentContext();
    LuaValue result;
    runProtected(stateOf(context), [&](lua_State *state) {
        value->push(context);
        const UserDataRecord *record = recordAt(engine, state, -1);
        if (record && record->kind == FunctionKind)
            result = functionData(context, -1, record);
    });
    return result;
}

void setRecordObject(UserDataRecord *record, const QPointer<QObject> &object)
{
    new (record->objectGuard) QPointer<QObject>(object);
}

QPointer<QObject> takeRecordObject(UserDataRecord *record)
{
    QPointer<QObject> taken;
    if (guardsObject(record))
        taken.swap(*reinterpret_cast<QPointer<QObject> *>(record->objectGuard));
    return taken;
}

bool isLive(const UserDataRecord *record)
{
    switch (record->kind) {
    case QObjectKind:
    case MethodKind:
        return recordObject(record) != nullptr;
    case FunctionKind:
        return record->function != nullptr;
    case VariantKind:
        return record->variant != nullptr;
    default:
        return false;
    }
}

} // namespace MirtalunePrivate

UserDataRecord *LuaValuePrivate::userData(LuaContext *context) const
{
    if (m_kind != Referenced)
        return nullptr;
    LuaEnginePrivate *engine = liveEngine();
    if (!engine)
        return nullptr;
    if (!context)
        context = engine->currentContext();
    lua_State *state = stateOf(context);
    if (!lua_checkstack(state, 1))
        return nullptr;
    push(context);
    UserDataRecord *record = recordAt(engine, state, -1);
    lua_pop(state, 1);
    return record;
}

// [-0, +0] on the current stack, as every public call: what runProtected pushes, it pops.
LuaValue LuaEngine::newQObject(QObject *object, ValueOwnership ownership, QObjectWrapOptions options)
{
    LuaValue result;
    // Guarded before Lua allocates, which may finalise an engine-owned wrapper that deletes the
    // object, and outside the body: when a script finaliser raises there, the body runs again.
    const QPointer<QObject> guarded(object);
    // The ownership is the object's, whichever of its wrappers it comes with.
    const bool ownershipChanged = object && d->setOwnership(object, ownership);
    runProtected(d->currentState(), [&](lua_State *state) {
        LuaContext *context = d->currentContext();
        pushWrapper(d, context, guarded, quint16(options));
        result = valueFromStack(context, -1);
        if (ownershipChanged && guarded)
            updateFieldHolds(d, state, guarded);
    });
    // An object handed over to the engine that it could not wrap (no memory left, or no state
    // any more) would belong to no one, unless it has wrappers already. Deleting it at once
    // could pull it from under a caller that is running one of its methods.
    if (!result.isValid() && guarded
        && (ownership == EngineOwnership || (ownership == ParentOrEngineOwnership && !guarded->parent()))
        && !hasOtherWrapper(d, d->currentState(), guarded, nullptr))
        guarded->deleteLater();
    return result;
}

// [-0, +0] on the current stack.
LuaValue LuaEngine::newVariant(const QVariant &value)
{
    LuaValue result;
    runProtected(d->currentState(), [&](lua_State *) {
        LuaContext *context = d->currentContext();
        UserDataRecord *record = newRecord(d, context, VariantKind);
        record->variant = new QVariant(value);
        result = valueFromStack(context, -1);
    });
    return result;
}

namespace MirtalunePrivate {

// Whether releasing the wrapper `record` deletes its object: the object is the engine's (without
// a parent, for ParentOrEngineOwnership), and this is the last of its wrappers.
static bool releaseDeletes(LuaEnginePrivate *d, lua_State *state, const UserDataRecord *record)
{
    const QObject *object = record->kind == QObjectKind ? recordObject(record) : nullptr;
    if (!object)
        return false;
    const LuaEngine::ValueOwnership ownership = d->ownershipOf(object);
    const bool owned = ownership == LuaEngine::EngineOwnership
        || (ownership == LuaEngine::ParentOrEngineOwnership && !object->parent());
    return owned && !hasOtherWrapper(d, state, object, record);
}

// Takes the record's heap parts out of the block first, so that nothing reached while they are
// destroyed (an owned object's destructor may run anything) can see them half-released.
void releaseRecord(LuaEnginePrivate *d, lua_State *state, UserDataRecord *record, bool deleteLater)
{
    switch (record->kind) {
    case FunctionKind: {
        LuaValue *data = record->data;
        record->data = nullptr;
        delete data;
        break;
    }
    case QObjectKind: {
        const bool owned = releaseDeletes(d, state, record);
        QObject *target = takeRecordObject(record).data();
        if (owned && deleteLater)
            target->deleteLater();
        else if (owned)
            delete target;
        break;
    }
    case MethodKind: {
        MethodList *methods = record->methods;
        record->methods = nullptr;
        takeRecordObject(record);
        delete methods;
        break;
    }
    case VariantKind: {
        QVariant *variant = record->variant;
        record->variant = nullptr;
        delete variant;
        break;
    }
    default:
        break;
    }
}

static bool hasHeapParts(const UserDataRecord *record)
{
    switch (record->kind) {
    case FunctionKind:
        return record->data != nullptr;
    case VariantKind:
        return record->variant != nullptr;
    case MethodKind:
        if (record->methods)
            return true;
        break;
    default:
        break;
    }
    // A guard whose object is gone still holds Qt's tracking data. Every freed record that
    // the finaliser released comes here: a released guard's bytes are all zero.
    const char *guard = record->objectGuard;
    return guardsObject(record)
        && std::any_of(guard, guard + sizeof(record->objectGuard), [](char byte) { return byte != 0; });
}

// Keeps the record's parts for the end of the outermost run; false without memory for that.
// Called from inside Lua's allocator too, where no exception may pass.
static bool keepForRunEnd(LuaEnginePrivate *d, const UserDataRecord &record)
{
    try {
        d->m_salvagedRecords.append(record);
    } catch (const std::bad_alloc &) {
        return false;
    }
    d->m_limits.m_pendingAtRunEnd = true;
    return true;
}

// The record at `offset` in a block that Lua frees, no longer recognised.
static const char *forgetRecordIn(LuaEnginePrivate *d, void *block, size_t offset)
{
    const char *payload = static_cast<const char *>(block) + offset;
    const void *&known = d->m_knownRecords[knownRecordSlot(payload)];
    if (known == payload)
        known = nullptr;
    if (d->m_lastMethodRead.wrapper == payload)
        d->m_lastMethodRead.wrapper = nullptr;
    return payload;
}

static void salvageRecord(void *context, void *block)
{
    auto *d = static_cast<LuaEnginePrivate *>(context);
    const char *payload = forgetRecordIn(d, block, d->m_recordOffset);
    if (!d->m_recordBlocks.remove(block))
        return;
    UserDataRecord record;
    std::memcpy(static_cast<void *>(&record), payload, sizeof(UserDataRecord));
    // A record whose finaliser ran has nothing left. Releasing waits for a safe point, since
    // an owned object's destructor may run anything and Lua is inside its collector here;
    // without memory to keep the record, its parts are lost.
    if (hasHeapParts(&record))
        keepForRunEnd(d, record);
}

// A top-level run may end under a method call that a host operation reached without a run of
// its own: the object of that call may be among those waiting.
static void releaseAtRunEnd(void *context)
{
    auto *d = static_cast<LuaEnginePrivate *>(context);
    if (d->m_inUse.isEmpty())
        releaseSalvagedRecords(d);
}

static void forgetMethodRecord(void *context, void *block)
{
    auto *d = static_cast<LuaEnginePrivate *>(context);
    if (static_cast<const char *>(block) + d->m_methodRecordOffset == d->m_lastMethodRecord)
        d->m_lastMethodRecord = nullptr;
}

void prepareRecordSalvage(LuaEnginePrivate *d)
{
    ScriptLimits &limits = d->m_limits;
    limits.m_freeing = salvageRecord;
    limits.m_methodFreeing = forgetMethodRecord;
    limits.m_runEnded = releaseAtRunEnd;
    limits.m_callbackContext = d;
}

void releaseSalvagedRecords(LuaEnginePrivate *d)
{
    d->m_limits.m_pendingAtRunEnd = false;
    while (!d->m_salvagedRecords.isEmpty()) {
        QVector<UserDataRecord> records;
        records.swap(d->m_salvagedRecords);
        for (UserDataRecord &record : records)
            releaseRecord(d, d->currentState(), &record, d->m_inHostEmission);
    }
}

static bool isInUse(const LuaEnginePrivate *d, const void *entry)
{
    return std::find(d->m_inUse.cbegin(), d->m_inUse.cend(), entry) != d->m_inUse.cend();
}

// Whether deleting `object` would delete something in use: the object itself or, since Qt
// deletes children with their parent, any of its descendants. Only the live object's own tree
// is walked; the entries in use are compared, never followed.
static bool holdsWhatIsInUse(const LuaEnginePrivate *d, const QObject *object)
{
    if (isInUse(d, object))
        return true;
    for (const QObject *child : object->children()) {
        if (holdsWhatIsInUse(d, child))
            return true;
    }
    return false;
}

void releaseFinalisedRecord(LuaEnginePrivate *d, lua_State *state, UserDataRecord *record)
{
    // The collector never finalises a record that a call holds on its stack.
    if (isInUse(d, record))
        return;
    const bool owns = releaseDeletes(d, state, record);
    const bool held = owns
        && (d->m_deletionHolds > 0 || (!d->m_inUse.isEmpty() && holdsWhatIsInUse(d, recordObject(record))));
    const bool deleteLater = held && d->m_inHostEmission;
    if (held && !deleteLater) {
        UserDataRecord owned;
        std::memset(static_cast<void *>(&owned), 0, sizeof(owned));
        owned.kind = QObjectKind;
        setRecordObject(&owned, takeRecordObject(record));
        if (!keepForRunEnd(d, owned))
            std::memcpy(record->objectGuard, owned.objectGuard, sizeof(owned.objectGuard));
    }
    // Releasing a value or deleting an object runs host code, which must see the calling
    // thread as the current state.
    if ((record->kind == FunctionKind && record->data) || (owns && recordObject(record))) {
        ContextGuard guard(d, state);
        releaseRecord(d, state, record, deleteLater);
    } else {
        releaseRecord(d, state, record, deleteLater);
    }
}

} // namespace MirtalunePrivate
