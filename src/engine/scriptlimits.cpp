#include "scriptlimits_p.h"

#include <cstdlib>
#include <cstring>

// Its poisoning macros do nothing in a build without AddressSanitizer.
#include <sanitizer/asan_interface.h>

namespace MirtalunePrivate {

// A spare block is freed memory as far as Lua is concerned: but for the link to the next one,
// any access to it is a fault.
static void *takeSpareBlock(void **head, size_t size)
{
    void *block = *head;
    std::memcpy(head, block, sizeof(void *));
    ASAN_UNPOISON_MEMORY_REGION(block, size);
    return block;
}

static void keepSpareBlock(void **head, void *block, size_t size)
{
    std::memcpy(block, head, sizeof(void *));
    *head = block;
    ASAN_POISON_MEMORY_REGION(static_cast<char *>(block) + sizeof(void *), size - sizeof(void *));
}

static const char InterruptedMessage[] = "Interrupted.";
const char ScriptLimits::InstructionLimitMessage[] = "Instruction limit exceeded.";

// Between checks the VM runs this many instructions; it bounds how late an interruption is
// seen and how far the budget may be overrun.
static const int CheckInterval = 1000;

void *ScriptLimits::allocate(void *data, void *block, size_t oldSize, size_t newSize)
{
    auto *limits = static_cast<ScriptLimits *>(data);
    // Blocks of method objects first: one is made and freed on every method call.
    const size_t spareSize = limits->m_watchedMethodSize;
    if (!block && newSize == spareSize && limits->m_spareCount > 0) {
        if (limits->m_memoryLimit > 0 && limits->m_memoryUsage + qint64(newSize) > limits->m_memoryLimit)
            return nullptr;
        void *result = takeSpareBlock(&limits->m_spareBlocks, newSize);
        --limits->m_spareCount;
        limits->m_memoryUsage += qint64(newSize);
        if (oldSize == LUA_TUSERDATA) {
            limits->m_lastUserdata = result;
            limits->m_lastUserdataSize = newSize;
        }
        return result;
    }
    if (newSize == 0 && block && oldSize == spareSize && limits->m_spareCount < SpareBlockCount
        && block != limits->m_stackBlock) {
        if (limits->m_methodFreeing)
            limits->m_methodFreeing(limits->m_callbackContext, block);
        keepSpareBlock(&limits->m_spareBlocks, block, oldSize);
        ++limits->m_spareCount;
        limits->m_memoryUsage -= qint64(oldSize);
        return nullptr;
    }
    return limits->reallocate(block, oldSize, newSize);
}

void *ScriptLimits::reallocate(void *block, size_t oldSize, size_t newSize)
{
    // Without a block, oldSize tells the kind of object that Lua is about to make.
    const qint64 held = block ? qint64(oldSize) : 0;
    if (newSize == 0) {
        if (block && oldSize == m_watchedSize && m_freeing)
            m_freeing(m_callbackContext, block);
        else if (block && oldSize == m_watchedMethodSize && m_methodFreeing)
            m_methodFreeing(m_callbackContext, block);
        if (block && block == m_stackBlock)
            m_stackBlock = nullptr;
        std::free(block);
        m_memoryUsage -= held;
        return nullptr;
    }
    const qint64 growth = qint64(newSize) - held;
    bool isStack = block && block == m_stackBlock;
    if (m_findingStack && block && growth > 0) {
        m_findingStack = false;
        isStack = true;
    }
    // Only growth is refused: Lua may not see a shrinking reallocation fail.
    if (m_memoryLimit > 0 && growth > 0 && !isStack && m_memoryUsage + growth > m_memoryLimit)
        return nullptr;
    void *result = std::realloc(block, newSize);
    if (result) {
        if (isStack)
            m_stackBlock = result;
        m_memoryUsage += growth;
        if (!block && oldSize == LUA_TUSERDATA) {
            m_lastUserdata = result;
            m_lastUserdataSize = newSize;
        }
    }
    return result;
}

ScriptLimits::~ScriptLimits()
{
    while (m_spareCount-- > 0)
        std::free(takeSpareBlock(&m_spareBlocks, m_watchedMethodSize));
}

void ScriptLimits::exemptStackOf(lua_State *mainThread)
{
    // The stack is the one block that lua_checkstack reallocates: ask for more room until it
    // does, so that the allocator learns the block.
    for (int room = 2 * LUA_MINSTACK; !m_stackBlock && room <= LUAI_MAXSTACK / 2; room *= 2) {
        m_findingStack = true;
        if (!lua_checkstack(mainThread, room))
            break;
    }
    m_findingStack = false;
}

static void checkLimits(lua_State *state, lua_Debug *);

// [-0, +0] Raises `message`, the error of a limit met. The flag and the spent budget stay as
// they are, and from now on every instruction and call checks them: a script that catches the
// error in a loop meets it again at once, outside the pcall too.
[[noreturn]] static void raiseLimit(lua_State *state, const char *message)
{
    lua_sethook(state, checkLimits, LUA_MASKCOUNT | LUA_MASKCALL, 1);
    lua_pushstring(state, message);
    lua_error(state);
    Q_UNREACHABLE();
}

// [-0, +0] The count hook: raises the message of the limit met, after which it checks at every
// instruction and call.
static void checkLimits(lua_State *state, lua_Debug *)
{
    void *data = nullptr;
    lua_getallocf(state, &data);
    auto *limits = static_cast<ScriptLimits *>(data);
    const char *message = nullptr;
    if (limits->m_interrupted->load(std::memory_order_relaxed)) {
        message = InterruptedMessage;
    } else if (limits->m_instructionLimit > 0 && limits->m_runDepth > 0) {
        limits->m_instructionsUsed += CheckInterval;
        if (limits->m_instructionsUsed > limits->m_instructionLimit) {
            message = ScriptLimits::InstructionLimitMessage;
            limits->m_spentReported = true;
        }
    }
    if (!message) {
        if (lua_gethookcount(state) != CheckInterval)
            ScriptLimits::installHook(state);
        return;
    }
    raiseLimit(state, message);
}

void ScriptLimits::raiseStop(lua_State *state)
{
    Q_ASSERT(m_interrupted->load() || budgetSpent());
    if (m_interrupted->load(std::memory_order_relaxed))
        raiseLimit(state, InterruptedMessage);
    m_spentReported = true;
    raiseLimit(state, InstructionLimitMessage);
}

void ScriptLimits::installHook(lua_State *state)
{
    lua_sethook(state, checkLimits, LUA_MASKCOUNT, CheckInterval);
}

static bool sameEmission(const EmissionKey &last, const EmissionKey &next)
{
    return last.sender == next.sender && last.signalIndex == next.signalIndex && last.arguments == next.arguments
        && (next.serial > last.serial || (next.slotCall != 0 && next.slotCall == last.slotCall));
}

void ScriptLimits::followEmission(const EmissionKey &emission)
{
    const bool goesOn = m_lastEmissionRun == m_runCount && m_runCount != 0 && sameEmission(m_lastEmission, emission);
    ++m_runCount;
    if (!goesOn) {
        m_instructionsUsed = 0;
        m_spentReported = false;
    }
    m_lastEmission = emission;
    m_lastEmissionRun = m_runCount;
}

void ScriptLimits::checkEveryInstruction(lua_State *state)
{
    lua_sethook(state, checkLimits, LUA_MASKCOUNT | LUA_MASKCALL, 1);
}

} // namespace MirtalunePrivate
