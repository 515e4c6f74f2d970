#include <luaengine.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qelapsedtimer.h>
#include <QtCore/qeventloop.h>
#include <QtCore/qthread.h>
#include <QtCore/qtimer.h>
#include <QtTest/QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

// Engines on several threads at once, each with objects of its own, while worker objects that
// live on other threads emit into them, and other threads interrupt them.

// Emits ping() from its own thread as fast as its event loop turns, and counts pong() calls.
class Pinger : public QObject
{
    Q_OBJECT
public:
    std::atomic<int> m_pongs { 0 };

public slots:
    void start()
    {
        auto *timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this] { emit ping(++m_count); });
        timer->start(0);
    }
    void pong(int) { ++m_pongs; }
    void relay(int n)
    {
        ++m_relays;
        emit ping(n + 1);
    }

signals:
    void ping(int n);

public:
    std::atomic<int> m_relays { 0 };

private:
    int m_count = 0;
};

// A host object of an engine's own thread: a signal for scripts to emit, a slot to connect to.
class Local : public QObject
{
    Q_OBJECT
public:
    int m_pongs = 0;

    int m_relays = 0;

public slots:
    void pong(int) { ++m_pongs; }
    void relay(int n)
    {
        ++m_relays;
        emit ping(n + 1);
    }

signals:
    void ping(int n);
};

// Worker threads, each with a Pinger, emitting from the start until the end of the test unless
// told to stay quiet. Threads
// of the standard library, which Qt adopts: their start, stop and join order what they share
// with the test for every tool, ThreadSanitizer included, which cannot see Qt's own locks.
struct Workers
{
    explicit Workers(int count, bool emitting = true) : pingers(count, nullptr)
    {
        std::atomic<int> started { 0 };
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([this, i, emitting, &started] {
                Pinger pinger;
                pingers[i] = &pinger;
                started.fetch_add(1, std::memory_order_release);
                QEventLoop loop;
                QTimer poll;
                QObject::connect(&poll, &QTimer::timeout, &loop, [this, &loop] {
                    if (stopping.load(std::memory_order_acquire))
                        loop.quit();
                });
                poll.start(1);
                if (emitting)
                    pinger.start();
                loop.exec();
            });
        }
        while (started.load(std::memory_order_acquire) < count)
            std::this_thread::yield();
    }
    ~Workers()
    {
        stopping.store(true, std::memory_order_release);
        for (std::thread &thread : threads)
            thread.join();
    }

    std::vector<Pinger *> pingers;
    std::vector<std::thread> threads;
    std::atomic<bool> stopping { false };
};

// Runs the event loop of the current thread for `ms` milliseconds.
static void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop of the current thread until `done` holds, for ten seconds at most.
template <typename Condition>
static void spinUntil(Condition done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 10000)
        spin(1);
}

// What one engine's thread saw; checked by the main thread once it has finished.
struct EngineRun
{
    int scriptDeliveries = 0;
    int slotCalls = 0;
    QString error;
};

// Connects every kind of connection between the engine's objects and the workers', lets them
// deliver, takes them apart again and again, and destroys the engine while the workers still
// emit into it.
static void runEngine(const Workers &workers, int rounds, EngineRun *run)
{
    Local local;
    auto *engine = new LuaEngine;
    LuaValue globals = engine->globalTable();
    globals.setProperty(QStringLiteral("here"), engine->newQObject(&local));
    for (size_t i = 0; i < workers.pingers.size(); ++i)
        globals.setProperty(QStringLiteral("worker%1").arg(i + 1), engine->newQObject(workers.pingers[i]));
    engine->evaluate(QStringLiteral(
        "count = 0\n"
        "function listen(n) count = count + 1 end\n"
        "receiver = setmetatable({}, { __tostring = function() return 'r' end })\n"
        "function wire()\n"
        "  worker1.ping:connect(listen)\n"
        "  worker1.ping:connect(receiver, function(self, n) count = count + 1 end)\n"
        "  worker2.ping:connect(here, here.pong)\n"
        "  here.ping:connect(worker2, worker2.pong)\n"
        "  here.ping:connect(function(n) count = count + 1 end)\n"
        "end\n"
        "function unwire()\n"
        "  worker1.ping:disconnect(listen)\n"
        "  worker1.ping:disconnect(receiver)\n"
        "  worker2.ping:disconnect(here)\n"
        "  here.ping:disconnect()\n"
        "  here.ping:disconnect(worker2)\n"
        "end\n"));
    const auto deliveries = [engine] { return engine->evaluate(QStringLiteral("return count")).value(0).toInteger(); };
    for (int round = 0; round < rounds; ++round) {
        const qint64 before = deliveries();
        const int slotCalls = local.m_pongs;
        engine->evaluate(QStringLiteral("wire() for i = 1, 20 do here:ping(i) end"));
        // Until a worker's emission has reached both a script and this thread's slot.
        spinUntil([&] { return deliveries() > before + 20 && local.m_pongs > slotCalls; });
        engine->evaluate(QStringLiteral("unwire() collectgarbage()"));
        spin(1);
    }
    engine->evaluate(QStringLiteral("wire()"));
    spin(5);
    if (engine->hasUncaughtException())
        run->error = engine->uncaughtException().toString();
    run->scriptDeliveries = int(deliveries());
    run->slotCalls = local.m_pongs;
    // Connected to both workers still, and to an object of this thread that outlives it.
    delete engine;
    spin(2);
}

