#include "userdatarecord_p.h"
#include "../engine/luacontext_p.h"
#include "../engine/luaengine_p.h"
#include "../engine/protectedrun_p.h"
#include "../engine/stackguard_p.h"
#include "../value/luavalue_p.h"

#include <cstring>
#include <new>

UserDataRecord *newRecord(LuaEnginePrivate *d, LuaContext *context, RecordKind kind)
{
    lua_State *state = stateOf(context);
    luaL_checkstack(state, 2, nullptr);
    auto *record = static_cast<UserDataRecord *>(lua_newuserdata(state, sizeof(UserDataRecord)));
    std::memset(static_cast<void *>(record), 0, sizeof(UserDataRecord));
    record->kind = kind;
    if (kind == VariantKind)
        d->pushVariantMetatable(context);
    else
        d->pushMetatable(context);
    lua_setmetatable(state, -2);
    return record;
}

// The block that Lua allocated for the record at `data`, once the salvage probe measured it.
static const char *blockOf(const LuaEnginePrivate *d, const void *data)
{
    return static_cast<const char *>(data) - (d->m_recordBlockSize - sizeof(UserDataRecord));
}

// The metatable of a record-sized full userdata, read from the header that the probe located:
// every full userdata has the same header, and each crossing asks this several times.
static const void *blockMetatable(const LuaEnginePrivate *d, const void *data)
{
    const char *block = blockOf(d, data);
    const void *metatable;
    std::memcpy(&metatable, block + d->m_recordMetatableOffset, sizeof(metatable));
    return metatable;
}

