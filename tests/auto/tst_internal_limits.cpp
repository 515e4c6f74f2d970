#include <luaengine.h>

#include "engine/luaengine_p.h"

#include <QtTest/QtTest>

#include <atomic>
#include <thread>

using namespace MirtalunePrivate;

// Runs `script` while another thread interrupts the engine once it has started.
static QList<LuaValue> evaluateInterrupted(LuaEngine &engine, const QString &script)
{
    // Shared by both threads, hence atomic: the script's thread sets it and the interrupter polls
    // it.
    std::atomic<bool> started { false };
    // The script has to call started() itself. If it fails before that, the interrupter spins
    // forever and the join below never returns. The function carries a pointer to a local of this
    // call, so nothing may call it once this helper has returned.
    engine.globalTable().setProperty(QStringLiteral("started"),
                                     engine.newFunction([](LuaContext *context, LuaEngine *) {
                                         static_cast<std::atomic<bool> *>(
                                             context->data().toVariant().value<void *>())->store(true);
                                         return LuaValue();
                                     }, engine.newVariant(QVariant::fromValue<void *>(&started))));
    std::thread interrupter([&] {
        while (!started.load())
            std::this_thread::yield();
        // The pause lets the script get well into its loop, so that the interruption meets running
        // code and not the first instructions after started().
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        engine.setInterrupted(true);
    });
    const QList<LuaValue> results = engine.evaluate(script);
    // Joined before returning because the thread uses `started` and `engine` by reference.
    interrupter.join();
    return results;
}

static int stackHeight(LuaEngine &engine)
{
    // Reads the engine's current state. Tests compare two readings taken outside any script, so a
    // difference means that values were left behind or that too many were popped.
    return lua_gettop(LuaEnginePrivate::get(&engine)->currentState());
}

static int contextDepth(LuaEngine &engine)
{
    // An idle engine has one frame, so the tests expect 1 after a run. A higher number would mean
    // that a stopped call never removed its frame.
    return LuaEnginePrivate::get(&engine)->m_frames.size();
}

static LuaValue callArgument(LuaContext *context, LuaEngine *)
{
    // Goes from Lua into C++ and back into Lua, which makes the inner call a nested one. A failed
    // call gives an empty list, for which value(0) yields a default LuaValue instead of reading
    // out of range.
    return context->argument(0).call().value(0);
}

// Static because countRun is a plain function without state and the count is read after the engine
// is gone. Tests that use it set it to zero first.
static int finaliserRuns = 0;
static LuaValue countRun(LuaContext *, LuaEngine *)
{
    ++finaliserRuns;
    return LuaValue();
}

// Emits from its destructor, so that deleting it from the engine's __gc enters Lua.
class Doomed : public QObject
{
    Q_OBJECT
public:
    // Emitted from this destructor's body, while the connections still exist: ~QObject, which
    // drops them, runs afterwards.
    ~Doomed() override { emit dying(); }
signals:
    void dying();
};

// Its slot emits: a script can connect a signal of its own to it many times over.
class Relay : public QObject
{
    Q_OBJECT
public slots:
    void fire(int value) { emit fired(value); }
    // Takes no argument so that pinged() can be connected to it, which turns one pinged() into one
    // fired() for each connection.
    void pass() { emit fired(0); }
signals:
    void fired(int value);
    void pinged();
};

// Shaped as the fuzz targets' host: a slot that emits a signal with a string, a signal without
// arguments, a child of its own class. Counts the calls that reach its slots through
// connections, and those of them made while the budget of the engine under test is spent.
class Host : public QObject
{
    Q_OBJECT
public:
    explicit Host(QObject *parent = nullptr) : QObject(parent) {}
    static const ScriptLimits *s_limits;
    static int s_connectedCalls;
    static int s_lateCalls;

public slots:
    void fire(int value)
    {
        count();
        emit fired(value, objectName());
    }
    void relay()
    {
        count();
        emit pinged();
    }

signals:
    void fired(int value, const QString &text);
    void pinged();

private:
    void count()
    {
        if (!sender())
            return;
        ++s_connectedCalls;
        s_lateCalls += int(s_limits->budgetSpent());
    }
};
const ScriptLimits *Host::s_limits = nullptr;
int Host::s_connectedCalls = 0;
int Host::s_lateCalls = 0;