// Emissions queued before a disconnection still arrive, and are told of: expected here.
static QtMessageHandler defaultHandler = nullptr;
static void dropLateDeliveries(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtCriticalMsg || message != QLatin1String("connection not found"))
        defaultHandler(type, context, message);
}

class tst_Threads : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { defaultHandler = qInstallMessageHandler(dropLateDeliveries); }
    void cleanupTestCase() { qInstallMessageHandler(defaultHandler); }
    void enginesOnManyThreads_data();
    void enginesOnManyThreads();
    void interruptionFromOtherThreads_data();
    void interruptionFromOtherThreads();
    void interruptionEndsQueuedStorm_data();
    void interruptionEndsQueuedStorm();
    void emitterOfAThirdThread_data();
    void emitterOfAThirdThread();
    void sharedConstantsReadOnManyThreads();
};

void tst_Threads::enginesOnManyThreads_data()
{
    QTest::addColumn<int>("engines");
    QTest::newRow("2") << 2;
    QTest::newRow("4") << 4;
    QTest::newRow("8") << 8;
}

void tst_Threads::enginesOnManyThreads()
{
    QFETCH(int, engines);
    Workers workers(2);
    std::vector<EngineRun> runs(engines);
    // Threads of the standard library, which Qt adopts: joining them orders their results
    // before the checks for every tool.
    std::vector<std::thread> threads;
    for (int i = 0; i < engines; ++i) {
        EngineRun *run = &runs[i];
        threads.emplace_back([&workers, run] { runEngine(workers, 4, run); });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (const EngineRun &run : runs) {
        QCOMPARE(run.error, QString());
        QVERIFY(run.scriptDeliveries > 20 * 4);
        QVERIFY(run.slotCalls >= 4);
    }
    QVERIFY(workers.pingers[1]->m_pongs.load() > 0);
}

void tst_Threads::interruptionFromOtherThreads_data()
{
    QTest::addColumn<QString>("script");
    QTest::newRow("endless chunk") << "while true do end";
    // The worker keeps emitting; each delivery runs an endless handler in the engine's thread.
    QTest::newRow("endless handlers of a worker's signal")
        << "worker1.ping:connect(function() while true do end end)";
}

// Many engines, each on its own thread and busy for ever, all interrupted by one other thread;
// each stops, and works again once the flag is cleared.
void tst_Threads::interruptionFromOtherThreads()
{
    QFETCH(QString, script);
    const int engines = 4;
    Workers workers(1);
    std::vector<std::unique_ptr<LuaEngine>> created(engines);
    std::atomic<int> ready { 0 };
    std::atomic<bool> interrupted { false };
    std::vector<QString> errors(engines);
    std::vector<QString> after(engines);
    std::vector<std::thread> threads;
    for (int i = 0; i < engines; ++i) {
        threads.emplace_back([&, i] {
            created[i].reset(new LuaEngine);
            LuaEngine *engine = created[i].get();
            engine->globalTable().setProperty(QStringLiteral("worker1"), engine->newQObject(workers.pingers[0]));
            ++ready;
            engine->evaluate(script);
            // Deliveries run in this thread's event loop until the interruption; the engine
            // stays until the main thread is done with it.
            while (!interrupted.load())
                spin(1);
            if (!engine->hasUncaughtException()) {
                spin(5);
                engine->evaluate(QStringLiteral("return 1"));
            }
            errors[i] = engine->uncaughtException().toString();
            engine->setInterrupted(false);
            after[i] = engine->evaluate(QStringLiteral("return 'works'")).value(0).toString();
            created[i].reset();
        });
    }
    while (ready.load() < engines)
        QThread::yieldCurrentThread();
    QThread::msleep(20);
    for (auto &engine : created)
        engine->setInterrupted(true);
    interrupted = true;
    for (std::thread &thread : threads)
        thread.join();
    for (int i = 0; i < engines; ++i) {
        QCOMPARE(errors[i], QStringLiteral("Interrupted."));
        QCOMPARE(after[i], QStringLiteral("works"));
    }
}

void tst_Threads::interruptionEndsQueuedStorm_data()
{
    QTest::addColumn<QString>("script");
    QTest::newRow("slots of two threads")
        << "here.ping:connect(worker1, worker1.relay) here.ping:connect(worker1, worker1.relay)\n"
           "worker1.ping:connect(here, here.relay) worker1.ping:connect(here, here.relay)";
    QTest::newRow("a slot and a handler")
        << "here.ping:connect(worker1, worker1.relay) here.ping:connect(worker1, worker1.relay)\n"
           "worker1.ping:connect(function(n) here:relay(n) end)";
}

// Connections between objects of two threads, each call emitting again, double at every round
// and go on after the script has ended: until the engine is interrupted.
void tst_Threads::interruptionEndsQueuedStorm()
{
    QFETCH(QString, script);
    Workers workers(1, false);
    Local local;
    LuaEngine engine;
    engine.globalTable().setProperty(QStringLiteral("here"), engine.newQObject(&local));
    engine.globalTable().setProperty(QStringLiteral("worker1"), engine.newQObject(workers.pingers[0]));
    engine.evaluate(script + QStringLiteral("\nhere:relay(1)"));
    QVERIFY(!engine.hasUncaughtException());
    const auto calls = [&] { return local.m_relays + workers.pingers[0]->m_relays.load(); };
    spinUntil([&] { return calls() > 100; });
    QVERIFY(calls() > 100);

    engine.setInterrupted(true);
    // What was queued before still arrives, but calls no further: the calls stop growing.
    bool quiet = false;
    int last = calls();
    QElapsedTimer timer;
    timer.start();
    while (!quiet && timer.elapsed() < 10000) {
        spin(100);
        const int now = calls();
        quiet = now == last;
        last = now;
    }
    QVERIFY(quiet);
}

void tst_Threads::emitterOfAThirdThread_data()
{
    QTest::addColumn<QString>("connect");
    QTest::addColumn<QString>("disconnect");
    const QString direct = QStringLiteral("worker1.ping:connect(here, here.pong)");
    const QString function = QStringLiteral("function listen(n) here:pong(n) end worker1.ping:connect(listen)");
    QTest::newRow("direct connection, the script disconnects") << direct << "worker1.ping:disconnect(here, here.pong)";
    QTest::newRow("direct connection, the engine goes") << direct << QString();
    QTest::newRow("Lua function, the script disconnects") << function << "worker1.ping:disconnect(listen)";
    QTest::newRow("Lua function, the engine goes") << function << QString();
}

// Qt lets any thread emit any object's signal: a plain thread emits a worker's signal in a loop
// while the script that connected it disconnects, or while its engine goes.
void tst_Threads::emitterOfAThirdThread()
{
    QFETCH(QString, connect);
    QFETCH(QString, disconnect);
    Workers workers(1, false);
    Pinger *remote = workers.pingers[0];
    Local local;
    std::unique_ptr<LuaEngine> engine(new LuaEngine);
    engine->globalTable().setProperty(QStringLiteral("here"), engine->newQObject(&local));
    engine->globalTable().setProperty(QStringLiteral("worker1"), engine->newQObject(remote));
    engine->evaluate(connect);
    QVERIFY(!engine->hasUncaughtException());
    std::atomic<bool> stopping { false };
    std::thread emitter([remote, &stopping] {
        for (int n = 0; !stopping.load(std::memory_order_acquire); ++n)
            emit remote->ping(n);
    });
    spinUntil([&] { return local.m_pongs > 0; });
    QVERIFY(local.m_pongs > 0);
    if (disconnect.isEmpty()) {
        engine.reset();
    } else {
        engine->evaluate(disconnect);
        QVERIFY(!engine->hasUncaughtException());
    }
    // The emitter goes on while what was taken apart goes.
    spin(5);
    stopping.store(true, std::memory_order_release);
    emitter.join();
    spin(5);
    // Nothing connects the worker's signal to this thread any more.
    const int pongs = local.m_pongs;
    emit remote->ping(0);
    spin(1);
    QCOMPARE(local.m_pongs, pongs);
    if (engine)
        QCOMPARE(engine->evaluate(QStringLiteral("return 1")).value(0).toInteger(), 1);
}

// Plain values that the host made once, read by engines on several threads at once: reading a
// value changes nothing in it, whatever it holds.
void tst_Threads::sharedConstantsReadOnManyThreads()
{
    static const LuaValue constants[] = { LuaValue(2.5), LuaValue(0.1), LuaValue(7), LuaValue(true),
                                          LuaValue(QStringLiteral("text")) };
    std::vector<QString> failures(4);
    std::vector<std::thread> threads;
    for (QString &failure : failures) {
        threads.emplace_back([&failure] {
            LuaEngine engine;
            LuaValue globals = engine.globalTable();
            for (int round = 0; round < 200 && failure.isEmpty(); ++round) {
                for (const LuaValue &constant : constants) {
                    const QString text = constant.toString();
                    globals.setProperty(QStringLiteral("c"), constant);
                    const LuaValue back = engine.evaluate(QStringLiteral("return tostring(c)")).value(0);
                    if (!constant.isValid() || constant.toVariant().toString() != text || back.toString().isEmpty())
                        failure = text;
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (const QString &failure : failures)
        QCOMPARE(failure, QString());
}

QTEST_GUILESS_MAIN(tst_Threads)
#include "tst_threads.moc"
