/*
 * Checks a Lua engine from its creation to its destruction: which libraries the flags open, how it
 * appears to Qt's meta-object system, when finalisers run, and what is left of the host's values
 * once it is gone. The native functions at the top let a script ask for its own engine's deletion,
 * deliver that request, run an event loop or call back through the host. The last test combines
 * them to show that an engine is not destroyed while a call is still running in it.
 */
#include <luaengine.h>

#include <QtTest/QtTest>

#include <memory>

// Its signal lets a script's handler run from the host's emit, with no evaluate() call around it.
class Ticker : public QObject
{
    Q_OBJECT
signals:
    void ticked();
};

// deleteLater() only posts a request, so the engine still exists when this returns to the script.
static LuaValue deleteEngineLater(LuaContext *, LuaEngine *engine)
{
    engine->deleteLater();
    return LuaValue();
}

static LuaValue sendDeferredDeletes(LuaContext *, LuaEngine *)
{
    // The null receiver means any object. Naming the event type makes Qt deliver deferred
    // deletions right here, while the script that called this function is still running.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return LuaValue();
}

static LuaValue runEventLoop(LuaContext *, LuaEngine *)
{
    QEventLoop loop;
    // The timer has to be started before exec(), which blocks. With a delay of zero it fires as
    // soon as the loop runs and ends it again.
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    loop.exec();
    return LuaValue();
}

// Puts a second call inside the first: Lua calls the host, which calls Lua again. The results of
// the inner call are dropped.
static LuaValue callArgument(LuaContext *context, LuaEngine *)
{
    context->argument(0).call();
    return LuaValue();
}

class tst_Engine : public QObject
{
    Q_OBJECT
private slots:
    void defaultOpensAllLibraries();
    void librariesByFlags_data();
    void librariesByFlags();
    void noFlagsOpensWhatLuaOpens();
    void unknownBitsOpenNothing();
    void nullValueBelongsToEngine();
    void metaObjectNamesOnlyTheClass();
    void collectGarbageRunsFinalisers();
    void teardownWithTableErrorValue();
    void valuesOutliveEngine();
    void failingFinaliserNeverPanics();
    void engineAsChildIsDestroyedWithParent();
    void deleteLaterFromInsideACall_data();
    void deleteLaterFromInsideACall();
};

// The map returns its keys in ascending order, so the list does not depend on the order of the Lua
// table.
static QStringList globalNames(const LuaEngine &engine)
{
    return engine.globalTable().toVariant().toMap().keys();
}

void tst_Engine::defaultOpensAllLibraries()
{
    LuaEngine engine;
    // The loop returns the name of the first library that is not a table. That leaves one result
    // instead of three, so the size check below fails.
    const QList<LuaValue> results = engine.evaluate(QStringLiteral(
        "local names = {'string', 'table', 'math', 'io', 'os', 'debug', 'package', 'coroutine', 'bit32'}\n"
        "for _, name in ipairs(names) do\n"
        "  if type(_G[name]) ~= 'table' then return name end\n"
        "end\n"
        "return _G[''] == _G, package.loaded[''] == _G, type(print)"));
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(results.size(), 3);
    QCOMPARE(results.at(0).toBool(), true);
    QCOMPARE(results.at(1).toBool(), true);
    QCOMPARE(results.at(2).toString(), QStringLiteral("function"));
}

void tst_Engine::librariesByFlags_data()
{
    // Passed as a plain int and turned back into flags in the test.
    QTest::addColumn<int>("flags");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");

    QTest::newRow("string and math")
        << int(LuaEngine::StringLibrary | LuaEngine::MathLibrary)
        << QStringList{ "string", "math" }
        << QStringList{ "print", "table", "io", "os", "", "_G" };
    QTest::newRow("base only")
        << int(LuaEngine::BaseLibrary)
        << QStringList{ "", "_G", "print", "pcall" }
        << QStringList{ "string", "table", "math", "io", "os", "debug", "package", "coroutine", "bit32" };
    QTest::newRow("bit32 and coroutine")
        << int(LuaEngine::Bit32Library | LuaEngine::CoroutineLibrary)
        << QStringList{ "bit32", "coroutine" }
        << QStringList{ "print", "string", "" };
    // `require` is a global function and not a table of its own, but it comes with the package
    // library.
    QTest::newRow("table, io, os, debug, package")
        << int(LuaEngine::TableLibrary | LuaEngine::IoLibrary | LuaEngine::OsLibrary | LuaEngine::DebugLibrary
               | LuaEngine::PackageLibrary)
        << QStringList{ "table", "io", "os", "debug", "package", "require" }
        << QStringList{ "print", "string", "math", "" };
}