// Takes containers from scripts and hands them back; echoInterrupted interrupts the engine
// before it answers.
class Store : public QObject
{
    Q_OBJECT
public:
    LuaEngine *engine = nullptr;
public slots:
    int take(const QVariantList &items) { return items.size(); }
    QVariant echo(const QVariant &value) { return value; }
    QVariant echoInterrupted(const QVariant &value)
    {
        engine->setInterrupted(true);
        return value;
    }
};

// Interrupts the engine, then converts its argument as the host would.
static bool convertedWhileInterrupted = false;
static LuaValue interruptAndConvert(LuaContext *context, LuaEngine *engine)
{
    engine->setInterrupted(true);
    convertedWhileInterrupted = context->argument(0).toVariantList().size() == 30000;
    return LuaValue();
}

// list: 30000 numbers, small: 1000, shared: 14 levels of a table twice in the next.
static const char ConversionTables[] =
    "list = {} for i = 1, 30000 do list[i] = i end small = {} for i = 1, 1000 do small[i] = i end "
    "shared = {1} for i = 1, 14 do shared = {shared, shared} end calls = 0";

class tst_InternalLimits : public QObject
{
    Q_OBJECT
private slots:
    void interruptStopsRunawayScripts_data();
    void interruptStopsRunawayScripts();
    void interruptStaysUntilCleared();
    void instructionLimit_data();
    void instructionLimit();
    void conversionsCountAgainstTheBudget_data();
    void conversionsCountAgainstTheBudget();
    void conversionsStopWhenInterrupted();
    void memoryCapStopsEndlessGrowth();
    void hostCallsUnderTheCapAreNeutral();
    void scriptCodeLuaRunsUnhooked_data();
    void scriptCodeLuaRunsUnhooked();
    void destroyingEngineBoundsFinalisers_data();
    void destroyingEngineBoundsFinalisers();
    void destroyingEngineBoundsCollectingFinalisers();
    void hostOperationsAfterAStop_data();
    void hostOperationsAfterAStop();
    void oneEmissionSharesOneBudget_data();
    void oneEmissionSharesOneBudget();
    void spentBudgetStopsDirectConnections_data();
    void spentBudgetStopsDirectConnections();
    void branchingSlotCallsCountAgainstTheBudget_data();
    void branchingSlotCallsCountAgainstTheBudget();
};

void tst_InternalLimits::interruptStopsRunawayScripts_data()
{
    QTest::addColumn<QString>("script");
    QTest::newRow("plain loop") << "started() while true do end";
    // If pcall could absorb the stop for good, the outer loop would begin another round and
    // evaluate() would not return.
    QTest::newRow("pcall cannot swallow it") << "started() while true do pcall(function() while true do end end) end";
    QTest::newRow("error handler cannot swallow it")
        << "started() while true do xpcall(function() while true do end end, function(e) return e end) end";
    // A coroutine runs on a Lua state of its own, so the stop has to work there and then travel
    // through the resuming call to the main chunk.
    QTest::newRow("inside a coroutine") << "started() coroutine.wrap(function() while true do end end)()";
}

void tst_InternalLimits::interruptStopsRunawayScripts()
{
    QFETCH(QString, script);
    LuaEngine engine;
    const int height = stackHeight(engine);
    // An empty list alone proves little, as a chunk without a return value gives one too. The
    // exception text checked below tells the two apart.
    QVERIFY(evaluateInterrupted(engine, script).isEmpty());
    QVERIFY(engine.isInterrupted());
    // coroutine.wrap puts the position of the resuming call in front of the message.
    QVERIFY2(engine.uncaughtException().toString().endsWith(QLatin1String("Interrupted.")),
             qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(stackHeight(engine), height);
    QCOMPARE(contextDepth(engine), 1);
}

void tst_InternalLimits::interruptStaysUntilCleared()
{
    LuaEngine engine;
    LuaValue function = engine.evaluate(QStringLiteral("return function() return 1 end")).value(0);
    engine.setInterrupted(true);
    // Even a chunk too short to reach a periodic check is stopped.
    QVERIFY(engine.evaluate(QStringLiteral("return 1")).isEmpty());
    QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("Interrupted."));
    // Clears the exception but not the interruption, so the call that follows must fail with the
    // same message. This also shows that calling a function held by the host is stopped just as
    // evaluate() is.
    engine.clearExceptions();
    QVERIFY(function.call().isEmpty());
    QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("Interrupted."));

    engine.setInterrupted(false);
    // The sum of 1 to 5000 is 5000 * 5001 / 2 = 12502500.
    QCOMPARE(engine.evaluate(QStringLiteral("local n = 0 for i = 1, 5000 do n = n + i end return n")).value(0).toInteger(),
             12502500);
    QCOMPARE(function.call().value(0).toInteger(), 1);
    // Nothing cleared the second exception explicitly, so the successful runs above must have
    // dropped it.
    QVERIFY(!engine.hasUncaughtException());
}

