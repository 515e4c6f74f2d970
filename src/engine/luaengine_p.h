#ifndef LUAENGINE_P_H
#define LUAENGINE_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include "luaengine.h"
#include "scriptlimits_p.h"
#include "smallstack_p.h"
#include "../bridge/objectguards_p.h"
#include "../bridge/userdatarecord_p.h"
#include "../bridge/userdatarecordblocks_p.h"

#include <QtCore/qelapsedtimer.h>
#include <QtCore/qhash.h>
#include <QtCore/qpointer.h>
#include <QtCore/qsharedpointer.h>
#include <QtCore/qvarlengtharray.h>
#include <QtCore/qvector.h>

#include <memory>
#include <vector>

#include <lua.hpp>

namespace MirtalunePrivate {

class ConnectionRegistry;
class MemberCache;
class CallArguments;
struct EngineAnchor;

// Every wrapper, native function and overloaded method object gets the object metatable: besides
// its reference in the value table, it sits in the registry slot after the value table's.
constexpr int MetatableRegistryIndex = LUA_RIDX_LAST + 2;
// The plain method objects' metatable, kept in the slot after it; __index, which makes them,
// holds it as an upvalue too.
constexpr int MethodMetatableRegistryIndex = LUA_RIDX_LAST + 3;
// The member cache keeps the names it remembers alive in a table in the slot after it.
constexpr int MemberKeysRegistryIndex = LUA_RIDX_LAST + 4;

// [-1, +1] The message handler of every call from the host: keeps the backtrace and the error
// value aside and returns the value unchanged. Raises only out of memory.
int backtraceHandler(lua_State *state);

} // namespace MirtalunePrivate

class LuaEnginePrivate
{
public:
    LuaEnginePrivate(LuaEngine::StandardLibraries libraries, LuaEngine *engine);
    ~LuaEnginePrivate();

    static LuaEnginePrivate *get(const LuaEngine *engine) { return engine ? engine->d : nullptr; }

    lua_State *currentState() const { return m_frames.isEmpty() ? nullptr : m_frames.last().state; }
    // A guard's context is made when something first asks for it: most crossings never do.
    LuaContext *currentContext() const
    {
        if (m_frames.isEmpty())
            return nullptr;
        LuaContext *context = m_frames.last().context;
        return context ? context : materialiseContext(m_frames.size() - 1);
    }
    LuaContext *materialiseContext(int index) const;

    // [-0, +1] None of them raises: they read tables that exist for the engine's whole life.
    void pushValueTable(LuaContext *context = nullptr);
    void pushMetatable(LuaContext *context = nullptr);
    void pushVariantMetatable(LuaContext *context = nullptr);
    // [-0, +0] Readies the registry's array part for connections' references, once, before the
    // first of them. May raise out of memory.
    void readyReferenceSlots(lua_State *state);

    // [-(argumentCount + 1), +(n|1)] The function lies below its `argumentCount` arguments;
    // afterwards the results (success) or the error value (failure) lie where the function was. A
    // failure fills the error record; a success leaves it as it was before the call, whatever
    // failed inside. Never raises; a stack that cannot grow fails the call with everything left in
    // place.
    bool protectedCall(LuaContext *context, int argumentCount);
    // [-(argumentCount + 1), +(0|1)] As above for a signal delivery on the current state, whose
    // results are not wanted: with the message handler already at `handlerIndex`
    // (pushMessageHandler), below the function, and room for one more value; the error value only
    // is left. The delivery's scope counts the active call. Inline, in protectedcall_p.h.
    bool protectedCallAbove(lua_State *state, int handlerIndex, int argumentCount);
    // [-0, +1] The message handler of protected calls, a plain C function that finds its engine
    // through the state; never raises.
    static void pushMessageHandler(lua_State *state) { lua_pushcfunction(state, MirtalunePrivate::backtraceHandler); }
    // [-0, +(n+1|2|?)] Pushes the message handler, `function` and the arguments, then as above:
    // the handler stays beneath the results or the error value, and a failure to push leaves the
    // error record telling why. The caller drops all of it. Never raises.
    bool protectedCall(LuaContext *context, const LuaValue &function, const MirtalunePrivate::CallArguments &arguments);