void tst_Engine::librariesByFlags()
{
    QFETCH(int, flags);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);

    // QFlag carries the int into the flags type, which has no direct conversion from int.
    LuaEngine engine{ LuaEngine::StandardLibraries(QFlag(flags)), nullptr };
    const LuaValue globals = engine.globalTable();
    for (const QString &name : present)
        QVERIFY2(globals.hasProperty(name), qPrintable(name));
    for (const QString &name : absent)
        QVERIFY2(!globals.hasProperty(name), qPrintable(name));
}

// An empty set of flags does not mean an engine without libraries: the usual ones are there, as
// the nine results show.
void tst_Engine::noFlagsOpensWhatLuaOpens()
{
    LuaEngine engine{ LuaEngine::StandardLibraries(), nullptr };
    const LuaValue globals = engine.globalTable();
    QVERIFY(!globals.hasProperty(QString()));
    QVERIFY(globals.property(QStringLiteral("_G")).equals(globals));
    const QList<LuaValue> results = engine.evaluate(QStringLiteral(
        "return string.len('abc'), math.floor(2.5), type(table.concat), type(io.write), type(os.time),"
        " type(debug.traceback), type(require), type(coroutine.create), bit32.band(6, 3)"));
    QCOMPARE(results.size(), 9);
    QCOMPARE(results.at(0).toInteger(), 3);
    QCOMPARE(results.at(1).toInteger(), 2);
    // Results 2 to 7 are the type() calls. The others are computed: the length of 'abc' is 3, 2.5
    // rounds down to 2, and 6 and 3 have just the bit 2 in common.
    for (int i = 2; i < 8; ++i)
        QCOMPARE(results.at(i).toString(), QStringLiteral("function"));
    QCOMPARE(results.at(8).toInteger(), 2);
}

void tst_Engine::unknownBitsOpenNothing()
{
    // This value is not zero, so it does not count as an empty set of flags, and yet it opens no
    // library. The table of globals stays empty.
    LuaEngine engine{ LuaEngine::StandardLibraries(QFlag(0x400)), nullptr };
    QCOMPARE(globalNames(engine), QStringList());
    // Without any library a chunk still runs.
    const QList<LuaValue> results = engine.evaluate(QStringLiteral("return 1 + 1"));
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.at(0).toInteger(), 2);
}

// A null value is valid and knows its engine, unlike the values that have outlived theirs, which
// are invalid.
void tst_Engine::nullValueBelongsToEngine()
{
    LuaEngine engine;
    const LuaValue value = engine.nullValue();
    QVERIFY(value.isNull());
    QVERIFY(value.isValid());
    QCOMPARE(value.engine(), &engine);
    QCOMPARE(value.toString(), QString());
    QVERIFY(!value.toBool());
}

void tst_Engine::metaObjectNamesOnlyTheClass()
{
    LuaEngine engine;
    const QMetaObject *metaObject = engine.metaObject();
    QCOMPARE(metaObject, &LuaEngine::staticMetaObject);
    QCOMPARE(metaObject->className(), "LuaEngine");
    QCOMPARE(metaObject->superClass(), &QObject::staticMetaObject);
    // Equal counts mean that the class adds no signals, slots or properties to those of QObject,
    // so a script that is handed the engine as an object finds no further members of these kinds.
    QCOMPARE(metaObject->methodCount(), QObject::staticMetaObject.methodCount());
    QCOMPARE(metaObject->propertyCount(), QObject::staticMetaObject.propertyCount());
    QCOMPARE(qobject_cast<LuaEngine *>(static_cast<QObject *>(&engine)), &engine);
    // With no translation loaded, tr() returns its source text.
    QCOMPARE(LuaEngine::tr("text"), QStringLiteral("text"));
}

void tst_Engine::collectGarbageRunsFinalisers()
{
    LuaEngine engine;
    // The result of setmetatable() is dropped, so the table is garbage at once. Its metatable
    // already contains __gc at that moment, which Lua needs in order to mark the table for
    // finalisation.
    engine.evaluate(QStringLiteral("collected = false\n"
                                   "setmetatable({}, {__gc = function() collected = true end})"));
    QVERIFY(!engine.hasUncaughtException());
    engine.collectGarbage();
    QCOMPARE(engine.globalTable().property(QStringLiteral("collected")).toBool(), true);
}