void tst_InternalLimits::instructionLimit_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("exceeds");
    // A thousand rounds of a few instructions each stay far below the 200000 that the test allows.
    QTest::newRow("short loop") << "local n = 0 for i = 1, 1000 do n = n + 1 end return n" << false;
    QTest::newRow("long loop") << "local n = 0 for i = 1, 1e8 do n = n + 1 end return n" << true;
    QTest::newRow("pcall cannot swallow it")
        << "while true do pcall(function() for i = 1, 1e8 do end end) end" << true;
    // Each call alone stays far below the limit; together they do not.
    QTest::newRow("nested Lua calls")
        << "local function f() local n = 0 for i = 1, 20000 do n = n + 1 end return n end "
           "local t = 0 for i = 1, 20 do t = t + f() end return t" << true;
    // As above, but each call passes through C++. With at least two instructions a round, one call
    // of f costs 40000 or more and twenty cost over 800000. If a nested host call started a new
    // budget, the script would finish.
    QTest::newRow("through native calls")
        << "local function f() local n = 0 for i = 1, 20000 do n = n + 1 end return n end "
           "local t = 0 for i = 1, 20 do t = t + callArgument(f) end return t" << true;
    // Few instructions, but each failure has the engine write a backtrace.
    QTest::newRow("failing host calls count their backtraces")
        << "local function f() error('x') end for i = 1, 1000 do callArgument(f) end return 1" << true;
}

void tst_InternalLimits::instructionLimit()
{
    QFETCH(QString, script);
    QFETCH(bool, exceeds);
    LuaEngine engine;
    engine.globalTable().setProperty(QStringLiteral("callArgument"), engine.newFunction(callArgument));
    engine.setInstructionLimit(200000);
    const int height = stackHeight(engine);
    const QList<LuaValue> results = engine.evaluate(script);
    // The scripts that stay within the limit return a value, so an empty list means that the run
    // was stopped.
    QCOMPARE(results.isEmpty(), exceeds);
    QCOMPARE(engine.uncaughtException().toString(),
             exceeds ? QStringLiteral("Instruction limit exceeded.") : QString());
    QCOMPARE(stackHeight(engine), height);
    QCOMPARE(contextDepth(engine), 1);

    // Every top-level run has a budget of its own.
    QCOMPARE(engine.evaluate(QStringLiteral("return 7")).value(0).toInteger(), 7);
    // Zero switches the limit off: the loop below needs more than 300000 instructions, which the
    // earlier limit of 200000 would have stopped.
    engine.setInstructionLimit(0);
    QCOMPARE(engine.evaluate(QStringLiteral("local n = 0 for i = 1, 300000 do n = n + 1 end return n"))
                 .value(0).toInteger(), 300000);
}

void tst_InternalLimits::conversionsCountAgainstTheBudget_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("exceeds");
    QTest::newRow("one conversion within the budget") << "return store:take(small)" << false;
    QTest::newRow("table to a host list") << "return store:take(list)" << true;
    // Every place that shares a host value gets a table of its own: 2^15 of them.
    QTest::newRow("shared host value back to Lua") << "return store:echo(shared)" << true;
    // The VM alone would allow some 30000 calls.
    QTest::newRow("small conversions over and over")
        << "while true do calls = calls + 1 store:take(small) end" << true;
}

// Converted elements count as instructions, and a conversion that spends the budget stops.
void tst_InternalLimits::conversionsCountAgainstTheBudget()
{
    QFETCH(QString, script);
    QFETCH(bool, exceeds);
    LuaEngine engine;
    Store store;
    engine.globalTable().setProperty(QStringLiteral("store"), engine.newQObject(&store));
    engine.evaluate(QString::fromLatin1(ConversionTables));
    engine.setInstructionLimit(200000);
    const QList<LuaValue> results = engine.evaluate(script);
    QCOMPARE(engine.uncaughtException().toString(),
             exceeds ? QStringLiteral("Instruction limit exceeded.") : QString());
    QCOMPARE(results.isEmpty(), exceeds);
    QVERIFY(engine.globalTable().property(QStringLiteral("calls")).toInteger() < 1000);
    // The host's own conversions between runs are not counted.
    QCOMPARE(engine.globalTable().property(QStringLiteral("list")).toVariantList().size(), 30000);
}