    void clearExceptions();
    // Fills the record for a failure that has no error value of Lua's: every failed call leaves
    // a record, also one that could not even start.
    void recordFailure(const QString &message);

    // Contexts of guards are recycled: every call from Lua into the engine needs one. They
    // are only ever moved between the pool and their guards, never shared.
    std::unique_ptr<LuaContext> acquireContext(lua_State *state) const;
    void recycleContext(std::unique_ptr<LuaContext> &&context);

    // The root's, then one per call from Lua in progress, whose guard pushes it: inline storage
    // covers the usual nesting without a heap allocation. A null context is a guard's not made
    // yet; a made one belongs to the guard, the root's to the engine.
    struct Frame
    {
        lua_State *state;
        LuaContext *context;
    };
    mutable MirtalunePrivate::SmallStack<Frame, 8> m_frames;
    std::unique_ptr<LuaContext> m_rootContext;
    int m_metatableRef = LUA_NOREF;
    LuaValue m_exception;
    // The plain results of a host call or evaluation, shared with the list handed out: once its
    // holder drops that list, the next results reuse its block instead of allocating one.
    QList<LuaValue> m_plainResults;
    // The last number that valueFromStack read, sharing its private part: once the value read is
    // dropped, the next number read takes the part over instead of making one.
    LuaValue m_numberRead;
    bool m_referenceSlotsReady = false;
    QStringList m_backtrace;
    int m_lineNumber = 0;
    LuaEngine *q_ptr;
    // Shared with the engine's values, which learn through it that the engine is gone.
    MirtalunePrivate::EngineAnchor *m_anchor;

    // The metatable of variants, built once; its __tostring comes with the first variant.
    int m_variantMetatableRef = LUA_NOREF;
    bool m_variantShowsText = false;
    // Identities of the two record metatables, which the value table keeps alive and Lua's
    // collector never moves: telling a record from other userdata needs no table lookup.
    const void *m_metatablePointer = nullptr;
    const void *m_methodMetatablePointer = nullptr;
    // The objects of plain method objects, which own nothing.
    MirtalunePrivate::ObjectGuards m_objectGuards;
    const void *m_variantMetatablePointer = nullptr;

    // What the message handler saw of the error being raised. It becomes the error record only
    // when the protected call fails: Lua also runs the handler for errors that a script
    // catches itself (an error in a reader function given to load).
    LuaValue m_pendingException;
    QStringList m_pendingBacktrace;
    int m_pendingLineNumber = 0;
    bool m_handlerRan = false;

    mutable std::vector<std::unique_ptr<LuaContext>> m_contextPool;

    // The state allocates through it, so it lives until the state is closed.
    MirtalunePrivate::ScriptLimits m_limits;

    // Records whose parts wait for the end of the outermost run: those that Lua freed without
    // their finaliser, and owned objects finalised while a method of theirs runs; see
    // prepareRecordSalvage and releaseFinalisedRecord.
    QVector<MirtalunePrivate::UserDataRecord> m_salvagedRecords;
    // The blocks of the records made, until Lua frees them; each holds its record at
    // m_recordOffset.
    MirtalunePrivate::RecordBlockSet m_recordBlocks;
    size_t m_recordOffset = 0;
    // Where a plain method object's record lies in its block, which the allocator watches too.
    size_t m_methodRecordOffset = 0;
    // Records that recordAt recognised lately, each forgotten when Lua frees its block: every
    // crossing asks for the record of the same few userdata.
    const void *m_knownRecords[MirtalunePrivate::KnownRecordSlots] = {};
    // The plain method object made or recognised last, apart from them: each is made by one
    // read, called right after it and soon freed, and would push wrappers out of the table.
    const void *m_lastMethodRecord = nullptr;
    // The method object that a wrapper's __index gave last, kept with its name in upvalues of
    // __index: a loop that calls one method of one wrapper reads it without a lookup. The
    // wrapper is forgotten when Lua frees its block, so only while the allocator reports that.
    struct MethodRead
    {
        const void *wrapper = nullptr;
        const QMetaObject *metaObject = nullptr;
        const void *method = nullptr;
    };
    MethodRead m_lastMethodRead;
    // The method objects, their "this" wrappers and the objects of the method calls running.
    MirtalunePrivate::SmallStack<const void *, 16> m_inUse;
    // Whether the outermost run is a signal delivery that the host emitted outside any script run.
    // The sender is in use while its signal is delivered (its method emits): deleting it, if
    // owned, then waits for the event loop, since the end of the delivery's run is still inside
    // that method.
    bool m_inHostEmission = false;
    // Conversions of host values to Lua in progress: they hold raw object pointers (in lists,
    // maps, signal arguments) while Lua allocates, so owned objects that a collection releases
    // meanwhile are deleted only at the end of the outermost run. A conversion that a raising
    // finaliser restarts finds its objects still there.
    int m_deletionHolds = 0;

