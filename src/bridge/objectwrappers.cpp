#include "objectwrappers_p.h"
#include "userdatarecord_p.h"
#include "../engine/luacontext_p.h"
#include "../engine/luaengine_p.h"
#include "../engine/protectedrun_p.h"

namespace MirtalunePrivate {

// Registry keys of ours, as light userdata: the table of the wrapper tables by options, the
// table whose keys are the wrappers held for their fields, the weak table that knows whether a
// sweep of that hold is due, and the metatable that makes the sweep.
static char WrappersKey;
static char HeldKey;
static char SweepKey;
static char SweepMetatableKey;

// [-0, +1] Pushes a new table whose values are weak. May raise out of memory.
static void pushWeakTable(lua_State *state)
{
    lua_createtable(state, 0, 1);
    lua_createtable(state, 0, 1);
    lua_pushliteral(state, "v");
    lua_setfield(state, -2, "__mode");
    lua_setmetatable(state, -2);
}

// [-0, +1] Pushes the registry table under `key`, made (weak-valued if `weak`) when `create` is
// set; pushes nil, returning false, when there is none. May raise out of memory when it creates.
static bool pushOwnTable(lua_State *state, void *key, bool create, bool weak = false)
{
    lua_rawgetp(state, LUA_REGISTRYINDEX, key);
    // Only a script with the debug library can put anything else there.
    if (lua_istable(state, -1))
        return true;
    if (!create)
        return false;
    lua_pop(state, 1);
    if (weak)
        pushWeakTable(state);
    else
        lua_createtable(state, 0, 1);
    lua_pushvalue(state, -1);
    lua_rawsetp(state, LUA_REGISTRYINDEX, key);
    return true;
}

// [-0, +1] Pushes the weak table of the wrappers under `options`, made with the first of them.
// May raise out of memory.
static void pushWrapperTable(lua_State *state, quint16 options)
{
    pushOwnTable(state, &WrappersKey, true);
    lua_rawgeti(state, -1, options);
    if (!lua_istable(state, -1)) {
        lua_pop(state, 1);
        pushWeakTable(state);
        lua_pushvalue(state, -1);
        lua_rawseti(state, -3, options);
    }
    lua_remove(state, -2);
}

// [-0, +0] The wrapper at `index` if it is a live wrapper of `object` under `options`, or null.
static UserDataRecord *wrapperAt(LuaEnginePrivate *d, lua_State *state, int index, const QObject *object,
                                 quint16 options)
{
    UserDataRecord *record = recordAt(d, state, index);
    return record && record->kind == QObjectKind && record->wrapOptions == options && recordObject(record) == object
        ? record : nullptr;
}

void pushWrapper(LuaEnginePrivate *d, LuaContext *context, const QPointer<QObject> &object, quint16 options)
{
    lua_State *state = stateOf(context);
    if (!object) {
        newRecord(d, context, QObjectKind)->wrapOptions = options;
        return;
    }
    luaL_checkstack(state, 3, nullptr);
    pushWrapperTable(state, options);
    lua_rawgetp(state, -1, object.data());
    if (wrapperAt(d, state, -1, object.data(), options)) {
        lua_remove(state, -2);
        return;
    }
    lua_pop(state, 2);
    // Allocating may collect: a finaliser may delete the object, whose guard then reads null,
    // or wrap it itself, whose wrapper is then the one, and host code that it runs may compact
    // the tables.
    UserDataRecord *record = newRecord(d, context, QObjectKind);
    setRecordObject(record, object);
    record->wrapOptions = options;
    QObject *live = recordObject(record);
    if (!live)
        return;
    pushWrapperTable(state, options);
    lua_rawgetp(state, -1, live);
    if (wrapperAt(d, state, -1, live, options)) {
        lua_replace(state, -3);
    } else {
        lua_pop(state, 1);
        lua_pushvalue(state, -2);
        lua_rawsetp(state, -2, live);
    }
    lua_pop(state, 1);
}

bool hasOtherWrapper(LuaEnginePrivate *d, lua_State *state, const QObject *object, const UserDataRecord *record)
{
    if (!state)
        return false;
    if (!lua_checkstack(state, 4))
        return true;
    const int top = lua_gettop(state);
    bool found = false;
    if (pushOwnTable(state, &WrappersKey, false)) {
        lua_pushnil(state);
        while (!found && lua_next(state, top + 1)) {
            if (lua_istable(state, -1)) {
                lua_rawgetp(state, -1, object);
                const UserDataRecord *other = recordAt(d, state, -1);
                found = other && other != record && other->kind == QObjectKind && recordObject(other) == object;
                lua_pop(state, 1);
            }
            lua_pop(state, 1);
        }
    }
    lua_settop(state, top);
    return found;
}

// [-0, +1] Pushes a copy of the table at `index` with its live entries only, and its metatable.
// May raise out of memory.
static void pushCompactCopy(lua_State *state, int index)
{
    index = lua_absindex(state, index);
    int count = 0;
    lua_pushnil(state);
    while (lua_next(state, index)) {
        lua_pop(state, 1);
        ++count;
    }
    lua_createtable(state, 0, count);
    if (lua_getmetatable(state, index))
        lua_setmetatable(state, -2);
    lua_pushnil(state);
    while (lua_next(state, index)) {
        lua_pushvalue(state, -2);
        lua_insert(state, -2);
        lua_rawset(state, -4);
    }
}

void compactWrapperTables(lua_State *state)
{
    luaL_checkstack(state, 6, nullptr);
    const int top = lua_gettop(state);
    if (pushOwnTable(state, &WrappersKey, false)) {
        lua_pushnil(state);
        while (lua_next(state, top + 1)) {
            if (lua_istable(state, -1)) {
                lua_pushvalue(state, -2);
                pushCompactCopy(state, -2);
                lua_rawset(state, top + 1);
            }
            lua_pop(state, 1);
        }
    }
    lua_settop(state, top);
    if (pushOwnTable(state, &HeldKey, false)) {
        pushCompactCopy(state, -1);
        lua_rawsetp(state, LUA_REGISTRYINDEX, &HeldKey);
    }
    lua_settop(state, top);
}

// Whether the object keeps the fields of its wrappers: whether collecting them leaves it alone.
// An object of ParentOrEngineOwnership does while it has a parent; each sweep asks again, so one
// that loses its parent is collectable again, and deleted with its wrapper.
static bool keepsFields(const LuaEnginePrivate *d, const QObject *object)
{
    if (!object)
        return false;
    switch (d->ownershipOf(object)) {
    case LuaEngine::EngineOwnership:
        return false;
    case LuaEngine::ParentOrEngineOwnership:
        return object->parent() != nullptr;
    default:
        return true;
    }
}

static int sweepHeldWrappers(lua_State *state);

// [-0, +0] Makes sure that the next collection cycle sweeps the hold: a finaliser-only userdata,
// known through a weak table as long as it lives, runs the sweep when it is collected. May raise
// out of memory.
static void armSweep(lua_State *state)
{
    luaL_checkstack(state, 4, nullptr);
    pushOwnTable(state, &SweepKey, true, true);
    lua_rawgeti(state, -1, 1);
    const bool armed = !lua_isnil(state, -1);
    lua_pop(state, 1);
    if (!armed) {
        lua_newuserdata(state, 0);
        if (!pushOwnTable(state, &SweepMetatableKey, false)) {
            lua_pop(state, 1);
            pushOwnTable(state, &SweepMetatableKey, true);
            lua_pushcfunction(state, sweepHeldWrappers);
            lua_setfield(state, -2, "__gc");
        }
        lua_setmetatable(state, -2);
        lua_rawseti(state, -2, 1);
    }
    lua_pop(state, 1);
}

// [-0, +0] Holds the wrapper at `index` or lets it go. May raise out of memory when it holds.
static void setHeld(lua_State *state, int index, UserDataRecord *record, bool held)
{
    if (record->isHeld == held)
        return;
    index = lua_absindex(state, index);
    luaL_checkstack(state, 3, nullptr);
    if (pushOwnTable(state, &HeldKey, held)) {
        lua_pushvalue(state, index);
        if (held)
            lua_pushboolean(state, true);
        else
            lua_pushnil(state);
        lua_rawset(state, -3);
    }
    lua_pop(state, 1);
    record->isHeld = held;
    if (held)
        armSweep(state);
}

void updateFieldHold(LuaEnginePrivate *d, lua_State *state, int index, UserDataRecord *record)
{
    Q_ASSERT(record->kind == QObjectKind);
    if (record->hasFields)
        d->m_wrapperFieldsStored = true;
    setHeld(state, index, record, record->hasFields && keepsFields(d, recordObject(record)));
}

void updateFieldHolds(LuaEnginePrivate *d, lua_State *state, const QObject *object)
{
    if (!d->m_wrapperFieldsStored)
        return;
    luaL_checkstack(state, 4, nullptr);
    const int top = lua_gettop(state);
    if (pushOwnTable(state, &WrappersKey, false)) {
        lua_pushnil(state);
        while (lua_next(state, top + 1)) {
            if (lua_istable(state, -1)) {
                lua_rawgetp(state, -1, object);
                UserDataRecord *record = recordAt(d, state, -1);
                if (record && record->kind == QObjectKind && recordObject(record) == object)
                    updateFieldHold(d, state, -1, record);
                lua_pop(state, 1);
            }
            lua_pop(state, 1);
        }
    }
    lua_settop(state, top);
}

// [-1, +0] __gc of the sweep's userdata: lets go of the held wrappers whose objects died (or
// whose ownership no longer keeps their fields), and arms the next sweep while any is left.
// Lets go without allocating: the keys are there already.
static int sweepHeldWrappers(lua_State *state)
{
    LuaEnginePrivate *d = engineOf(state);
    // While the engine is destroyed every wrapper goes anyway.
    if (d->m_tearingDown)
        return 0;
    lua_settop(state, 0);
    if (!pushOwnTable(state, &HeldKey, false))
        return 0;
    bool anyKept = false;
    lua_pushnil(state);
    while (lua_next(state, 1)) {
        lua_pop(state, 1);
        UserDataRecord *record = recordAt(d, state, -1);
        const bool kept = record && record->kind == QObjectKind && record->hasFields
            && keepsFields(d, recordObject(record));
        if (!kept) {
            if (record)
                record->isHeld = false;
            lua_pushvalue(state, -1);
            lua_pushnil(state);
            lua_rawset(state, 1);
        }
        anyKept = anyKept || kept;
    }
    // Without memory for the next one, the next hold arms it.
    if (anyKept)
        runProtected(state, [](lua_State *state) { armSweep(state); });
    return 0;
}

} // namespace MirtalunePrivate