void tst_InternalLimits::conversionsStopWhenInterrupted()
{
    LuaEngine engine;
    Store store;
    store.engine = &engine;
    engine.globalTable().setProperty(QStringLiteral("store"), engine.newQObject(&store));
    engine.globalTable().setProperty(QStringLiteral("interruptAndConvert"), engine.newFunction(interruptAndConvert));
    engine.evaluate(QString::fromLatin1(ConversionTables));
    const LuaValue list = engine.globalTable().property(QStringLiteral("list"));

    // A host conversion inside a run stops, and the run with it.
    convertedWhileInterrupted = true;
    engine.evaluate(QStringLiteral("interruptAndConvert(list) return 1"));
    QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("Interrupted."));
    QVERIFY(!convertedWhileInterrupted);
    engine.setInterrupted(false);
    QCOMPARE(list.toVariantList().size(), 30000);

    // Pushed whole, the shared value would take past the cap some 2^15 tables.
    engine.collectGarbage();
    engine.setMemoryLimit(engine.memoryUsage() + 1024 * 1024);
    engine.evaluate(QStringLiteral("return store:echoInterrupted(shared)"));
    QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("Interrupted."));
}

void tst_InternalLimits::memoryCapStopsEndlessGrowth()
{
    LuaEngine engine;
    // Collected first so that the baseline holds live data only, since the limit and the later
    // comparison both build on it.
    engine.collectGarbage();
    const qint64 baseline = engine.memoryUsage();
    QVERIFY(baseline > 0);
    engine.setMemoryLimit(baseline + 4 * 1024 * 1024);
    const int height = stackHeight(engine);
    // Every string stays reachable through t, so collecting garbage cannot make room and the limit
    // must end the loop.
    QVERIFY(engine.evaluate(QStringLiteral("local t = {} local i = 0 while true do i = i + 1 t[i] = tostring(i) end")).isEmpty());
    QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("not enough memory"));
    QVERIFY(engine.memoryUsage() <= engine.memoryLimit());
    QCOMPARE(stackHeight(engine), height);
    QCOMPARE(contextDepth(engine), 1);

    engine.collectGarbage();
    // The table was local to the stopped chunk, so a collection can free it. One MiB of slack
    // allows for what the engine itself keeps, yet is well below the 4 MiB the script was given.
    QVERIFY(engine.memoryUsage() < baseline + 1024 * 1024);
    // The limit is still set here: reaching it once must not prevent later work that fits.
    QCOMPARE(engine.evaluate(QStringLiteral("local t = {} for i = 1, 1000 do t[i] = i end return #t")).value(0).toInteger(), 1000);
    QVERIFY(!engine.hasUncaughtException());
}

void tst_InternalLimits::hostCallsUnderTheCapAreNeutral()
{
    LuaEngine engine;
    // Both values are made before the limit is set, so the calls below fail for want of memory and
    // not for want of a table or function.
    LuaValue table = engine.evaluate(QStringLiteral("return {}")).value(0);
    LuaValue function = engine.evaluate(QStringLiteral("return function(s) return s .. s end")).value(0);
    // Userdata with a finaliser take two cycles to go; with no garbage left, Lua's emergency
    // collection cannot make room either.
    engine.collectGarbage();
    engine.collectGarbage();
    const int height = stackHeight(engine);
    // With the limit at the present usage, any net growth fails. Each host call below must report
    // that through an invalid value or an empty list and leave the stack balanced.
    engine.setMemoryLimit(engine.memoryUsage());

    QVERIFY(!engine.newObject().isValid());
    QVERIFY(!engine.newVariant(QVariant(1)).isValid());
    QVERIFY(!engine.newQObject(this).isValid());
    // setProperty() is used without a result here, so only the stack and frame checks below can
    // show a failure that was not undone.
    table.setProperty(QStringLiteral("a fresh key that needs room"), LuaValue(1));
    QVERIFY(function.call({ LuaValue(QString(1000, QLatin1Char('x'))) }).isEmpty());
    QVERIFY(engine.evaluate(QStringLiteral("return 1")).isEmpty());
    QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("not enough memory"));
    QCOMPARE(stackHeight(engine), height);
    QCOMPARE(contextDepth(engine), 1);

    // Zero removes the limit. The function that failed above then works again, so the failure did
    // not damage the value held by the host.
    engine.setMemoryLimit(0);
    QVERIFY(engine.newObject().isTable());
    QCOMPARE(function.call({ LuaValue("ab") }).value(0).toString(), QStringLiteral("abab"));
}

