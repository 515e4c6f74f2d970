#ifndef SCRIPTLIMITS_P_H
#define SCRIPTLIMITS_P_H

//
//  W A R N I N G
//  This file is not part of the library's API. It may change from version to version.
//

#include <QtCore/qglobal.h>

#include <lua.hpp>

#include <atomic>
#include <memory>

class LuaEnginePrivate;

namespace MirtalunePrivate {

// One emission as the engine's signal deliveries see it. Qt calls a signal's connections in the
// order they were made and hands each the same argument array, so a delivery belongs to the
// emission of the delivery before it when nothing ran in between, the sender, signal and
// arguments are the same and its connection comes later in that order. A delivery made inside
// the slot call of a script-made direct connection belongs to the emission that made that call.
struct EmissionKey
{
    const void *sender = nullptr; // compared only
    int signalIndex = -1;
    void *const *arguments = nullptr;
    // The connection delivered, or the direct connection whose slot call the delivery runs in,
    // by the order in which connections were made.
    quint64 serial = 0;
    // That slot call, 0 for none.
    quint64 slotCall = 0;
};

// What the host allows its scripts: an interruption flag that any thread may set, a budget of
// VM instructions per top-level run, and a cap on the bytes the Lua state holds. Unset, none of
// them changes what scripts do.
class ScriptLimits
{
public:
    ScriptLimits() = default;
    ~ScriptLimits();

    // The allocator of the engine's state; `data` is the ScriptLimits. Without a cap it behaves
    // as Lua's standard one.
    static void *allocate(void *data, void *block, size_t oldSize, size_t newSize);

    // [-0, +0] Installs the count hook through which interruption and the budget are checked,
    // every thousand instructions. Coroutines inherit it from the thread that makes them.
    static void installHook(lua_State *state);

    // [-0, +0] A top-level evaluate or host call starts a fresh budget; nested ones share it. An
    // engine interrupted before the run checks at every instruction from its start. The end of a
    // top-level run is a safe point for work that waited for it (m_runEnded), unless the run ends
    // inside a collection. The budget stops runs only: the host's own operations between them
    // (newObject, newFunction...) work whatever the last run spent.
    // enterRun tells whether the run is a top-level one.
    bool enterRun(lua_State *state, const EmissionKey *emission = nullptr)
    {
        const bool topLevel = m_runDepth++ == 0;
        if (topLevel) {
            // Without a budget there is nothing to share: emissions are not followed then.
            if (emission && m_instructionLimit > 0) {
                followEmission(*emission);
            } else {
                ++m_runCount;
                m_instructionsUsed = 0;
                m_spentReported = false;
            }
        }
        if (m_interrupted->load(std::memory_order_relaxed))
            checkEveryInstruction(state);
        return topLevel;
    }
    void leaveRun(bool safePoint = true)
    {
        if (--m_runDepth == 0 && safePoint && m_pendingAtRunEnd && m_runEnded)
            m_runEnded(m_callbackContext);
    }
    // Whatever one host emission delivers to the engine's scripts shares one budget: a top-level
    // run for a delivery goes on with the budget of the one before when both belong to the same
    // emission, so a script cannot multiply its budget by connecting more handlers.
    static const char InstructionLimitMessage[];
    bool budgetSpent() const { return m_instructionLimit > 0 && m_instructionsUsed > m_instructionLimit; }
    bool hasBudget() const { return m_instructionLimit > 0; }
    // Charges work done outside any run for a host emission to that emission's budget, which
    // its deliveries to Lua share, and tells whether the budget is spent.
    bool chargeEmission(const EmissionKey &emission, qint64 instructions)
    {
        followEmission(emission);
        charge(instructions);
        return budgetSpent();
    }

    // Counts work that the engine does for a script against its budget, as that many
    // instructions; the next check sees it.
    void charge(qint64 instructions)
    {
        if (m_instructionLimit > 0)
            m_instructionsUsed += instructions;
    }