    // Calls into the engine (evaluate, calls, signal deliveries) and out of it (native
    // functions, slots, metamethods) in progress. A deferred deletion that arrives meanwhile,
    // from a nested event loop say, waits until the last of them has returned.
    int m_activeCalls = 0;
    bool m_deletionPostponed = false;
    Q_ALWAYS_INLINE void leaveCall()
    {
        if (--m_activeCalls == 0 && m_deletionPostponed) {
            m_deletionPostponed = false;
            q_ptr->deleteLater();
        }
    }

    // Calls of the engine's own __gc in progress: Lua runs them with its hooks off, so script
    // code they reach (handlers of signals that a deleted object emits) runs on a hooked thread.
    int m_finalising = 0;
    // Set while the engine is destroyed: the script code that still runs shares one bound, of
    // instructions and of time (a finaliser of a few instructions may run a whole collection).
    bool m_tearingDown = false;
    bool m_teardownStopped = false;
    QElapsedTimer m_teardownClock;

    // Made on the first method lookup: many engines never read a member.
    MirtalunePrivate::MemberCache &memberCache();
    std::unique_ptr<MirtalunePrivate::MemberCache> m_memberCache;

    // The ownership of the objects that are not the host's (setObjectOwnership, newQObject), which
    // the release of their last wrapper obeys. Each entry guards its object: one whose object is
    // gone is stale, whatever object now lives at that address.
    struct OwnershipEntry
    {
        QPointer<QObject> object;
        LuaEngine::ValueOwnership ownership;
    };
    QHash<const QObject *, OwnershipEntry> m_objectOwnership;
    int m_ownershipSwept = 0;
    LuaEngine::ValueOwnership ownershipOf(const QObject *object) const
    {
        const auto entry = m_objectOwnership.constFind(object);
        return entry != m_objectOwnership.constEnd() && entry->object == object ? entry->ownership
                                                                                : LuaEngine::HostOwnership;
    }
    // Gives `object` the ownership; tells whether it had another.
    bool setOwnership(QObject *object, LuaEngine::ValueOwnership ownership);
    // Whether a script ever stored a field on a wrapper: only then may an ownership change have
    // wrappers to hold or let go (updateFieldHolds).
    bool m_wrapperFieldsStored = false;

    // Made on the first connection a script makes.
    MirtalunePrivate::ConnectionRegistry &connectionRegistry();
    std::unique_ptr<MirtalunePrivate::ConnectionRegistry> m_connectionRegistry;

private:
    // [-0, +0] Opens the libraries asked for, all of them for none. May raise out of memory.
    void openLibraries(lua_State *state, LuaEngine::StandardLibraries libraries);
};

namespace MirtalunePrivate {

// [-0, +0] The engine record at `index`, or null for anything else; never raises. Every crossing
// asks for the record of the same few userdata: the method object just made and the wrappers
// recognised lately are known at once. A light userdata never has a known record's address:
// the engine makes them only of its own C++ objects, never of a Lua block.
Q_ALWAYS_INLINE UserDataRecord *recordAt(LuaEnginePrivate *d, lua_State *state, int index)
{
    void *data = lua_touserdata(state, index);
    if (data && (data == d->m_lastMethodRecord || data == d->m_knownRecords[knownRecordSlot(data)]))
        return static_cast<UserDataRecord *>(data);
    return recogniseRecordAt(d, state, index);
}

// The arguments of a host call, from a list or an array (a braced list's), read by position.
class CallArguments
{
public:
    explicit CallArguments(const QList<LuaValue> &list) : m_list(&list), m_count(int(list.size())) {}
    CallArguments(const LuaValue *array, int count) : m_array(array), m_count(count) {}