void tst_InternalLimits::scriptCodeLuaRunsUnhooked_data()
{
    QTest::addColumn<bool>("interrupt");
    QTest::addColumn<QString>("script");
    const QString finaliser = QStringLiteral("setmetatable({}, { __gc = function() while true do end end }) collectgarbage()");
    // Lua marks an object for finalisation when setmetatable finds a __gc field, whatever its
    // type, but looks up the function only when the object is collected. Here the field is `true`
    // at first and the endless function replaces it later, so handling finalisers at the
    // setmetatable call alone would miss it.
    const QString lateFinaliser = QStringLiteral("local mt = { __gc = true } setmetatable({}, mt) "
                                                 "mt.__gc = function() while true do end end collectgarbage()");
    // Clearing the global lets the collector delete the Doomed object, whose destructor emits
    // dying() and so enters the endless handler from within the collection.
    const QString handler = QStringLiteral("doomed.dying:connect(function() while true do end end) doomed = nil collectgarbage()");
    QTest::newRow("finaliser, interrupted") << true << finaliser;
    QTest::newRow("finaliser, over budget") << false << finaliser;
    QTest::newRow("finaliser set after the metatable, interrupted") << true << lateFinaliser;
    QTest::newRow("finaliser set after the metatable, over budget") << false << lateFinaliser;
    QTest::newRow("handler of an object the collector deletes, interrupted") << true << handler;
    QTest::newRow("handler of an object the collector deletes, over budget") << false << handler;
}

// Lua runs finalisers with its hooks off, and so what the engine's own __gc reaches.
void tst_InternalLimits::scriptCodeLuaRunsUnhooked()
{
    QFETCH(bool, interrupt);
    QFETCH(QString, script);
    LuaEngine engine;
    // EngineOwnership makes the engine delete the object once it is collected; the handler rows
    // depend on that.
    engine.globalTable().setProperty(QStringLiteral("doomed"), engine.newQObject(new Doomed, LuaEngine::EngineOwnership));
    // The chunk goes on after the collection: what stopped the finaliser stops it too.
    script += QStringLiteral(" for i = 1, 1e7 do end return 'went on'");
    const int height = stackHeight(engine);
    if (interrupt) {
        QVERIFY(evaluateInterrupted(engine, QStringLiteral("started() ") + script).isEmpty());
    } else {
        engine.setInstructionLimit(100000);
        QVERIFY(engine.evaluate(script).isEmpty());
    }
    const QString expected = interrupt ? QStringLiteral("Interrupted.") : QStringLiteral("Instruction limit exceeded.");
    // Looks for the text anywhere in the message, as an error passing through a finaliser or a
    // handler may have other text around it.
    QVERIFY2(engine.uncaughtException().toString().contains(expected), qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(stackHeight(engine), height);
    QCOMPARE(contextDepth(engine), 1);

    engine.setInterrupted(false);
    engine.setInstructionLimit(0);
    // A second full collection must finish with both limits off, so no endless finaliser may be
    // left waiting.
    QCOMPARE(engine.evaluate(QStringLiteral("collectgarbage() return 1")).value(0).toInteger(), 1);
}

void tst_InternalLimits::destroyingEngineBoundsFinalisers_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("stopped");
    // The global `kept` holds the object until the engine is destroyed, so its finaliser runs
    // during teardown and not before.
    QTest::newRow("a finaliser that ends") << "kept = setmetatable({}, { __gc = function() ran() end })" << false;
    QTest::newRow("an endless finaliser") << "kept = setmetatable({}, { __gc = function() ran() while true do end end })" << true;
    // Lua finalises in the reverse order of marking. `doomed` was created before the script ran,
    // so it still exists when this finaliser connects the handler, and its own deletion then
    // starts the endless loop.
    QTest::newRow("an endless handler of an object deleted meanwhile")
        << "kept = setmetatable({}, { __gc = function() ran() doomed.dying:connect(function() while true do end end) end })"
        << true;
}

