#include <luaengine.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qscopedpointer.h>
#include <QtTest/QtTest>

#include <cstdlib>

// Long runs of the crossings that a host repeats all day: none of them may leave anything
// behind in the Lua state, on the heap or among the engine's children.
//
// The counts are multiplied by MIRTALUNE_STRESS_SCALE (a positive number, 1 by default), so
// that slow builds can run them smaller; sanitizer builds default to 0.25.

#if defined(__SANITIZE_ADDRESS__)
#  define MIRTALUNE_TEST_SANITIZED 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define MIRTALUNE_TEST_SANITIZED 1
#  endif
#endif

static int scaled(int count)
{
#ifdef MIRTALUNE_TEST_SANITIZED
    double scale = 0.25;
#else
    double scale = 1.0;
#endif
    bool ok = false;
    const double given = qEnvironmentVariable("MIRTALUNE_STRESS_SCALE").toDouble(&ok);
    if (ok && given > 0)
        scale = given;
    return qMax(1, int(count * scale));
}

// What the Lua state may hold more after a long run than after a short one: interned strings
// and table parts that a collection does not shrink to the byte.
static const qint64 MemorySlack = 4096;

class Counted : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int size READ size)
public:
    Counted() { ++alive; }
    ~Counted() override
    {
        --alive;
        ++destroyed;
    }

    int size() const { return m_size; }

    static inline int alive = 0;
    static inline int destroyed = 0;

    int m_size = 3;
    int m_sum = 0;

public slots:
    int add(int value)
    {
        m_sum += value;
        return m_sum;
    }
    void setSize(int size)
    {
        m_size = size;
        emit sizeChanged(size);
    }

signals:
    void sizeChanged(int size);
};

static LuaValue makeOwned(LuaContext *, LuaEngine *engine)
{
    return engine->newQObject(new Counted, LuaEngine::EngineOwnership);
}

static qint64 collectedUsage(LuaEngine &engine)
{
    engine.collectGarbage();
    engine.collectGarbage();
    return engine.memoryUsage();
}

// The connection wrappers of an engine are its only children, plain QObjects.
static int wrapperCount(const LuaEngine &engine)
{
    int count = 0;
    for (const QObject *child : engine.children()) {
        if (child->metaObject() == &QObject::staticMetaObject)
            ++count;
    }
    return count;
}

static void turnEventLoop()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

class tst_Stress : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void callsAndReadsKeepMemoryFlat();
    void wrappedObjectsAreCollected_data();
    void wrappedObjectsAreCollected();
    void connectEmitDisconnect();
    void connectionsToShortLivedSenders();
    void valuesOutliveManyEngines();
};

void tst_Stress::init()
{
    Counted::alive = 0;
    Counted::destroyed = 0;
}

void tst_Stress::callsAndReadsKeepMemoryFlat()
{
    const int count = scaled(1000000);
    LuaEngine engine;
    Counted counted;
    engine.globalTable().setProperty(QStringLiteral("obj"), engine.newQObject(&counted));
    const QString loop = QStringLiteral(
        "local n = ... local s = 0 "
        "for i = 1, n do obj:add(1) s = s + obj.size end "
        "return s");
    const LuaValue run = engine.evaluate(QStringLiteral("return function(...) %1 end").arg(loop)).value(0);
    QVERIFY(run.isCallable());

    QCOMPARE(run.call({ LuaValue(count / 10) }).value(0).toInteger(), 3 * (count / 10));
    const qint64 baseline = collectedUsage(engine);
    QCOMPARE(run.call({ LuaValue(count) }).value(0).toInteger(), 3 * count);
    QVERIFY(!engine.hasUncaughtException());
    const qint64 after = collectedUsage(engine);
    qInfo("%d calls and reads: Lua memory %lld bytes after warm-up, %lld after", count, baseline, after);
    QCOMPARE(counted.m_sum, count / 10 + count);
    QVERIFY2(after <= baseline + MemorySlack, qPrintable(QStringLiteral("%1 -> %2").arg(baseline).arg(after)));
}

void tst_Stress::wrappedObjectsAreCollected_data()
{
    // A script body run with n; empty: the host wraps n objects itself.
    QTest::addColumn<QString>("script");
    QTest::newRow("host wraps") << QString();
    QTest::newRow("script keeps them all, then drops them")
        << QStringLiteral("local t = {} for i = 1, n do t[i] = make() t[i].note = i end return #t");
    QTest::newRow("each refers to itself") << QStringLiteral("for i = 1, n do local o = make() o.me = o end return n");
}

void tst_Stress::wrappedObjectsAreCollected()
{
    QFETCH(QString, script);
    const int count = scaled(100000);
    LuaEngine engine;
    engine.globalTable().setProperty(QStringLiteral("make"), engine.newFunction(makeOwned));
    const LuaValue run = engine.evaluate(QStringLiteral("return function(n) %1 end").arg(script)).value(0);
    const auto create = [&](int n) {
        if (!script.isEmpty()) {
            QCOMPARE(run.call({ LuaValue(n) }).value(0).toInteger(), n);
        } else {
            for (int i = 0; i < n; ++i)
                engine.newQObject(new Counted, LuaEngine::EngineOwnership);
        }
    };

    create(count / 100);
    const qint64 baseline = collectedUsage(engine);
    QCOMPARE(Counted::alive, 0);
    Counted::destroyed = 0;
    create(count);
    const qint64 after = collectedUsage(engine);
    qInfo("%d wrapped objects: %d deleted, %d alive; Lua memory %lld bytes before, %lld after",
          count, Counted::destroyed, Counted::alive, baseline, after);
    QCOMPARE(Counted::destroyed, count);
    QCOMPARE(Counted::alive, 0);
    QVERIFY2(after <= baseline + MemorySlack, qPrintable(QStringLiteral("%1 -> %2").arg(baseline).arg(after)));
}

