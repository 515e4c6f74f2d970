#include "luaengine_p.h"
#include "luacontext_p.h"
#include "protectedcall_p.h"
#include "protectedrun_p.h"
#include "scriptfinaliser_p.h"
#include "stackguard_p.h"
#include "../bridge/membercache_p.h"
#include "../bridge/objectmetatable_p.h"
#include "../bridge/objectwrappers_p.h"
#include "../signals/connectionregistry_p.h"
#include "../value/luavalue_p.h"

#include <QtCore/qcoreevent.h>
#include <QtCore/qlogging.h>

#include <cstdio>
#include <iterator>

using namespace MirtalunePrivate;

static const char ValueTableKey[] = "mirtalune_lua_lib_vals_table";
// The registry's array part holds the main thread and the globals at 1 and 2; the value
// table takes the next index, which luaL_ref on the registry then skips.
static const int ValueTableRegistryIndex = LUA_RIDX_LAST + 1;
// How many registry slots an engine readies for the references of connections' functions.
static const int ReferenceSlotsInArray = 64;
static_assert(MetatableRegistryIndex == ValueTableRegistryIndex + 1
                  && MethodMetatableRegistryIndex == MetatableRegistryIndex + 1
                  && MemberKeysRegistryIndex == MethodMetatableRegistryIndex + 1,
              "the registry's array part holds the engine's slots in a row");

// The instructions that script code may still run while an engine is destroyed (finalisers,
// handlers of signals emitted meanwhile): some tens of milliseconds.
static const qint64 TeardownInstructions = 10000000;

// [-0, +0] As luaL_newstate's: the last word before Lua aborts, which no operation of ours should
// reach.
static int panic(lua_State *state)
{
    fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", lua_tostring(state, -1));
    fflush(stderr);
    return 0;
}

LuaEnginePrivate::LuaEnginePrivate(LuaEngine::StandardLibraries libraries, LuaEngine *engine)
    : q_ptr(engine), m_anchor(new EngineAnchor{ engine, 1 })
{
    m_limits.m_owner = this;
    lua_State *state = lua_newstate(ScriptLimits::allocate, &m_limits);
    if (!state) {
        QMessageLogger().critical("m_state is null");
        return;
    }
    lua_atpanic(state, panic);
    ScriptLimits::installHook(state);
    m_rootContext.reset(createContext(engine, state));
    m_frames.append({ state, m_rootContext.get() });

    // Only running out of memory can fail here; the engine is then outside the contract.
    runProtected(state, [this, libraries](lua_State *state) {
        openLibraries(state, libraries);
        installScriptFinalisers(state);

        lua_createtable(state, 0, 0);
        // Give the free-list head a value of its own now: releasing a reference then only
        // overwrites existing entries and cannot allocate, so destructors never raise.
        lua_pushinteger(state, 0);
        lua_rawseti(state, -2, 0);
        // Every crossing fetches the value table: an integer key spares it a string lookup.
        lua_pushvalue(state, -1);
        lua_rawseti(state, LUA_REGISTRYINDEX, ValueTableRegistryIndex);
        lua_setfield(state, LUA_REGISTRYINDEX, ValueTableKey);
        // The registry's too: connections keep their functions in slots of their own.
        lua_pushinteger(state, 0);
        lua_rawseti(state, LUA_REGISTRYINDEX, 0);

        pushValueTable();
        buildMethodMetatable(state);
        m_methodMetatablePointer = lua_topointer(state, -1);
        buildObjectMetatable(state, -1);
        m_metatablePointer = lua_topointer(state, -1);
        lua_pushvalue(state, -1);
        lua_rawseti(state, LUA_REGISTRYINDEX, MetatableRegistryIndex);
        m_metatableRef = luaL_ref(state, -3);
        lua_rawseti(state, LUA_REGISTRYINDEX, MethodMetatableRegistryIndex);
        // Held until the member cache puts its table there.
        lua_pushboolean(state, false);
        lua_rawseti(state, LUA_REGISTRYINDEX, MemberKeysRegistryIndex);
        buildVariantMetatable(state);
        m_variantMetatablePointer = lua_topointer(state, -1);
        m_variantMetatableRef = luaL_ref(state, -2);
        lua_pop(state, 1);
        prepareRecordSalvage(this);
    });
}

