#include "objectwrappers_p.h"
#include "userdatarecord_p.h"
#include "../engine/luacontext_p.h"
#include "../engine/luaengine_p.h"
#include "../engine/protectedrun_p.h"

namespace MirtalunePrivate {

// The registry key of ours, as light userdata, of the table of the wrapper tables by options.
static char WrappersKey;

// [-0, +1] Pushes a new table whose values are weak. May raise out of memory.
static void pushWeakTable(lua_State *state)
{
    lua_createtable(state, 0, 1);
    lua_createtable(state, 0, 1);
    lua_pushliteral(state, "v");
    lua_setfield(state, -2, "__mode");
    lua_setmetatable(state, -2);
}

// [-0, +1] Pushes the registry table under `key`, made when `create` is set; pushes nil,
// returning false, when there is none. May raise out of memory when it creates.
static bool pushOwnTable(lua_State *state, void *key, bool create)
{
    lua_rawgetp(state, LUA_REGISTRYINDEX, key);
    // Only a script with the debug library can put anything else there.
    if (lua_istable(state, -1))
        return true;
    if (!create)
        return false;
    lua_pop(state, 1);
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
    if (!state || !lua_checkstack(state, 4))
        return false;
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
}

} // namespace MirtalunePrivate
