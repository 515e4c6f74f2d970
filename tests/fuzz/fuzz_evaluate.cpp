// libFuzzer target: every input is one chunk, run in a fresh engine with all libraries but
// io, os and package, beside a published fixture, then collected and torn down.

#include "fuzzfixture.h"

#include <luaengine.h>

#include "engine/luaengine_p.h"

#include <QtCore/qcoreapplication.h>
#include <QtCore/qpointer.h>

#include <cstdlib>

namespace {

// A script may loop or allocate for ever; the fuzzer is after crashes, not those.
const int InstructionBudget = 2000000;
const size_t MemoryBudget = 64 * 1024 * 1024;

struct Budget
{
    lua_Alloc allocate;
    void *allocatorData;
    size_t used = 0;
    int instructions = 0;
};

Budget *budget = nullptr;

void *cappedAllocate(void *data, void *block, size_t oldSize, size_t newSize)
{
    Budget *b = static_cast<Budget *>(data);
    const size_t old = block ? oldSize : 0;
    if (newSize > old && b->used + (newSize - old) > MemoryBudget)
        return nullptr;
    void *result = b->allocate(b->allocatorData, block, oldSize, newSize);
    if (result || newSize == 0)
        b->used = b->used - old + newSize;
    return result;
}

// Call events matter too: once the budget is spent, a handler that emits the signal it handles
// must stop at its first call, or the fan-out of emissions grows without end.
void countInstructions(lua_State *state, lua_Debug *ar)
{
    if (ar->event == LUA_HOOKCOUNT)
        budget->instructions += 1000;
    if (budget->instructions > InstructionBudget)
        luaL_error(state, "instruction budget exhausted");
}

LuaValue emitFromHost(LuaContext *context, LuaEngine *)
{
    if (auto *fixture = qobject_cast<FuzzFixture *>(context->data().toQObject()))
        emit fixture->fired(context->argument(0).toInteger(), context->argument(1).toString());
    return LuaValue();
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_evaluate";
    static char *argv[] = { name, nullptr };
    static QCoreApplication application(argc, argv);

    const LuaEngine::StandardLibraries libraries = LuaEngine::BaseLibrary | LuaEngine::TableLibrary
        | LuaEngine::StringLibrary | LuaEngine::MathLibrary | LuaEngine::DebugLibrary
        | LuaEngine::CoroutineLibrary | LuaEngine::Bit32Library;
    QPointer<FuzzFixture> fixture = new FuzzFixture;
    fixture->setObjectName(QStringLiteral("host"));
    (new FuzzFixture(fixture))->setObjectName(QStringLiteral("child"));
    (new QObject(fixture))->setObjectName(QStringLiteral("plain"));
    Budget limits; // outlives the engine, whose teardown still allocates through it
    {
        LuaEngine engine(libraries);
        lua_State *state = LuaEnginePrivate::get(&engine)->currentState();
        limits.allocate = lua_getallocf(state, &limits.allocatorData);
        budget = &limits;
        lua_setallocf(state, cappedAllocate, &limits);
        lua_sethook(state, countInstructions, LUA_MASKCOUNT | LUA_MASKCALL, 1000);

        LuaValue globals = engine.globalTable();
        globals.setProperty(QStringLiteral("host"), engine.newQObject(fixture));
        globals.setProperty(QStringLiteral("owned"),
                            engine.newQObject(new FuzzFixture, LuaEngine::EngineOwnership));
        globals.setProperty(QStringLiteral("hidden"),
                            engine.newQObject(fixture, LuaEngine::HostOwnership,
                                              LuaEngine::HideSlots | LuaEngine::HideChildObjects
                                                  | LuaEngine::CreateDynamicProperties));
        globals.setProperty(QStringLiteral("emit"), engine.newFunction(emitFromHost, engine.newQObject(fixture)));
        globals.setProperty(QStringLiteral("blob"), engine.newVariant(QVariant(QStringList{ QStringLiteral("a") })));

        engine.evaluate(QString::fromUtf8(reinterpret_cast<const char *>(data), int(size)), QStringLiteral("fuzz"));
        // Seeds should run to their end; this shows why one did not.
        static const bool verbose = qEnvironmentVariableIsSet("MIRTALUNE_FUZZ_VERBOSE");
        if (verbose && engine.hasUncaughtException())
            qWarning("uncaught: %s", qPrintable(engine.uncaughtException().toString()));
        if (fixture) {
            emit fixture->fired(1, QStringLiteral("x"));
            emit fixture->pinged();
        }
        QCoreApplication::processEvents();
        engine.collectGarbage();
        lua_sethook(state, nullptr, 0, 0);
    }
    // Wrappers asked for their deletion; their engine is gone, so this only frees them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete fixture.data();
    budget = nullptr;
    return 0;
}