    int count() const { return m_count; }
    const LuaValue &at(int index) const { return m_list ? m_list->at(index) : m_array[index]; }

private:
    const QList<LuaValue> *m_list = nullptr;
    const LuaValue *m_array = nullptr;
    int m_count;
};

// Counts one call into or out of the engine for its scope.
class ActiveCall
{
public:
    explicit ActiveCall(LuaEnginePrivate *d) : m_d(d) { ++m_d->m_activeCalls; }
    ~ActiveCall() { m_d->leaveCall(); }

private:
    Q_DISABLE_COPY(ActiveCall)
    LuaEnginePrivate *m_d;
};

// Marks a signal's sender as in use while the signal is delivered, marks its run as a host
// emission's when no run is on, counts its run for the budget (see RunScope) and counts it as an
// active call; one scope for them all, since every delivery needs them all.
class DeliveryScope
{
public:
    Q_ALWAYS_INLINE DeliveryScope(LuaEnginePrivate *d, const QObject *sender, lua_State *state,
                                  const EmissionKey *emission)
        : m_d(d)
    {
        ++m_d->m_activeCalls;
        m_d->m_inUse.append(sender);
        // A top-level run is the outermost one until it ends: runs nest.
        if (m_d->m_limits.enterRun(state, emission))
            m_d->m_inHostEmission = true;
    }
    Q_ALWAYS_INLINE ~DeliveryScope()
    {
        // The end of the run may release owned objects: the sender is still in use then.
        m_d->m_limits.leaveRun();
        m_d->m_inUse.removeLast();
        if (m_d->m_limits.m_runDepth == 0)
            m_d->m_inHostEmission = false;
        m_d->leaveCall();
    }

private:
    Q_DISABLE_COPY(DeliveryScope)
    LuaEnginePrivate *m_d;
};

// Holds back the deletion of owned objects for its scope; see m_deletionHolds.
class DeletionHold
{
public:
    explicit DeletionHold(LuaEnginePrivate *d) : m_d(d)
    {
        if (m_d)
            ++m_d->m_deletionHolds;
    }
    ~DeletionHold()
    {
        if (m_d)
            --m_d->m_deletionHolds;
    }

private:
    Q_DISABLE_COPY(DeletionHold)
    LuaEnginePrivate *m_d;
};

// Counts a call of the engine's own __gc for its scope; see m_finalising.
class FinaliserScope
{
public:
    explicit FinaliserScope(LuaEnginePrivate *d) : m_d(d) { ++m_d->m_finalising; }
    ~FinaliserScope() { --m_d->m_finalising; }

private:
    Q_DISABLE_COPY(FinaliserScope)
    LuaEnginePrivate *m_d;
};

// [-0, +0] The engine of a C function that Lua calls into it: upvalue 1 holds the LuaEngine
// pointer.
// The engine of `state`, any thread of it: its allocator's limits know their owner. The
// metamethods of records ask on every crossing.
inline LuaEnginePrivate *engineOf(lua_State *state)
{
    void *limits = nullptr;
    lua_getallocf(state, &limits);
    return static_cast<ScriptLimits *>(limits)->m_owner;
}

// [-0, +1] Pushes the value table of the engine that `state` belongs to; never raises.
void pushValueTableOn(lua_State *state);

// [-count, +0] Reads the `count` values on top of the context's stack into `results`, in order,
// and pops them. False, with no results and the error record filled, when they cannot all be read.
// Never raises.
bool readResults(LuaContext *context, int count, QList<LuaValue> *results);

// [-0, +0] Stores `index` of the context's stack in the value table and returns the reference. May
// raise out of memory or stack.
int storeReference(LuaEnginePrivate *d, LuaContext *context, int index);

} // namespace MirtalunePrivate

#endif // LUAENGINE_P_H