void tst_InternalLimits::destroyingEngineBoundsFinalisers()
{
    QFETCH(QString, script);
    QFETCH(bool, stopped);
    finaliserRuns = 0;
    QScopedPointer<LuaEngine> engine(new LuaEngine);
    engine->globalTable().setProperty(QStringLiteral("ran"), engine->newFunction(countRun));
    engine->globalTable().setProperty(QStringLiteral("doomed"), engine->newQObject(new Doomed, LuaEngine::EngineOwnership));
    engine->evaluate(script);
    QVERIFY(!engine->hasUncaughtException());
    // Qt Test fails the test when an announced message does not arrive, so this checks the warning
    // as well as hiding it.
    if (stopped)
        QTest::ignoreMessage(QtWarningMsg, "Script code stopped: it ran too long while the engine was destroyed.");
    // Destroys the engine here, so that the count can be read afterwards.
    engine.reset();
    // Holds for the stopped rows too, because ran() comes before the endless part.
    QCOMPARE(finaliserRuns, 1);
}

// Each finaliser is too short for the count hook to see, but collects the whole heap: teardown
// stops them by time, not only by instructions.
void tst_InternalLimits::destroyingEngineBoundsCollectingFinalisers()
{
    finaliserRuns = 0;
    QScopedPointer<LuaEngine> engine(new LuaEngine);
    engine->globalTable().setProperty(QStringLiteral("ran"), engine->newFunction(countRun));
    // The 20000 objects with finalisers and the 50000 ballast tables are all reachable from
    // globals, so they last until teardown, and the ballast makes each collection costly.
    engine->evaluate(QStringLiteral(
        "local mt = { __gc = function() ran() collectgarbage() end } "
        "keep = {} for i = 1, 20000 do keep[i] = setmetatable({}, mt) end "
        "ballast = {} for i = 1, 50000 do ballast[i] = { i } end"));
    QVERIFY(!engine->hasUncaughtException());
    QTest::ignoreMessage(QtWarningMsg, "Script code stopped: it ran too long while the engine was destroyed.");
    engine.reset();
    // How many finalisers run before time is up depends on the machine, so the test asks only that
    // some ran and some did not.
    QVERIFY(finaliserRuns > 0);
    QVERIFY(finaliserRuns < 20000);
}

void tst_InternalLimits::hostOperationsAfterAStop_data()
{
    QTest::addColumn<QString>("stop");
    QTest::newRow("instruction budget") << "budget";
    QTest::newRow("interruption") << "interruption";
    QTest::newRow("memory cap") << "memory";
}

// Whatever stopped the last run, the next host operation works as on a fresh engine.
void tst_InternalLimits::hostOperationsAfterAStop()
{
    QFETCH(QString, stop);
    LuaEngine engine;
    const LuaValue function = engine.evaluate(QStringLiteral("return function(s) return s .. '!' end")).value(0);
    if (stop == QLatin1String("budget")) {
        engine.setInstructionLimit(100000);
        engine.evaluate(QStringLiteral("while true do end"));
    } else if (stop == QLatin1String("interruption")) {
        evaluateInterrupted(engine, QStringLiteral("started() while true do end"));
        // The interruption lasts until it is cleared. The other two branches leave their limit
        // set, so the operations below must succeed under it.
        engine.setInterrupted(false);
    } else {
        engine.collectGarbage();
        engine.setMemoryLimit(engine.memoryUsage() + 1024 * 1024);
        engine.evaluate(QStringLiteral("local t = {} local i = 0 while true do i = i + 1 t[i] = tostring(i) end"));
    }
    // Makes sure that the run really was stopped; otherwise the checks below would prove nothing.
    QVERIFY(engine.hasUncaughtException());
    // Measured after the stop, so the comparison at the end covers the host operations alone.
    const int height = stackHeight(engine);

    QVERIFY(engine.newFunction(callArgument).isValid());
    QVERIFY(engine.newObject().isTable());
    QVERIFY(engine.newQObject(this).isQObject());
    QCOMPARE(function.call({ LuaValue("a") }).value(0).toString(), QStringLiteral("a!"));
    QCOMPARE(engine.evaluate(QStringLiteral("return 2")).value(0).toInteger(), 2);
    QVERIFY(!engine.hasUncaughtException());
    QCOMPARE(stackHeight(engine), height);
}