void LuaEnginePrivate::readyReferenceSlots(lua_State *state)
{
    if (m_referenceSlotsReady)
        return;
    // The integer slots after the engine's are connections' references. Filled once and emptied
    // again, they end up in the registry's array part, where reading one takes an index instead
    // of a hash. Done before the first reference, and only by engines that connect: it costs an
    // engine's creation a few percent. What a script with the debug library put there stays.
    static_assert(ReferenceSlotsInArray <= 64, "the slots filled are noted in one word");
    quint64 filled = 0;
    for (int slot = MemberKeysRegistryIndex + 1; slot <= ReferenceSlotsInArray; ++slot) {
        lua_rawgeti(state, LUA_REGISTRYINDEX, slot);
        const bool empty = lua_isnil(state, -1);
        lua_pop(state, 1);
        if (!empty)
            continue;
        lua_pushboolean(state, false);
        lua_rawseti(state, LUA_REGISTRYINDEX, slot);
        filled |= quint64(1) << (slot - 1);
    }
    for (int slot = MemberKeysRegistryIndex + 1; slot <= ReferenceSlotsInArray; ++slot) {
        if (!(filled & (quint64(1) << (slot - 1))))
            continue;
        lua_pushnil(state);
        lua_rawseti(state, LUA_REGISTRYINDEX, slot);
    }
    m_referenceSlotsReady = true;
}

void LuaEnginePrivate::openLibraries(lua_State *state, LuaEngine::StandardLibraries libraries)
{
    if (!libraries) {
        luaL_openlibs(state);
        return;
    }
    static const struct {
        LuaEngine::StandardLibrary bit;
        const char *name;
        lua_CFunction open;
    } table[] = {
        { LuaEngine::BaseLibrary, "", luaopen_base },
        { LuaEngine::Bit32Library, "bit32", luaopen_bit32 },
        { LuaEngine::CoroutineLibrary, "coroutine", luaopen_coroutine },
        { LuaEngine::DebugLibrary, "debug", luaopen_debug },
        { LuaEngine::IoLibrary, "io", luaopen_io },
        { LuaEngine::MathLibrary, "math", luaopen_math },
        { LuaEngine::OsLibrary, "os", luaopen_os },
        { LuaEngine::PackageLibrary, "package", luaopen_package },
        { LuaEngine::StringLibrary, "string", luaopen_string },
        { LuaEngine::TableLibrary, "table", luaopen_table },
    };
    for (const auto &library : table) {
        if (libraries.testFlag(library.bit)) {
            luaL_requiref(state, library.name, library.open, 1);
            lua_pop(state, 1);
        }
    }
}

MemberCache &LuaEnginePrivate::memberCache()
{
    if (!m_memberCache)
        m_memberCache.reset(new MemberCache);
    return *m_memberCache;
}

ConnectionRegistry &LuaEnginePrivate::connectionRegistry()
{
    if (!m_connectionRegistry)
        m_connectionRegistry.reset(new ConnectionRegistry(q_ptr));
    return *m_connectionRegistry;
}

LuaEnginePrivate::~LuaEnginePrivate()
{
    if (m_frames.isEmpty())
        return;
    clearExceptions();
    // Connections to Lua end before the state closes: objects that finalisers delete while it
    // closes may still emit, and nothing may call into a closing state.
    m_connectionRegistry.reset();
    lua_State *state = currentState();
    // The finalisers that still run, and the handlers they may connect again, share one
    // bound as one run; what is left past it is stopped.
    m_tearingDown = true;
    m_teardownClock.start();
    m_limits.m_instructionLimit = TeardownInstructions;
    m_limits.m_instructionsUsed = 0;
    ++m_limits.m_runDepth;
    // A script's failing __gc raises out of a full collection.
    runProtected(state, [](lua_State *state) { lua_gc(state, LUA_GCCOLLECT, 0); });
    m_limits.exemptStackOf(m_frames.first().state);
    lua_close(state);
    if (m_teardownStopped)
        QMessageLogger().warning("Script code stopped: it ran too long while the engine was destroyed.");
    // From here on values released late (children of the engine, objects deleted by
    // finalisers) see no state and leave Lua alone.
    m_frames[0].state = nullptr;
    // Finalisers run while closing may have connected again.
    m_connectionRegistry.reset();
    releaseSalvagedRecords(this);
}

