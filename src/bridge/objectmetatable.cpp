#include "objectmetatable_p.h"
#include "methodresolution_p.h"
#include "scriptmessages_p.h"
#include "userdatarecord_p.h"
#include "../engine/contextguard_p.h"
#include "../engine/luacontext_p.h"
#include "../engine/luaengine_p.h"
#include "../engine/nativefunction_p.h"
#include "../value/luavalue_p.h"



// Takes the record's heap parts out of the block first, so that nothing reached while they are
// destroyed (an owned object's destructor may run anything) can see them half-released.
void releaseRecord(UserDataRecord *record)
{
    LuaValue *data = record->data;
    record->data = nullptr;
    delete data;

    switch (record->kind) {
    case QObjectKind: {
        QObject *target = takeRecordObject(record).data();
        const bool owned = target
            && (record->ownership == LuaEngine::EngineOwnership
                || (record->ownership == LuaEngine::ParentOrEngineOwnership && !target->parent()));
        if (owned)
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

// Scripts cannot reach this without the debug library: the metatables hide themselves.
static int objectGc(lua_State *state)
{
    LuaEnginePrivate *d = engineFromUpvalue(state);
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
        for (const void *entry : entries)
            m_d->m_inUse.append(entry);
    }
    ~InUseScope() { m_d->m_inUse.resize(m_d->m_inUse.size() - m_count); }

private:
    Q_DISABLE_COPY(InUseScope)
    LuaEnginePrivate *m_d;
    int m_count;
};

// Whether the target can run methods whose indexes come from these candidates: the indexes
// mean the same methods only in classes that inherit every candidate's class.
static bool acceptsCandidates(const QObject *target, const MethodList &methods)
{
    const QMetaObject *metaObject = target->metaObject();
    for (const QMetaMethod &method : methods) {
        if (!metaObject->inherits(method.enclosingMetaObject()))
            return false;
    }
    return true;
}

static int objectCall(lua_State *state)
{
    LuaEnginePrivate *d = engineFromUpvalue(state);
    enum { Return, RaiseValue, RaiseMessage } outcome = Return;
    QByteArray message;
    int results = 0;
    {
        ContextGuard guard(d, state);
        const int count = lua_gettop(state);
        CallContext context(d, state);
        LuaContextPrivate *c = LuaContextPrivate::get(context.get());
        const UserDataRecord *record = recordAt(d, state, 1);
        LuaValue result;
        QVariant returned;
        switch (record ? record->kind : 0) {
        case FunctionKind:
            callNativeFunction(context.get(), record, &result);
            break;
        case MethodKind: {
            const UserDataRecord *self = count >= 2 ? recordAt(d, state, 2) : nullptr;
            QObject *target = self && (self->kind == QObjectKind || self->kind == MethodKind)
                ? recordObject(self) : nullptr;
            // A gone object or one of an unrelated class would make the method indexes
            // meaningless: refuse it before anything is invoked.
            if (!target || !record->methods || !acceptsCandidates(target, *record->methods)) {
                lua_settop(state, 0);
                lua_pushstring(state, InvalidThisMessage);
                outcome = RaiseValue;
                break;
            }
            const InUseScope inUse(d, { record, self, target });
            message = resolveAndCall(&returned, context.get(), target, *record->methods);
            if (!message.isEmpty())
                outcome = RaiseMessage;
            break;
        }
        default:
            break;
        }
        if (outcome == Return) {
            lua_settop(state, 0);
            if (c->m_thrownValue.isValid()) {
                LuaValuePrivate::get(c->m_thrownValue)->push(context.get());
                outcome = RaiseValue;
            } else if (result.isValid()) {
                LuaValuePrivate::get(result)->push(context.get());
                results = 1;
            } else if (returned.isValid()) {
                pushVariant(state, returned);
                results = 1;
            }
        } else if (outcome == RaiseMessage) {
            lua_settop(state, 0);
        }
    }
    // Raise only once the guards and host objects of the call are gone.
    if (outcome == RaiseValue)
        return lua_error(state);
    if (outcome == RaiseMessage)
        return luaL_error(state, "%s", message.constData());
    return results;
}

static void setMetamethod(LuaEngine *engine, lua_State *state, const char *name, lua_CFunction function)
{
    lua_pushlightuserdata(state, engine);
    lua_pushcclosure(state, function, 1);
    lua_setfield(state, -2, name);
}

// What getmetatable gives scripts for a record. A script that could take the shared metatable
// would change every wrapper of the engine and call __gc on a wrapper still in use; setmetatable
// refuses a protected metatable too.
static void protectMetatable(lua_State *state)
{
    lua_pushboolean(state, false);
    lua_setfield(state, -2, "__metatable");
}

void buildObjectMetatable(LuaEngine *engine, lua_State *state)
{
    lua_createtable(state, 0, 5);
    protectMetatable(state);
    setMetamethod(engine, state, "__index", objectIndex);
    setMetamethod(engine, state, "__call", objectCall);
    setMetamethod(engine, state, "__gc", objectGc);
    setMetamethod(engine, state, "__newindex", objectNewIndex);
}

void buildVariantMetatable(LuaEngine *engine, lua_State *state)
{
    lua_createtable(state, 0, 2);
    protectMetatable(state);
    setMetamethod(engine, state, "__gc", objectGc);
}