void tst_InternalLimits::oneEmissionSharesOneBudget_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("pinged");
    QTest::addColumn<int>("emissions");
    // The two bounds are equal where the number of handler runs is exact, and apart where it
    // depends on what each step costs.
    QTest::addColumn<int>("minRuns");
    QTest::addColumn<int>("maxRuns");
    QTest::addColumn<bool>("exceeds");
    // Counts before it loops, so a run that is stopped still shows in the total.
    const QString endless = QStringLiteral("function() runs = runs + 1 while true do end end");
    // About 60 % of the budget.
    const QString long_ = QStringLiteral("function() runs = runs + 1 for i = 1, 60000 do end end");
    // The first handler uses up the whole budget, so the other 49 must not even reach their
    // counting line: one run in all.
    QTest::newRow("endless handlers of one emission")
        << "for i = 1, 50 do relay.fired:connect(" + endless + ") end" << false << 1 << 1 << 1 << true;
    // The first handler spends about 60000 of 100000 instructions. The second starts, is counted,
    // and is stopped after roughly 40000 more, which gives two runs and an exceeded limit.
    QTest::newRow("two long handlers of one emission")
        << "for i = 1, 2 do relay.fired:connect(" + long_ + ") end" << false << 1 << 2 << 2 << true;
    // Three emissions cost about 180000 instructions together but 60000 each, so this passes only
    // if each emission begins with a fresh budget.
    QTest::newRow("a long handler of each of three emissions")
        << "relay.fired:connect(" + long_ + ")" << false << 3 << 3 << 3 << false;
    // Each slot call emits to the endless handler: one host emission still.
    QTest::newRow("endless handler behind direct connections")
        << "for i = 1, 50 do relay.pinged:connect(relay, relay.pass) end relay.fired:connect(" + endless + ")"
        << true << 1 << 1 << 1 << true;
    // Each run connects two more and emits again: the work of an emission grows with every one
    // unless the budget is the emission's.
    QTest::newRow("handlers that multiply and emit again")
        << "local function grow() runs = runs + 1 relay.fired:connect(grow) relay.fired:connect(grow) "
           "relay:fire(1) end relay.fired:connect(grow)"
        << false << 3 << 3 << 3000 << true;
}

// A script cannot multiply its budget by connecting more handlers: whatever one emission of the
// host delivers shares one budget, and the next emission has a fresh one.
void tst_InternalLimits::oneEmissionSharesOneBudget()
{
    QFETCH(QString, script);
    QFETCH(bool, pinged);
    QFETCH(int, emissions);
    QFETCH(int, minRuns);
    QFETCH(int, maxRuns);
    QFETCH(bool, exceeds);
    // Silences that logging category while handlers are being stopped. The filter applies to the
    // whole process, so it is reset after the emissions.
    QLoggingCategory::setFilterRules(QStringLiteral("mirtalune.script.warning=false"));
    LuaEngine engine;
    Relay relay;
    // The relay lives on the C++ stack, so it is passed without EngineOwnership: the engine must
    // not delete it.
    engine.globalTable().setProperty(QStringLiteral("relay"), engine.newQObject(&relay));
    engine.setInstructionLimit(100000);
    // Only makes connections, which must fit within the limit themselves; the handlers run later,
    // when the host emits.
    engine.evaluate(QStringLiteral("runs = 0 ") + script);
    QVERIFY(!engine.hasUncaughtException());
    for (int i = 0; i < emissions; ++i) {
        if (pinged)
            emit relay.pinged();
        else
            emit relay.fired(i);
    }
    QLoggingCategory::setFilterRules(QString());
    const int runs = engine.globalTable().property(QStringLiteral("runs")).toInteger();
    QVERIFY2(runs >= minRuns && runs <= maxRuns, qPrintable(QString::number(runs)));
    // An emission returns nothing to the host, so a stopped handler is seen through the exception
    // it leaves on the engine.
    QCOMPARE(engine.uncaughtException().toString(),
             exceeds ? QStringLiteral("Instruction limit exceeded.") : QString());
    QCOMPARE(engine.evaluate(QStringLiteral("return 7")).value(0).toInteger(), 7);
}