void tst_Engine::teardownWithTableErrorValue()
{
    auto engine = std::make_unique<LuaEngine>();
    // A failed script gives an empty list. The error value stays a table, with its field readable,
    // and is not turned into text.
    QVERIFY(engine->evaluate(QStringLiteral("error({code = 1})")).isEmpty());
    const LuaValue error = engine->uncaughtException();
    QVERIFY(error.isTable());
    QCOMPARE(error.property(QStringLiteral("code")).toInteger(), 1);
    // The error value is still held here. It has to become invalid with the engine instead of
    // pointing into a closed Lua state.
    engine.reset();
    QVERIFY(!error.isValid());
}

void tst_Engine::valuesOutliveEngine()
{
    auto engine = std::make_unique<LuaEngine>();
    // The first three results live inside Lua, and the host only refers to them. The number, the
    // text and nil can be held without the engine. The trailing nil still counts as a result.
    const QList<LuaValue> results = engine->evaluate(QStringLiteral(
        "return {1, 2}, function() return 1 end, coroutine.create(function() end), 12, 'text', nil"));
    QCOMPARE(results.size(), 6);
    const LuaValue table = results.at(0);
    const LuaValue function = results.at(1);
    const LuaValue thread = results.at(2);
    const LuaValue wrapped = engine->newQObject(this);
    const LuaValue null = engine->nullValue();
    engine.reset();

    // Pointers: a list of the values themselves would hold copies, which are invalid anyway.
    for (const LuaValue *pointer : { &table, &function, &thread, &wrapped }) {
        // A reference keeps the checks on the value that was alive during the engine's
        // destruction.
        const LuaValue &value = *pointer;
        QCOMPARE(value.engine(), nullptr);
        QVERIFY(!value.isValid());
        QVERIFY(!value.isTable());
        QVERIFY(!value.isCallable());
        QVERIFY(!value.isQObject());
        QVERIFY(!value.isVariant());
        QVERIFY(!value.isNumber());
        QCOMPARE(value.toString(), QString());
        QVERIFY(!value.toBool());
        QCOMPARE(value.toQObject(), nullptr);
        QVERIFY(!value.toVariant().isValid());
        QVERIFY(!value.property(QStringLiteral("x")).isValid());
        QVERIFY(!value.property(1).isValid());
        QVERIFY(!value.hasProperty(QStringLiteral("x")));
        QVERIFY(!value.data().isValid());
        QVERIFY(value.call().isEmpty());
        // An invalid value does not even equal itself.
        QVERIFY(!value.equals(value));

        // Copying, assigning and moving have to work without an engine too, and the result stays
        // invalid.
        LuaValue copy = value;
        QVERIFY(!copy.isValid());
        copy = table;
        QVERIFY(!copy.isValid());
        LuaValue moved = std::move(copy);
        QVERIFY(!moved.isValid());
    }
    // Plain values never needed the engine.
    QCOMPARE(results.at(3).toInteger(), 12);
    QCOMPARE(results.at(4).toString(), QStringLiteral("text"));
    QCOMPARE(results.at(3).engine(), nullptr);
    QVERIFY(null.isNull());
    QCOMPARE(null.engine(), nullptr);
}

void tst_Engine::failingFinaliserNeverPanics()
{
    // Lua aborts the process when an error escapes every protected call; a finaliser that raises
    // runs at any allocation, so every host call that reaches Lua must be protected, and none of
    // them may fail for an error that is not its own.
    auto engine = std::make_unique<LuaEngine>();
    // The finalisers raise only once armed, so that making the garbage itself succeeds.
    const QString garbage = QStringLiteral(
        "armed = false\n"
        "finalised = finalised or 0\n"
        "for i = 1, 200 do\n"
        "  setmetatable({}, {__gc = function() finalised = finalised + 1 if armed then error('x') end end})\n"
        "end\n"
        "armed = true");
    // Leaves 200 unreachable tables whose finalisers will raise, because `armed` is set to true as
    // the last step.
    engine->evaluate(garbage);
    QVERIFY(!engine->hasUncaughtException());
    // Each of these small calls may allocate and so set off a raising finaliser. They must still
    // return proper tables.
    for (int i = 0; i < 2000; ++i) {
        const LuaValue table = engine->newObject();
        QVERIFY(table.isTable());
        QVERIFY(engine->globalTable().isTable());
        const LuaValue copy = table;
        QVERIFY(copy.equals(table));
    }
    for (int i = 0; i < 200; ++i)
        engine->evaluate(QStringLiteral("local t = {} for i = 1, 100 do t[i] = {} end"));
    // The second run disarms the finalisers first and keeps the old count, since `finalised or 0`
    // resets nothing that exists. Two runs of 200 tables make 400.
    engine->evaluate(garbage);
    QVERIFY(!engine->hasUncaughtException());
    const LuaValue globals = engine->globalTable();
    int rounds = 0;
    // One collection need not get through the finalisers, as they raise. It is repeated until the
    // count reaches 400, and the limit of 1000 rounds keeps a failure from looping forever.
    while (globals.property(QStringLiteral("finalised")).toInteger() < 400 && rounds++ < 1000)
        engine->collectGarbage();
    QCOMPARE(globals.property(QStringLiteral("finalised")).toInteger(), 400);
    const QList<LuaValue> results = engine->evaluate(QStringLiteral("return 1"));
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.at(0).toInteger(), 1);
    // Fresh garbage with armed finalisers is left for the teardown, so closing the engine has to
    // cope with their errors as well. The test passes if the process survives.
    engine->evaluate(garbage);
    engine.reset();
}