namespace MirtalunePrivate {

void pushValueTableOn(lua_State *state)
{
    lua_rawgeti(state, LUA_REGISTRYINDEX, ValueTableRegistryIndex);
}

} // namespace MirtalunePrivate

void LuaEnginePrivate::pushValueTable(LuaContext *context)
{
    pushValueTableOn(context ? stateOf(context) : currentState());
}

// [-0, +1] Pushes the value that `reference` names in the value table; never raises.
static void fetchReference(LuaEnginePrivate *d, LuaContext *context, int reference)
{
    lua_State *state = context ? stateOf(context) : d->currentState();
    d->pushValueTable(context);
    lua_rawgeti(state, -1, reference);
    lua_copy(state, -1, -2);
    lua_settop(state, -2);
}

void LuaEnginePrivate::pushMetatable(LuaContext *context)
{
    lua_rawgeti(context ? stateOf(context) : currentState(), LUA_REGISTRYINDEX, MetatableRegistryIndex);
}

void LuaEnginePrivate::pushVariantMetatable(LuaContext *context)
{
    fetchReference(this, context, m_variantMetatableRef);
}

namespace MirtalunePrivate {

int storeReference(LuaEnginePrivate *d, LuaContext *context, int index)
{
    lua_State *state = stateOf(context);
    index = lua_absindex(state, index);
    luaL_checkstack(state, 3, nullptr);
    lua_pushvalue(state, index);
    d->pushValueTable(context);
    lua_insert(state, -2);
    const int reference = luaL_ref(state, -2);
    lua_pop(state, 1);
    return reference;
}

} // namespace MirtalunePrivate

void LuaEnginePrivate::clearExceptions()
{
    m_exception = LuaValue();
    m_backtrace.clear();
    m_lineNumber = 0;
}

LuaEngine::LuaEngine(QObject *parent)
    : LuaEngine(StandardLibraries(QFlag(0x3FF)), parent)
{
}

LuaEngine::LuaEngine(QFlags<StandardLibrary> libraries, QObject *parent)
    : QObject(parent), d(new LuaEnginePrivate(libraries, this))
{
}

LuaEngine::~LuaEngine()
{
    // Values released while the private part goes still see their engine, as they would see
    // it through a QPointer until QObject's destructor.
    EngineAnchor *anchor = d->m_anchor;
    delete d;
    d = nullptr;
    anchor->engine = nullptr;
    EnginePointer::release(anchor);
}

bool LuaEngine::event(QEvent *event)
{
    // Deleted under a running call, the engine would pull its state and stacks from under the
    // call's frames: the deletion is posted again once the last call has returned.
    if (event->type() == QEvent::DeferredDelete && d->m_activeCalls > 0) {
        d->m_deletionPostponed = true;
        return true;
    }
    return QObject::event(event);
}

// [-0, +0] on the current stack.
void LuaEngine::collectGarbage()
{
    runProtected(d->currentState(), [](lua_State *state) {
        lua_gc(state, LUA_GCCOLLECT, 0);
        compactWrapperTables(state);
    });
    // Not under a method call either: its object may be among those waiting.
    if (d->m_limits.m_runDepth == 0 && d->m_inUse.isEmpty())
        releaseSalvagedRecords(d);
}

LuaValue LuaEngine::nullValue() const
{
    LuaValue value;
    LuaValuePrivate *v = LuaValuePrivate::ownPart(value);
    v->m_kind = LuaValuePrivate::Null;
    v->m_engine = const_cast<LuaEngine *>(this);
    return value;
}