UserDataRecord *recordAt(LuaEnginePrivate *d, lua_State *state, int index)
{
    if (lua_type(state, index) != LUA_TUSERDATA || lua_rawlen(state, index) != sizeof(UserDataRecord))
        return nullptr;
    if (d->m_recordBlockSize) {
        void *data = lua_touserdata(state, index);
        const void *metatable = blockMetatable(d, data);
        const bool ours = metatable == d->m_metatablePointer || metatable == d->m_variantMetatablePointer;
        return ours ? static_cast<UserDataRecord *>(data) : nullptr;
    }
    index = lua_absindex(state, index);
    if (!lua_checkstack(state, 1) || !lua_getmetatable(state, index))
        return nullptr;
    const void *metatable = lua_topointer(state, -1);
    lua_pop(state, 1);
    const bool ours = metatable == d->m_metatablePointer || metatable == d->m_variantMetatablePointer;
    return ours ? static_cast<UserDataRecord *>(lua_touserdata(state, index)) : nullptr;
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

LuaValue LuaEngine::newQObject(QObject *object, ValueOwnership ownership, QObjectWrapOptions options)
{
    LuaValue result;
    runProtected(d->currentState(), [&](lua_State *) {
        LuaContext *context = d->currentContext();
        // Guarded before Lua allocates, which may finalise an engine-owned wrapper of it.
        const QPointer<QObject> guarded(object);
        UserDataRecord *record = newRecord(d, context, QObjectKind);
        setRecordObject(record, guarded);
        record->wrapOptions = qint32(options);
        record->ownership = qint16(ownership);
        result = valueFromStack(context, -1);
    });
    return result;
}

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

// Every collectable Lua object starts with the link to the next one, its type tag and its
// collector marks; among these, one says the object waits in the finalisation list and one
// that the collector has picked it for finalisation.
static const size_t UserdataTagOffset = sizeof(void *);
static const size_t UserdataMarksOffset = UserdataTagOffset + 1;
static const uchar BeingFinalisedBit = 1 << 3;
static const uchar QueuedForFinalisationBit = 1 << 4;

static bool hasHeapParts(const UserDataRecord *record)
{
    if (record->methods || record->fields || record->data)
        return true;
    // A guard whose object is gone still holds Qt's tracking data. Every freed block of a
    // record's size comes here: the guard's bytes are tested as two words.
    static_assert(sizeof(record->objectGuard) == 2 * sizeof(quint64), "a QPointer is two words");
    quint64 words[2];
    std::memcpy(words, record->objectGuard, sizeof(words));
    return guardsObject(record) && (words[0] | words[1]) != 0;
}

static void salvageRecord(void *context, void *block, size_t size)
{
    auto *d = static_cast<LuaEnginePrivate *>(context);
    if (size != d->m_recordBlockSize)
        return;
    const char *bytes = static_cast<const char *>(block);
    // Other objects of this size (a Lua closure with seven upvalues, say) may hold any pointer
    // at that offset; only a userdata carries the userdata type tag.
    if (uchar(bytes[UserdataTagOffset]) != LUA_TUSERDATA)
        return;
    const void *metatable;
    std::memcpy(&metatable, bytes + d->m_recordMetatableOffset, sizeof(metatable));
    if (metatable != d->m_metatablePointer && metatable != d->m_variantMetatablePointer)
        return;
    UserDataRecord record;
    std::memcpy(static_cast<void *>(&record), bytes + d->m_recordBlockSize - sizeof(UserDataRecord),
                sizeof(UserDataRecord));
    if (record.kind < QObjectKind || record.kind > VariantKind)
        return;
    // A record whose finaliser ran has nothing left; releasing waits for a safe point, since
    // an owned object's destructor may run anything and Lua is inside its collector here.
    if (!hasHeapParts(&record) && !(record.kind == VariantKind && record.variant))
        return;
    // Called from inside Lua's allocator, where no exception may pass: without memory to keep
    // the record, its parts are lost as they were before.
    try {
        d->m_salvagedRecords.append(record);
    } catch (const std::bad_alloc &) {
    }
}

void prepareRecordSalvage(LuaEnginePrivate *d, lua_State *state)
{
    ScriptLimits &limits = d->m_limits;
    limits.m_lastBlock = nullptr;
    void *data = lua_newuserdata(state, sizeof(UserDataRecord));
    std::memset(data, 0, sizeof(UserDataRecord));
    const char *block = static_cast<const char *>(limits.m_lastBlock);
    const size_t blockSize = limits.m_lastBlockSize;
    d->pushVariantMetatable();
    lua_setmetatable(state, -2);
    lua_pop(state, 1);
    // A userdata given a metatable with __gc is queued for finalisation, but not yet marked as
    // being finalised.
    if (!block || blockSize < sizeof(UserDataRecord) + UserdataMarksOffset + 1
        || static_cast<const char *>(data) != block + (blockSize - sizeof(UserDataRecord))
        || uchar(block[UserdataTagOffset]) != LUA_TUSERDATA
        || !(uchar(block[UserdataMarksOffset]) & QueuedForFinalisationBit)
        || (uchar(block[UserdataMarksOffset]) & BeingFinalisedBit))
        return;
    // The header lies before the data; find the word that holds the metatable.
    for (size_t offset = 0; offset + sizeof(void *) <= blockSize - sizeof(UserDataRecord);
         offset += sizeof(void *)) {
        const void *word;
        std::memcpy(&word, block + offset, sizeof(word));
        if (word == d->m_variantMetatablePointer) {
            d->m_recordBlockSize = blockSize;
            d->m_recordMetatableOffset = offset;
            limits.m_freeing = salvageRecord;
            limits.m_freeingContext = d;
            return;
        }
    }
}

void releaseSalvagedRecords(LuaEnginePrivate *d)
{
    while (!d->m_salvagedRecords.isEmpty()) {
        QVector<UserDataRecord> records;
        records.swap(d->m_salvagedRecords);
        for (UserDataRecord &record : records)
            releaseRecord(&record);
    }
}

bool isFinalisedByCollector(LuaEnginePrivate *d, lua_State *state, int index)
{
    if (!d->m_recordBlockSize)
        return true;
    const char *block = blockOf(d, lua_touserdata(state, index));
    return uchar(block[UserdataMarksOffset]) & BeingFinalisedBit;
}