void tst_Engine::engineAsChildIsDestroyedWithParent()
{
    auto parent = std::make_unique<QObject>();
    // The parent owns the engine, so there is no delete here. QPointer turns null when the parent
    // takes the engine with it.
    QPointer<LuaEngine> engine = new LuaEngine(parent.get());
    const LuaValue table = engine->newObject();
    QVERIFY(table.isValid());
    parent.reset();
    QVERIFY(engine.isNull());
    QVERIFY(!table.isValid());
}

void tst_Engine::deleteLaterFromInsideACall_data()
{
    // Globals: drop() and self:deleteLater() ask for the engine's deletion, flush() delivers
    // deferred deletions, spin() runs a nested event loop, callIt(f) calls f from the host.
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("fromSignal");
    QTest::newRow("native function") << "drop() flush()" << false;
    QTest::newRow("native function, nested event loop") << "drop() spin()" << false;
    QTest::newRow("slot") << "self:deleteLater() flush()" << false;
    // The first flush() runs inside the inner call, the second after that has returned but while
    // the outer script is still going. Neither may destroy the engine.
    QTest::newRow("nested call") << "callIt(function() drop() flush() end) flush()" << false;
    QTest::newRow("signal handler") << "drop() flush()" << true;
    QTest::newRow("signal handler, nested event loop") << "self:deleteLater() spin()" << true;
}

void tst_Engine::deleteLaterFromInsideACall()
{
    QFETCH(QString, script);
    QFETCH(bool, fromSignal);
    Ticker ticker;
    // Nothing here deletes the engine by hand; the deferred deletion that the script asks for is
    // what ends it.
    QPointer<LuaEngine> engine = new LuaEngine;
    LuaValue globals = engine->globalTable();
    globals.setProperty(QStringLiteral("drop"), engine->newFunction(deleteEngineLater));
    globals.setProperty(QStringLiteral("flush"), engine->newFunction(sendDeferredDeletes));
    globals.setProperty(QStringLiteral("spin"), engine->newFunction(runEventLoop));
    globals.setProperty(QStringLiteral("callIt"), engine->newFunction(callArgument));
    // The engine wraps itself, so that a script can call its deleteLater() slot directly.
    globals.setProperty(QStringLiteral("self"), engine->newQObject(engine));
    globals.setProperty(QStringLiteral("ticker"), engine->newQObject(&ticker));
    if (fromSignal) {
        // This script only connects the handler. The handler's body runs during the emit below,
        // after evaluate() has returned.
        engine->evaluate(QStringLiteral("ticker.ticked:connect(function() %1 end)").arg(script));
        emit ticker.ticked();
    } else {
        // The result 1 proves that the script went on to its end after it had tried to have its
        // engine deleted.
        QCOMPARE(engine->evaluate(script + QStringLiteral(" return 1")).value(0).toInteger(), 1);
    }
    // Held back while the call ran, done once it has returned.
    QVERIFY(engine);
    QVERIFY(!engine->hasUncaughtException());
    // No call is running any more, so delivering deferred deletions now has to destroy the engine.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!engine);
}

// deleteLater() and the nested event loop need an application object, which this main() creates
// without a GUI.
QTEST_GUILESS_MAIN(tst_Engine)
#include "tst_engine.moc"
