// libFuzzer target: every input is one chunk, run in a fresh engine with all libraries but
// io, os and package, beside a published fixture and the modules of tests/fuzz/modules, then
// collected and torn down.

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

// make(ownership, parented): a new fixture, wrapped with that ownership; a parented one is a
// child of the data value's object, named "made".
LuaValue make(LuaContext *context, LuaEngine *engine)
{
    QObject *parent = context->argument(1).toBool() ? context->data().toQObject() : nullptr;
    auto *object = new FuzzFixture(parent);
    object->setObjectName(QStringLiteral("made"));
    (new QObject(object))->setObjectName(QStringLiteral("plain"));
    const int ownership = context->argument(0).isValid() ? context->argument(0).toInteger()
                                                          : int(LuaEngine::EngineOwnership);
    // A host-owned object without a parent would outlive the input: it goes with the engine.
    if (!parent && ownership != LuaEngine::EngineOwnership && ownership != LuaEngine::ParentOrEngineOwnership)
        object->setParent(engine);
    return engine->newQObject(object, LuaEngine::ValueOwnership(ownership));
}

// sandbox(libraries): a new environment; without an argument, the default libraries. Scripts
// run code in it with load(source, name, 't', env).
LuaValue sandbox(LuaContext *context, LuaEngine *engine)
{
    if (!context->argument(0).isValid())
        return engine->newEnvironment();
    return engine->newEnvironment(LuaEngine::StandardLibraries(QFlag(context->argument(0).toInteger())));
}

// Ends the engine the one way allowed from inside a call into it: the deletion waits until
// the last call has returned.
LuaValue dropEngine(LuaContext *, LuaEngine *engine)
{
    engine->deleteLater();
    return LuaValue();
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_evaluate";
    static char *argv[] = { name, nullptr };
    // Registry buckets, and so the order of some deliveries, follow Qt's hash seed.
    static const bool fixedSeed = qputenv("QT_HASH_SEED", "0");
    static QCoreApplication application(argc, argv);
    Q_UNUSED(fixedSeed);

    const LuaEngine::StandardLibraries libraries = LuaEngine::BaseLibrary | LuaEngine::TableLibrary
        | LuaEngine::StringLibrary | LuaEngine::MathLibrary | LuaEngine::DebugLibrary
        | LuaEngine::CoroutineLibrary | LuaEngine::Bit32Library;
    QPointer<FuzzFixture> fixture = new FuzzFixture;
    fixture->setObjectName(QStringLiteral("host"));
    (new FuzzDerived(fixture))->setObjectName(QStringLiteral("child"));
    (new QObject(fixture))->setObjectName(QStringLiteral("plain"));
    auto *ownedObject = new FuzzFixture;
    (new FuzzDerived(ownedObject))->setObjectName(QStringLiteral("child"));
    QPointer<LuaEngine> engine = new LuaEngine(libraries);
    engine->setInstructionLimit(InstructionBudget);
    engine->setMemoryLimit(engine->memoryUsage() + MemoryBudget);
    engine->setModuleSearchPaths({ QStringLiteral(MIRTALUNE_FUZZ_MODULES) });

    LuaValue globals = engine->globalTable();
    globals.setProperty(QStringLiteral("host"), engine->newQObject(fixture));
    globals.setProperty(QStringLiteral("owned"), engine->newQObject(ownedObject, LuaEngine::EngineOwnership));
    globals.setProperty(QStringLiteral("hidden"),
                        engine->newQObject(fixture, LuaEngine::HostOwnership,
                                           LuaEngine::HideSlots | LuaEngine::HideChildObjects
                                               | LuaEngine::CreateDynamicProperties));
    globals.setProperty(QStringLiteral("emit"), engine->newFunction(emitFromHost, engine->newQObject(fixture)));
    globals.setProperty(QStringLiteral("make"), engine->newFunction(make, engine->newQObject(fixture)));
    globals.setProperty(QStringLiteral("dropEngine"), engine->newFunction(dropEngine));
    globals.setProperty(QStringLiteral("sandbox"), engine->newFunction(sandbox));
    globals.setProperty(QStringLiteral("blob"), engine->newVariant(QVariant(QStringList{ QStringLiteral("a") })));
    globals = LuaValue();

    engine->evaluate(QString::fromUtf8(reinterpret_cast<const char *>(data), int(size)), QStringLiteral("fuzz"));
    // Seeds should run to their end; this shows why one did not.
    static const bool verbose = qEnvironmentVariableIsSet("MIRTALUNE_FUZZ_VERBOSE");
    if (verbose && engine->hasUncaughtException())
        qWarning("uncaught: %s", qPrintable(engine->uncaughtException().toString()));
    // The host emits, runs its event loop (the deletions the chunk asked for, the engine's own
    // among them), and emits again to what is left.
    for (int round = 0; round < 2; ++round) {
        if (fixture && engine)
            emit fixture->fired(1, QStringLiteral("x"));
        // A handler of fired may have deleted the fixture, or the engine.
        if (fixture && engine)
            emit fixture->pinged();
        // A signal with a default argument, which handlers may have connected as its clone.
        if (fixture && engine)
            emit fixture->landed(3);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    if (engine)
        engine->collectGarbage();
    delete engine.data();
    // Wrappers asked for their deletion; their engine is gone, so this only frees them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete fixture.data();
    return 0;
}
