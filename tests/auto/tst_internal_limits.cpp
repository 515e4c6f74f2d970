#include <luaengine.h>

#include "engine/luaengine_p.h"

#include <QtTest/QtTest>

#include <atomic>
#include <thread>

// Runs `script` while another thread interrupts the engine once it has started.
static QList<LuaValue> evaluateInterrupted(LuaEngine &engine, const QString &script)
{
    std::atomic<bool> started { false };
    engine.globalTable().setProperty(QStringLiteral("started"),
                                     engine.newFunction([](LuaContext *context, LuaEngine *) {
                                         static_cast<std::atomic<bool> *>(
                                             context->data().toVariant().value<void *>())->store(true);
                                         return LuaValue();
                                     }, engine.newVariant(QVariant::fromValue<void *>(&started))));
    std::thread interrupter([&] {
        while (!started.load())
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        engine.setInterrupted(true);
    });
    const QList<LuaValue> results = engine.evaluate(script);
    interrupter.join();
    return results;
}

static int stackHeight(LuaEngine &engine)
{
    return lua_gettop(LuaEnginePrivate::get(&engine)->currentState());
}

static int contextDepth(LuaEngine &engine)
{
    return LuaEnginePrivate::get(&engine)->m_contexts.size();
}

static LuaValue callArgument(LuaContext *context, LuaEngine *)
{
    return context->argument(0).call().value(0);
}

class tst_InternalLimits : public QObject
{
    Q_OBJECT
private slots:
    void interruptStopsRunawayScripts_data();
    void interruptStopsRunawayScripts();
    void interruptStaysUntilCleared();
    void instructionLimit_data();
    void instructionLimit();
    void memoryCapStopsEndlessGrowth();
    void hostCallsUnderTheCapAreNeutral();
};

void tst_InternalLimits::interruptStopsRunawayScripts_data()
{
    QTest::addColumn<QString>("script");
    QTest::newRow("plain loop") << "started() while true do end";
    QTest::newRow("pcall cannot swallow it") << "started() while true do pcall(function() while true do end end) end";
    QTest::newRow("error handler cannot swallow it")
        << "started() while true do xpcall(function() while true do end end, function(e) return e end) end";
    QTest::newRow("inside a coroutine") << "started() coroutine.wrap(function() while true do end end)()";
}

void tst_InternalLimits::interruptStopsRunawayScripts()
{
    QFETCH(QString, script);
    LuaEngine engine;
    const int height = stackHeight(engine);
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
    engine.clearExceptions();
    QVERIFY(function.call().isEmpty());
    QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("Interrupted."));

    engine.setInterrupted(false);
    QCOMPARE(engine.evaluate(QStringLiteral("local n = 0 for i = 1, 5000 do n = n + i end return n")).value(0).toInteger(),
             12502500);
    QCOMPARE(function.call().value(0).toInteger(), 1);
    QVERIFY(!engine.hasUncaughtException());
}

void tst_InternalLimits::instructionLimit_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("exceeds");
    QTest::newRow("short loop") << "local n = 0 for i = 1, 1000 do n = n + 1 end return n" << false;
    QTest::newRow("long loop") << "local n = 0 for i = 1, 1e8 do n = n + 1 end return n" << true;
    QTest::newRow("pcall cannot swallow it")
        << "while true do pcall(function() for i = 1, 1e8 do end end) end" << true;
    // Each call alone stays far below the limit; together they do not.
    QTest::newRow("nested Lua calls")
        << "local function f() local n = 0 for i = 1, 20000 do n = n + 1 end return n end "
           "local t = 0 for i = 1, 20 do t = t + f() end return t" << true;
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
    QCOMPARE(results.isEmpty(), exceeds);
    QCOMPARE(engine.uncaughtException().toString(),
             exceeds ? QStringLiteral("Instruction limit exceeded.") : QString());
    QCOMPARE(stackHeight(engine), height);
    QCOMPARE(contextDepth(engine), 1);

    // Every top-level run has a budget of its own.
    QCOMPARE(engine.evaluate(QStringLiteral("return 7")).value(0).toInteger(), 7);
    engine.setInstructionLimit(0);
    QCOMPARE(engine.evaluate(QStringLiteral("local n = 0 for i = 1, 300000 do n = n + 1 end return n"))
                 .value(0).toInteger(), 300000);
}

void tst_InternalLimits::memoryCapStopsEndlessGrowth()
{
    LuaEngine engine;
    engine.collectGarbage();
    const qint64 baseline = engine.memoryUsage();
    QVERIFY(baseline > 0);
    engine.setMemoryLimit(baseline + 4 * 1024 * 1024);
    const int height = stackHeight(engine);
    QVERIFY(engine.evaluate(QStringLiteral("local t = {} local i = 0 while true do i = i + 1 t[i] = tostring(i) end")).isEmpty());
    QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("not enough memory"));
    QVERIFY(engine.memoryUsage() <= engine.memoryLimit());
    QCOMPARE(stackHeight(engine), height);
    QCOMPARE(contextDepth(engine), 1);

    engine.collectGarbage();
    QVERIFY(engine.memoryUsage() < baseline + 1024 * 1024);
    QCOMPARE(engine.evaluate(QStringLiteral("local t = {} for i = 1, 1000 do t[i] = i end return #t")).value(0).toInteger(), 1000);
    QVERIFY(!engine.hasUncaughtException());
}

void tst_InternalLimits::hostCallsUnderTheCapAreNeutral()
{
    LuaEngine engine;
    LuaValue table = engine.evaluate(QStringLiteral("return {}")).value(0);
    LuaValue function = engine.evaluate(QStringLiteral("return function(s) return s .. s end")).value(0);
    // Userdata with a finaliser take two cycles to go; with no garbage left, Lua's emergency
    // collection cannot make room either.
    engine.collectGarbage();
    engine.collectGarbage();
    const int height = stackHeight(engine);
    engine.setMemoryLimit(engine.memoryUsage());

    QVERIFY(!engine.newObject().isValid());
    QVERIFY(!engine.newVariant(QVariant(1)).isValid());
    QVERIFY(!engine.newQObject(this).isValid());
    table.setProperty(QStringLiteral("a fresh key that needs room"), LuaValue(1));
    QVERIFY(function.call({ LuaValue(QString(1000, QLatin1Char('x'))) }).isEmpty());
    QVERIFY(engine.evaluate(QStringLiteral("return 1")).isEmpty());
    QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("not enough memory"));
    QCOMPARE(stackHeight(engine), height);
    QCOMPARE(contextDepth(engine), 1);

    engine.setMemoryLimit(0);
    QVERIFY(engine.newObject().isTable());
    QCOMPARE(function.call({ LuaValue("ab") }).value(0).toString(), QStringLiteral("abab"));
}

QTEST_GUILESS_MAIN(tst_InternalLimits)
#include "tst_internal_limits.moc"
