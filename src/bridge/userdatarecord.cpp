#include "userdatarecord_p.h"
#include "../engine/luacontext_p.h"
#include "../engine/luaengine_p.h"
#include "../engine/protectedrun_p.h"
#include "../engine/stackguard_p.h"
#include "../value/luavalue_p.h"

#include <cstring>
#include <memory>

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

UserDataRecord *recordAt(LuaEnginePrivate *d, lua_State *state, int index)
{
    if (lua_type(state, index) != LUA_TUSERDATA || lua_rawlen(state, index) != sizeof(UserDataRecord))
        return nullptr;
    index = lua_absindex(state, index);
    if (!lua_checkstack(state, 1) || !lua_getmetatable(state, index))
        return nullptr;
    const void *metatable = lua_topointer(state, -1);
    lua_pop(state, 1);
    const bool ours = metatable == d->m_metatablePointer || metatable == d->m_variantMetatablePointer;
    return ours ? static_cast<UserDataRecord *>(lua_touserdata(state, index)) : nullptr;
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
        std::unique_ptr<QPointer<QObject>> guarded(new QPointer<QObject>(object));
        UserDataRecord *record = newRecord(d, context, QObjectKind);
        record->object = guarded.release();
        record->options = new QObjectWrapOptions(options);
        record->ownership = ownership;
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