LuaContext *LuaEngine::currentContext() const
{
    return d->currentContext();
}

void LuaEngine::clearExceptions()
{
    d->clearExceptions();
}

bool LuaEngine::hasUncaughtException() const
{
    // Any error value counts, also one that is no valid value for the host (a script may raise
    // an io file): an empty record is what tells a failed chunk from one without results.
    return hasErrorRecord(d);
}

LuaValue LuaEngine::uncaughtException() const
{
    return d->m_exception;
}

int LuaEngine::uncaughtExceptionLineNumber() const
{
    return d->m_lineNumber;
}

QStringList LuaEngine::uncaughtExceptionBacktrace() const
{
    return d->m_backtrace;
}

// [-0, +0] on the current stack.
LuaValue LuaEngine::globalTable() const
{
    LuaValue result;
    runProtected(d->currentState(), [&](lua_State *state) {
        lua_rawgeti(state, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        result = valueFromStack(d->currentContext(), -1);
    });
    return result;
}

// [-0, +0] on the current stack.
LuaValue LuaEngine::newObject()
{
    LuaValue result;
    runProtected(d->currentState(), [&](lua_State *state) {
        lua_createtable(state, 0, 0);
        result = valueFromStack(d->currentContext(), -1);
    });
    return result;
}

LuaValue LuaEngine::valueFromVariant(const QVariant &value)
{
    return makeVariantValue(value);
}

// [-0, +0] on the current stack.
LuaValue LuaEngine::toLuaValue(const QVariant &value)
{
    LuaValue result;
    runProtected(d->currentState(), [&](lua_State *state) {
        pushVariant(state, value);
        result = valueFromStack(d->currentContext(), -1);
    });
    return result;
}

bool LuaEnginePrivate::setOwnership(QObject *object, LuaEngine::ValueOwnership ownership)
{
    const LuaEngine::ValueOwnership before = ownershipOf(object);
    auto &entries = m_objectOwnership;
    if (ownership == LuaEngine::HostOwnership) {
        entries.remove(object);
        return before != ownership;
    }
    // Entries of objects that are gone are swept whenever the table has doubled, so that a
    // factory that runs for ever leaves no trail.
    static const int FirstSweep = 64;
    if (entries.size() >= FirstSweep && entries.size() >= 2 * m_ownershipSwept) {
        for (auto entry = entries.begin(); entry != entries.end();)
            entry = entry->object ? std::next(entry) : entries.erase(entry);
        m_ownershipSwept = entries.size();
    }
    entries.insert(object, { QPointer<QObject>(object), ownership });
    return before != ownership;
}

// [-0, +0] on the current stack.
void LuaEngine::setObjectOwnership(QObject *object, ValueOwnership ownership)
{
    if (!object || !d->setOwnership(object, ownership))
        return;
    // Wrappers with fields are held or let go by what the ownership now says.
    const QPointer<QObject> guarded(object);
    runProtected(d->currentState(), [&](lua_State *state) {
        if (guarded)
            updateFieldHolds(d, state, guarded);
    });
}

LuaEngine::ValueOwnership LuaEngine::objectOwnership(QObject *object) const
{
    return d->ownershipOf(object);
}

void LuaEngine::setInterrupted(bool interrupted)
{
    d->m_limits.m_interrupted->store(interrupted);
}

bool LuaEngine::isInterrupted() const
{
    return d->m_limits.m_interrupted->load();
}

void LuaEngine::setInstructionLimit(qint64 count)
{
    d->m_limits.m_instructionLimit = qMax<qint64>(count, 0);
}

qint64 LuaEngine::instructionLimit() const
{
    return d->m_limits.m_instructionLimit;
}

void LuaEngine::setMemoryLimit(qint64 bytes)
{
    d->m_limits.m_memoryLimit = qMax<qint64>(bytes, 0);
}

qint64 LuaEngine::memoryLimit() const
{
    return d->m_limits.m_memoryLimit;
}

qint64 LuaEngine::memoryUsage() const
{
    return d->m_limits.m_memoryUsage;
}