void tst_Stress::connectEmitDisconnect()
{
    const int count = scaled(100000);
    LuaEngine engine;
    Counted counted;
    engine.globalTable().setProperty(QStringLiteral("obj"), engine.newQObject(&counted));
    const LuaValue run = engine.evaluate(QStringLiteral(
        "return function(n) local hits = 0 "
        "for i = 1, n do "
        "  local function onSize(size) hits = hits + size end "
        "  obj.sizeChanged:connect(onSize) obj:setSize(1) obj.sizeChanged:disconnect(onSize) "
        "end "
        "obj:setSize(1) "
        "return hits end")).value(0);

    // Every connection waiting for deletion holds a reference to its function, and the value
    // table keeps the size that its most references at a time needed: the warm-up is a run of
    // the same size.
    const qint64 initial = collectedUsage(engine);
    QCOMPARE(run.call({ LuaValue(count) }).value(0).toInteger(), count);
    turnEventLoop();
    const qint64 baseline = collectedUsage(engine);
    const int wrappersBefore = wrapperCount(engine);
    QCOMPARE(run.call({ LuaValue(count) }).value(0).toInteger(), count);
    QVERIFY(!engine.hasUncaughtException());
    const int wrappersPending = wrapperCount(engine);
    turnEventLoop();
    const int wrappersAfter = wrapperCount(engine);
    const qint64 after = collectedUsage(engine);
    qInfo("%d connections: wrappers %d before, %d awaiting deletion, %d after the event loop; "
          "Lua memory %lld bytes at first, %lld after a warm-up run, %lld after",
          count, wrappersBefore, wrappersPending, wrappersAfter, initial, baseline, after);
    QCOMPARE(wrappersBefore, 0);
    QCOMPARE(wrappersAfter, 0);
    QVERIFY2(after <= baseline + MemorySlack, qPrintable(QStringLiteral("%1 -> %2").arg(baseline).arg(after)));
}

// Senders that die with their connections still made: the connections, their functions and
// their slot ids go with them, so neither memory nor the search for a free slot id grows.
void tst_Stress::connectionsToShortLivedSenders()
{
    const int count = scaled(100000);
    LuaEngine engine;
    engine.globalTable().setProperty(QStringLiteral("make"), engine.newFunction(makeOwned));
    const LuaValue run = engine.evaluate(QStringLiteral(
        "return function(n) local hits = 0 "
        "local function onSize(size) hits = hits + size end "
        "for i = 1, n do "
        "  local o = make() o.sizeChanged:connect(onSize) o.sizeChanged:connect(function() end) o:setSize(1) "
        "end "
        "return hits end")).value(0);
    // Rounds of a thousand, with the event loop turning in between, as in an application.
    const auto runRounds = [&](int n) {
        for (int done = 0; done < n; done += 1000) {
            QCOMPARE(run.call({ LuaValue(qMin(1000, n - done)) }).value(0).toInteger(), qMin(1000, n - done));
            engine.collectGarbage();
            turnEventLoop();
        }
    };

    // Warmed up by a few rounds: how many senders a round leaves alive between collections, and
    // so how far the tables of their connections grow, varies from round to round.
    runRounds(3000);
    const qint64 baseline = collectedUsage(engine);
    QCOMPARE(Counted::alive, 0);
    QCOMPARE(wrapperCount(engine), 0);
    runRounds(count);
    QVERIFY(!engine.hasUncaughtException());
    const qint64 after = collectedUsage(engine);
    qInfo("%d short-lived senders: %d alive, %d wrappers left; Lua memory %lld bytes before, %lld after",
          count, Counted::alive, wrapperCount(engine), baseline, after);
    QCOMPARE(Counted::alive, 0);
    QCOMPARE(wrapperCount(engine), 0);
    QVERIFY2(after <= baseline + MemorySlack, qPrintable(QStringLiteral("%1 -> %2").arg(baseline).arg(after)));
}

void tst_Stress::valuesOutliveManyEngines()
{
    const int count = scaled(10000);
    QList<LuaValue> kept;
    kept.reserve(5 * count);
    for (int i = 0; i < count; ++i) {
        QScopedPointer<LuaEngine> engine(new LuaEngine);
        kept << engine->evaluate(QStringLiteral("local t = { 1, 2, x = {} } return t, function() return t end, "
                                                "('s'):rep(3)"));
        kept << engine->newQObject(new Counted, LuaEngine::EngineOwnership);
        kept << engine->newFunction(makeOwned);
    }
    QCOMPARE(kept.size(), 5 * count);
    QCOMPARE(Counted::alive, 0);
    QCOMPARE(Counted::destroyed, count);
    // Handles of destroyed engines are neutral: no engine, nothing to call, only plain values.
    for (int i = 0; i < kept.size(); i += 5) {
        QVERIFY(!kept.at(i).engine());
        QVERIFY(!kept.at(i).property(1).isValid());
        QVERIFY(kept.at(i + 1).call().isEmpty());
        QCOMPARE(kept.at(i + 2).toString(), QStringLiteral("sss"));
        QVERIFY(!kept.at(i + 3).toQObject());
        QVERIFY(kept.at(i + 4).call().isEmpty());
    }
    kept.clear();
    QCOMPARE(Counted::alive, 0);
    qInfo("%d engines: %d owned objects deleted with them", count, Counted::destroyed);
}

QTEST_GUILESS_MAIN(tst_Stress)
#include "tst_stress.moc"