void tst_InternalLimits::spentBudgetStopsDirectConnections_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("maxCalls");
    QTest::addColumn<QString>("later");
    // Each handler run connects one more handler and emits again, beside a direct connection
    // that re-emits the signal its slot is connected to: the emissions branch at every level,
    // and the skipped deliveries grew without bound while the slots went on being called. The
    // handler's connections from pinged() to fire(int) are refused, and the handler goes on.
    QTest::newRow("handlers that branch beside a looping direct connection")
        << "local seen = {}\n"
           "host.fired:connect(function(v) seen[#seen + 1] = v end)\n"
           "host.fired:connect(nil, function()\n"
           "  pcall(host.pinged.connect, host.pinged, host.child, host.child.fire)\n"
           "  pcall(host.pinged.connect, host.pinged, host, host['fire(int)'])\n"
           "  host.fired:connect(nil)\n"
           "  host:fire(5)\n"
           "  host.fired:nosuchmethod()\n"
           "end)\n"
           "host.fired:connect(host, host['fire(int)'])\n"
           "host['destroyed()'](host)\n"
           "host.child['destroyed()'](host.child)\n"
           // Charges spend the budget too, between two of the hook's checks: the run meets the
           // next one.
           "host:fire(0) for i = 1, 1000 do end" << 2000 << QString();
    // The handler spends the budget before the connection's turn; the next run has it again.
    QTest::newRow("a direct connection behind a handler that spends the budget")
        << "function spend() for i = 1, 1e9 do end end\n"
           "host.pinged:connect(spend)\n"
           "host.pinged:connect(host.child, host.child.relay)\n"
           "host:relay()" << 0 << "host.pinged:disconnect(spend) host:relay()";
}

// Once a run has spent its budget, the direct connections its scripts made call no slot in
// that run, and what they would have set off costs nothing more; later runs still have them.
void tst_InternalLimits::spentBudgetStopsDirectConnections()
{
    QFETCH(QString, script);
    QFETCH(int, maxCalls);
    QFETCH(QString, later);
    QLoggingCategory::setFilterRules(QStringLiteral("mirtalune.script.warning=false"));
    LuaEngine engine;
    Host host;
    host.setObjectName(QStringLiteral("host"));
    (new Host(&host))->setObjectName(QStringLiteral("child"));
    engine.globalTable().setProperty(QStringLiteral("host"), engine.newQObject(&host));
    engine.setInstructionLimit(2000000);
    Host::s_limits = &LuaEnginePrivate::get(&engine)->m_limits;
    Host::s_connectedCalls = 0;
    Host::s_lateCalls = 0;
    QVERIFY(engine.evaluate(script).isEmpty());
    QLoggingCategory::setFilterRules(QString());
    QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("Instruction limit exceeded."));
    QCOMPARE(Host::s_lateCalls, 0);
    QVERIFY2(Host::s_connectedCalls <= maxCalls, qPrintable(QString::number(Host::s_connectedCalls)));
    if (!later.isEmpty()) {
        Host::s_connectedCalls = 0;
        engine.evaluate(later);
        QVERIFY(!engine.hasUncaughtException());
        QCOMPARE(Host::s_connectedCalls, 1);
    }
}

void tst_InternalLimits::branchingSlotCallsCountAgainstTheBudget_data()
{
    QTest::addColumn<bool>("hostEmits");
    QTest::newRow("in a run") << false;
    QTest::newRow("in a host emission") << true;
}

// A slot call runs no Lua, but a slot that emits again reaches every connection once more: a
// thousand connections of fired to fire would call 200,000 slots in one emission before the
// nesting bound stopped them. Each call counts against the budget of its run, or of the host
// emission it belongs to.
void tst_InternalLimits::branchingSlotCallsCountAgainstTheBudget()
{
    QFETCH(bool, hostEmits);
    const qint64 budget = 1000000;
    LuaEngine engine;
    Host host;
    host.setObjectName(QStringLiteral("host"));
    engine.globalTable().setProperty(QStringLiteral("host"), engine.newQObject(&host));
    engine.setInstructionLimit(budget);
    engine.evaluate(QStringLiteral("for i = 1, 1000 do host.fired:connect(host, host['fire(int)']) end"));
    QVERIFY(!engine.hasUncaughtException());
    Host::s_limits = &LuaEnginePrivate::get(&engine)->m_limits;
    Host::s_connectedCalls = 0;
    Host::s_lateCalls = 0;
    QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false"));
    if (hostEmits) {
        emit host.fired(0, QString());
    } else {
        // The next check after the call meets the spent budget.
        engine.evaluate(QStringLiteral("host:fire(0) for i = 1, 2000 do end"));
        QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("Instruction limit exceeded."));
    }
    QLoggingCategory::setFilterRules(QString());
    QCOMPARE(Host::s_lateCalls, 0);
    QVERIFY2(Host::s_connectedCalls <= budget / 100, qPrintable(QString::number(Host::s_connectedCalls)));
}

// These tests need no window system, so the application is created without a GUI. The moc output
// is included below because classes with Q_OBJECT are defined in this source file.
QTEST_GUILESS_MAIN(tst_InternalLimits)
#include "tst_internal_limits.moc"
