// libFuzzer target: every input is one chunk, run in a fresh engine with all libraries but
// io, os and package, beside a published fixture, then collected and torn down.

#include "fuzzfixture.h"

#include <luaengine.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qpointer.h>

namespace {

// A script may loop or allocate for ever; the fuzzer is after crashes, not those.
const qint64 InstructionBudget = 2000000;
const qint64 MemoryBudget = 64 * 1024 * 1024;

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
    {
        LuaEngine engine(libraries);
        engine.setInstructionLimit(InstructionBudget);
        engine.setMemoryLimit(engine.memoryUsage() + MemoryBudget);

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
    }
    // Wrappers asked for their deletion; their engine is gone, so this only frees them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete fixture.data();
    return 0;
}