    // Containers that the engine converts for a script, either way, hardly run the VM: their
    // elements cost the run's budget this many instructions each, and every
    // ElementCheckInterval of them the conversion checks what the hook checks.
    static const int InstructionsPerElement = 10;
    static const int ElementCheckInterval = 1024;
    // Charges `elements` converted in a run; tells whether the run must stop now, the engine
    // being interrupted or the budget spent. Outside a run it counts and stops nothing.
    bool chargeElements(int elements)
    {
        if (m_runDepth == 0)
            return false;
        charge(qint64(elements) * InstructionsPerElement);
        return m_interrupted->load(std::memory_order_relaxed) || budgetSpent();
    }
    // [-0, +0] Raises, as the hook does, the error of the limit that stops the run: after
    // chargeElements told so.
    void raiseStop(lua_State *state);

    // [-0, +0] Lets the main thread's stack grow past the cap from now on: used when the state
    // closes. Lua 5.2 keeps the error of every finaliser that raises while closing on that stack,
    // and goes on writing past its end when the stack cannot grow. It grows the stack and never
    // raises.
    void exemptStackOf(lua_State *mainThread);

    // Told, before it is freed, of every block of m_watchedSize bytes that Lua frees, and of
    // m_watchedMethodSize bytes (method objects, which own nothing to salvage).
    void (*m_freeing)(void *context, void *block) = nullptr;
    void (*m_methodFreeing)(void *context, void *block) = nullptr;
    size_t m_watchedSize = 0;
    size_t m_watchedMethodSize = 0;
    // Told when the outermost run ends while m_pendingAtRunEnd is set.
    void (*m_runEnded)(void *context) = nullptr;
    bool m_pendingAtRunEnd = false;
    void *m_callbackContext = nullptr;
    // The engine whose state allocates through these limits: how a metamethod finds its engine.
    LuaEnginePrivate *m_owner = nullptr;
    // The block of the last full userdata that Lua made, as its allocation hint tells.
    void *m_lastUserdata = nullptr;
    size_t m_lastUserdataSize = 0;
    // Freed blocks of m_watchedMethodSize bytes, kept for the next ones, each holding the next
    // in its first bytes: every method call makes a method object, the collector frees them in
    // batches, and these spare the C allocator both ways. They are not Lua's and do not count as
    // its memory; at most as many are kept as a collection cycle of a busy loop frees (under
    // 64 KB of the usual 128-byte blocks).
    static const int SpareBlockCount = 512;
    void *m_spareBlocks = nullptr;
    int m_spareCount = 0;

    // Shared with the guards of the scripts' direct connections, which may be called in other
    // threads after the engine is gone.
    const std::shared_ptr<std::atomic<bool>> m_interrupted = std::make_shared<std::atomic<bool>>(false);
    qint64 m_instructionLimit = 0;
    qint64 m_instructionsUsed = 0;
    // Whether a script has met the spent budget since it was last fresh.
    bool m_spentReported = false;
    int m_runDepth = 0;
    // Top-level runs so far, and the emission of the last one, when a delivery started it.
    quint64 m_runCount = 0;
    EmissionKey m_lastEmission;
    quint64 m_lastEmissionRun = 0;
    qint64 m_memoryLimit = 0;
    qint64 m_memoryUsage = 0;
    // The exempt stack block, and whether the next growing reallocation is that stack's.
    void *m_stackBlock = nullptr;
    bool m_findingStack = false;

private:
    Q_DISABLE_COPY(ScriptLimits)

    // allocate for every block but the spare ones, kept apart so that theirs stays short.
    Q_NEVER_INLINE void *reallocate(void *block, size_t oldSize, size_t newSize);
    // The start of a top-level run that a delivery makes under a budget.
    void followEmission(const EmissionKey &emission);
    // [-0, +0] From now on the hook checks at every instruction and call.
    static void checkEveryInstruction(lua_State *state);
};

// Counts a top-level run for the budget for its scope.
class RunScope
{
public:
    enum EndKind { SafePoint, NoSafePoint };
    RunScope(ScriptLimits *limits, lua_State *state, EndKind end = SafePoint, const EmissionKey *emission = nullptr)
        : m_limits(limits), m_end(end)
    {
        m_limits->enterRun(state, emission);
    }
    ~RunScope() { m_limits->leaveRun(m_end == SafePoint); }

private:
    Q_DISABLE_COPY(RunScope)
    ScriptLimits *m_limits;
    EndKind m_end;
};

} // namespace MirtalunePrivate

#endif // SCRIPTLIMITS_P_H
