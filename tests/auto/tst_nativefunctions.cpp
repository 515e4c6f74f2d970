/*
 * Tests how C++ functions registered with a LuaEngine behave when a script or the host calls them:
 * the arguments and data value they see, the results they hand back, the errors they raise, and
 * how they re-enter the engine. A test typically stores a small native function as a global, runs
 * a script that calls it, and checks the script's results together with the engine's record of
 * uncaught errors. What only the inside of a native function can observe travels to the test
 * through the file-wide variable seen, which init() resets, so the checks on it must follow the
 * call within the same test.
 */
#include <luaengine.h>

#include <QtTest/QtTest>

#include <stdexcept>

// What the native functions of a test saw; reset before each test.
struct Seen
{
    // Starts at -1 so that a function that never ran cannot pass for one called without arguments,
    // which records 0.
    int count = -1;
    QStringList arguments;
    // One validity flag per index that recordArguments() tries outside the argument list.
    QList<bool> outOfRange;
    LuaValue data;
    QList<LuaValue> callResults;
    // The engine's error record as read inside the native function, straight after its nested
    // evaluation or call. The test cannot read it later, because the outer chunk's success leaves
    // the record empty.
    bool recordFilled = false;
    QString recordText;
    bool sameContext = false;
};
// The Lua values stored here outlive the engine of the test that filled them, since that engine is
// a local of the test while these stay until the next reset.
static Seen seen;

// Keeps "no value" and nil apart, which comparing plain text could blur, and reduces a table to a
// fixed word so that expected lists can be written as literals. The validity check comes first, so
// the later ones see valid values only.
static QString describe(const LuaValue &value)
{
    if (!value.isValid())
        return QStringLiteral("invalid");
    if (value.isNull())
        return QStringLiteral("nil");
    if (value.isTable())
        return QStringLiteral("table");
    return value.toString();
}

// Appends to the lists in seen but overwrites count and data, so after several calls in one test
// only those last two describe the latest call alone.
static LuaValue recordArguments(LuaContext *context, LuaEngine *)
{
    seen.count = context->argumentCount();
    for (int i = 0; i < context->argumentCount(); ++i)
        seen.arguments << describe(context->argument(i));
    // Two negative indexes, then the first two past the end and a distant one. For nf(10, 'a', {})
    // these are -1, -100, 3, 4 and 1000.
    for (int index : { -1, -100, context->argumentCount(), context->argumentCount() + 1, 1000 })
        seen.outOfRange << context->argument(index).isValid();
    seen.data = context->data();
    return LuaValue();
}

// Keeps its first argument, and every other one as a copy inside a variant.
static QList<LuaValue> keptNumbers;
// The size before appending picks the path: at an even size the value is stored directly, at an
// odd size it goes through a QVariant and back. A script that alternates two kinds of number thus
// sends each kind down its own path.
static LuaValue keepNumber(LuaContext *context, LuaEngine *)
{
    const LuaValue number = context->argument(0);
    if (keptNumbers.size() % 2)
        keptNumbers.append(QVariant::fromValue(number).value<LuaValue>());
    else
        keptNumbers.append(number);
    // Read again and dropped: a later read may reuse what it no longer holds.
    static_cast<void>(context->argument(0).toDouble());
    return context->argument(0);
}

static LuaValue returnNull(LuaContext *, LuaEngine *engine)
{
    return engine->nullValue();
}

static LuaValue returnInvalid(LuaContext *, LuaEngine *)
{
    return LuaValue();
}

static LuaValue returnFirstArgument(LuaContext *context, LuaEngine *)
{
    return context->argument(0);
}

// Points to a local engine of results(), so returnForeignTable() may be called only while that
// test runs.
static LuaEngine *otherEngine = nullptr;

static LuaValue returnForeignTable(LuaContext *, LuaEngine *)
{
    return otherEngine->newObject();
}

static LuaValue throwText(LuaContext *context, LuaEngine *)
{
    return context->throwError(QStringLiteral("x"));
}

static LuaValue throwFirstArgument(LuaContext *context, LuaEngine *)
{
    return context->throwValue(context->argument(0));
}

// Both raises and returns, to show that the raised error takes precedence: pcall must see 'thrown'
// and never 'returned'.
static LuaValue throwAndReturn(LuaContext *context, LuaEngine *)
{
    context->throwError(QStringLiteral("thrown"));
    return LuaValue("returned");
}

static LuaValue throwStdException(LuaContext *, LuaEngine *)
{
    throw std::runtime_error("boom");
}

// An int carries no what() text, so the script is expected to get a fixed message instead.
static LuaValue throwOtherException(LuaContext *, LuaEngine *)
{
    throw 7;
}

// Works through the engine's current context only.
static LuaValue useCurrentContext(LuaContext *context, LuaEngine *engine)
{
    LuaContext *current = engine->currentContext();
    seen.sameContext = current == context;
    seen.data = current->data();
    seen.arguments = QStringList{ describe(current->argument(0)) };
    return current->throwError(QStringLiteral("through the engine"));
}

// Runs its first argument as a chunk named "inner" while the outer chunk is still active. A failed
// run gives an empty list, which becomes an invalid value and so no result for the caller.
static LuaValue evaluateInside(LuaContext *context, LuaEngine *engine)
{
    const QList<LuaValue> results = engine->evaluate(context->argument(0).toString(), QStringLiteral("inner"));
    seen.recordFilled = engine->hasUncaughtException();
    seen.recordText = engine->uncaughtException().toString();
    return results.isEmpty() ? LuaValue() : results.first();
}

// Calls a script function with one argument from inside a native call and returns how many results
// came back, 0 if the callee failed.
static LuaValue callFirstArgument(LuaContext *context, LuaEngine *engine)
{
    seen.callResults = context->argument(0).call({ context->argument(1) });
    seen.recordFilled = engine->hasUncaughtException();
    seen.recordText = engine->uncaughtException().toString();
    return LuaValue(seen.callResults.size());
}

class tst_NativeFunctions : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void arguments_data();
    void arguments();
    void manyArguments();
    void heldNumbersStay();
    void dataValue();
    void results_data();
    void results();
    void nullFunctionGivesNoValues();
    void thrownErrorsReachPcall_data();
    void thrownErrorsReachPcall();
    void uncaughtNativeError();
    void currentContextIsTheFunctions();
    void evaluateFromNativeFunction();
    void callFromNativeFunction();
};

// Qt Test runs this before each test function and again for each data row, so the lists that
// recordArguments() appends to start empty every time. keptNumbers is not covered; the test that
// uses it clears it itself.
void tst_NativeFunctions::init()
{
    seen = Seen();
}

void tst_NativeFunctions::arguments_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("none") << "nf()" << QStringList();
    QTest::newRow("number, string, table") << "nf(10, 'a', {})" << QStringList{ "10", "a", "table" };
    // The colon syntax passes the object itself as first argument: o:nf() is nf(o), hence one
    // table.
    QTest::newRow("method syntax") << "local o = {nf = nf} o:nf()" << QStringList{ "table" };
    QTest::newRow("method syntax with arguments") << "local o = {nf = nf} o:nf(true, 2)" << QStringList{ "table", "true", "2" };
    // The trailing nil counts as well, so three arguments are expected, not two.
    QTest::newRow("nils") << "nf(nil, 1, nil)" << QStringList{ "nil", "1", "nil" };
    QTest::newRow("results of a call") << "nf(select(2, 'a', 'b', 'c'))" << QStringList{ "b", "c" };
    // A coroutine has a Lua stack of its own, so the arguments must be read from the running
    // thread and not from the main one.
    QTest::newRow("in a coroutine") << "coroutine.wrap(function(...) nf(...) end)('co', 1)" << QStringList{ "co", "1" };
    QTest::newRow("through pcall") << "pcall(nf, 'p')" << QStringList{ "p" };
}

void tst_NativeFunctions::arguments()
{
    QFETCH(QString, script);
    QFETCH(QStringList, arguments);
    LuaEngine engine;
    engine.globalTable().setProperty(QStringLiteral("nf"), engine.newFunction(recordArguments));
    engine.evaluate(script);
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(seen.count, arguments.size());
    QCOMPARE(seen.arguments, arguments);
    // Reading past the call's own arguments gives nothing.
    QCOMPARE(seen.outOfRange, (QList<bool>{ false, false, false, false, false }));
}

// Calls from the host without any script. 300 arguments go far beyond the 20 free stack slots Lua
// guarantees by default, so the call has to make room for them.
void tst_NativeFunctions::manyArguments()
{
    LuaEngine engine;
    const LuaValue function = engine.newFunction(recordArguments);
    QList<LuaValue> arguments;
    for (int i = 0; i < 300; ++i)
        arguments << LuaValue(i);
    function.call(arguments);
    QCOMPARE(seen.count, 300);
    QCOMPARE(seen.arguments.first(), QStringLiteral("0"));
    QCOMPARE(seen.arguments.last(), QStringLiteral("299"));
}

void tst_NativeFunctions::heldNumbersStay()
{
    // Numbers the host keeps stay as they were read, however many are read after them, and
    // belong to the engine that read them.
    keptNumbers.clear();
    // The list is emptied before this engine exists and again at the end while it still does. The
    // first clearing also drops what an earlier failed run left, because a failing check returns
    // before the second.
    LuaEngine engine;
    engine.globalTable().setProperty(QStringLiteral("keep"), engine.newFunction(keepNumber));
    // Each round keeps i + 0.5 directly and -i through a variant, but adds only the first to s.
    // The sum is 1275 + 50 * 0.5 = 1300, which also shows that the returned values were not
    // disturbed by the extra reads.
    const LuaValue sum = engine.evaluate(QStringLiteral(
        "local s = 0 for i = 1, 50 do s = s + keep(i + 0.5) keep(-i) end return s")).value(0);
    QCOMPARE(sum.toDouble(), 1300.0);
    QCOMPARE(keptNumbers.size(), 100);
    // Round i of the script, counted from 1, sits at positions 2 * (i - 1) and the one after. With
    // i from 0 here, the first pair is 1.5 and -1.
    for (int i = 0; i < 50; ++i) {
        QCOMPARE(keptNumbers.at(2 * i).toVariant(), QVariant(i + 1.5));
        QCOMPARE(keptNumbers.at(2 * i + 1).toDouble(), -double(i + 1));
        QCOMPARE(keptNumbers.at(2 * i).engine(), &engine);
    }
    // Both result lists are fetched before either is read, so the second evaluation gets its
    // chance to overwrite the first. The sums must still be 7 + 8 + 9 = 24 and 10 + 11 = 21.
    const QList<LuaValue> results = engine.evaluate(QStringLiteral("return 7, 8, keep(9)"));
    const QList<LuaValue> later = engine.evaluate(QStringLiteral("return 10, 11"));
    QCOMPARE(results.size(), 3);
    QCOMPARE(results.at(0).toInteger() + results.at(1).toInteger() + results.at(2).toInteger(), 24);
    QCOMPARE(later.at(0).toInteger() + later.at(1).toInteger(), 21);
    QCOMPARE(keptNumbers.last().toInteger(), 9);
    keptNumbers.clear();
}

void tst_NativeFunctions::dataValue()
{
    LuaEngine engine;
    const LuaValue table = engine.newObject();
    LuaValue globals = engine.globalTable();
    globals.setProperty(QStringLiteral("withTable"), engine.newFunction(recordArguments, table));
    globals.setProperty(QStringLiteral("withText"), engine.newFunction(recordArguments, LuaValue("d")));
    globals.setProperty(QStringLiteral("without"), engine.newFunction(recordArguments));

    engine.evaluate(QStringLiteral("withTable()"));
    QVERIFY(seen.data.equals(table));
    engine.evaluate(QStringLiteral("withText()"));
    QCOMPARE(seen.data.toString(), QStringLiteral("d"));
    // The previous call left "d" in seen.data, so an invalid value here proves that this call
    // really had no data.
    engine.evaluate(QStringLiteral("without()"));
    QVERIFY(!seen.data.isValid());
    // The data value belongs to the call; the root context never has one.
    QVERIFY(!engine.currentContext()->data().isValid());
}

void tst_NativeFunctions::results_data()
{
    QTest::addColumn<QString>("function");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("expected");
    // select('#', ...) counts the values f() gives, and the second f() shows what they are. A
    // comparison with nil alone could not tell one nil from no value at all.
    QTest::newRow("null gives one nil") << "null" << "return select('#', f()), f()" << QStringList{ "1", "nil" };
    QTest::newRow("invalid gives none") << "invalid" << "return select('#', f())" << QStringList{ "0" };
    QTest::newRow("the very table") << "first" << "local t = {} return rawequal(f(t), t)" << QStringList{ "true" };
    QTest::newRow("plain value") << "first" << "return f('text'), f(2.5)" << QStringList{ "text", "2.5" };
    // A table lives in the Lua state of its own engine and cannot be passed into another. The
    // script gets a single nil, and no error is raised.
    QTest::newRow("table of another engine gives nil")
        << "foreign" << "return select('#', f()), f()" << QStringList{ "1", "nil" };
}

void tst_NativeFunctions::results()
{
    QFETCH(QString, function);
    QFETCH(QString, script);
    QFETCH(QStringList, expected);
    // The data rows carry names rather than functions, and this table turns them back. A new row
    // with a new function needs an entry here too.
    const QMap<QString, NativeFunction> functions{
        { "null", returnNull }, { "invalid", returnInvalid }, { "first", returnFirstArgument },
        { "foreign", returnForeignTable } };
    // Declared before the engine under test and so destroyed after it, which keeps otherEngine
    // usable for as long as a script can run.
    LuaEngine other;
    otherEngine = &other;
    LuaEngine engine;
    engine.globalTable().setProperty(QStringLiteral("f"), engine.newFunction(functions.value(function)));
    QStringList described;
    for (const LuaValue &value : engine.evaluate(script))
        described << describe(value);
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(described, expected);
}

// A null function yields an invalid value on the host's side, yet once stored as a global it is a
// userdata that scripts can call. Such a call ignores its arguments, gives no values and raises
// nothing, and the same goes for a call from the host.
void tst_NativeFunctions::nullFunctionGivesNoValues()
{
    LuaEngine engine;
    const LuaValue function = engine.newFunction(nullptr, LuaValue("data"));
    QVERIFY(!function.isValid());
    engine.globalTable().setProperty(QStringLiteral("f"), function);
    const QList<LuaValue> results = engine.evaluate(QStringLiteral("return select('#', f(1, 2)), type(f)"));
    QVERIFY(!engine.hasUncaughtException());
    QCOMPARE(results.size(), 2);
    QCOMPARE(results.at(0).toInteger(), 0);
    QCOMPARE(results.at(1).toString(), QStringLiteral("userdata"));
    QVERIFY(function.call().isEmpty());
    QVERIFY(!engine.hasUncaughtException());
}

// Each script boils its checks down to a single true. table.pack keeps the number of values in n,
// so r.n == 2 proves that pcall gave exactly a status and an error value, even when that value is
// nil.
void tst_NativeFunctions::thrownErrorsReachPcall_data()
{
    QTest::addColumn<QString>("function");
    QTest::addColumn<QString>("script");
    QTest::newRow("throwError")
        << "text" << "local r = table.pack(pcall(f)) return r.n == 2 and r[1] == false and r[2] == 'x'";
    QTest::newRow("throwValue with a table")
        << "value" << "local t = {} local r = table.pack(pcall(f, t)) return r.n == 2 and not r[1] and rawequal(r[2], t)";
    QTest::newRow("throwValue with nil")
        << "value" << "local r = table.pack(pcall(f, nil)) return r.n == 2 and not r[1] and r[2] == nil";
    QTest::newRow("thrown wins over returned")
        << "both" << "local r = table.pack(pcall(f)) return r.n == 2 and not r[1] and r[2] == 'thrown'";
    QTest::newRow("C++ exception becomes its message")
        << "exception" << "local r = table.pack(pcall(f)) return r.n == 2 and not r[1] and r[2] == 'boom'";
    QTest::newRow("other C++ exception becomes a fixed message")
        << "other exception"
        << "local t = {} local r = table.pack(pcall(f, t)) return r.n == 2 and not r[1] and r[2] == 'Unknown C++ exception.'";
    // The error is caught on the coroutine's own stack, so it must not escape to the thread that
    // resumed it.
    QTest::newRow("caught inside a coroutine")
        << "text" << "return coroutine.wrap(function() return select(2, pcall(f)) == 'x' end)()";
    // The handler receives the bare 'x', with no chunk name or line put in front, and what it
    // returns becomes pcall's error value: 'seen x'.
    QTest::newRow("error value unchanged through error handler")
        << "text" << "local ok, e = xpcall(f, function(m) return 'seen ' .. m end) return not ok and e == 'seen x'";
}

void tst_NativeFunctions::thrownErrorsReachPcall()
{
    QFETCH(QString, function);
    QFETCH(QString, script);
    const QMap<QString, NativeFunction> functions{
        { "text", throwText }, { "value", throwFirstArgument }, { "both", throwAndReturn },
        { "exception", throwStdException }, { "other exception", throwOtherException } };
    LuaEngine engine;
    engine.globalTable().setProperty(QStringLiteral("f"), engine.newFunction(functions.value(function)));
    const QList<LuaValue> results = engine.evaluate(script);
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.first().toBool(), true);
    // The engine goes on working after every kind of raise.
    QCOMPARE(engine.evaluate(QStringLiteral("return 1")).value(0).toInteger(), 1);
}

// Without a pcall the error ends the chunk: evaluate() returns an empty list and the engine's
// record keeps the error value.
void tst_NativeFunctions::uncaughtNativeError()
{
    LuaEngine engine;
    engine.globalTable().setProperty(QStringLiteral("fail"), engine.newFunction(throwText));
    QVERIFY(engine.evaluate(QStringLiteral("local a = 1\nfail()"), QStringLiteral("c")).isEmpty());
    QVERIFY(engine.hasUncaughtException());
    QVERIFY(engine.uncaughtException().isString());
    QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("x"));
    QCOMPARE(engine.uncaughtExceptionLineNumber(), -1);
    QCOMPARE(engine.uncaughtExceptionBacktrace(), (QStringList{ "fail at <native>.", "<unnamed> at c:2." }));

    // Called straight from the host.
    const LuaValue table = engine.newObject();
    // The second failure replaces the recorded text "x" by the very table that was thrown, not a
    // text made from it.
    QVERIFY(engine.newFunction(throwFirstArgument).call({ table }).isEmpty());
    QVERIFY(engine.uncaughtException().equals(table));
}

void tst_NativeFunctions::currentContextIsTheFunctions()
{
    LuaEngine engine;
    engine.globalTable().setProperty(QStringLiteral("f"), engine.newFunction(useCurrentContext, LuaValue("d")));
    // select(2, ...) drops pcall's false, leaving the error text as the only result.
    const QList<LuaValue> results = engine.evaluate(QStringLiteral("return select(2, pcall(f, 'a'))"));
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    QVERIFY(seen.sameContext);
    QCOMPARE(seen.data.toString(), QStringLiteral("d"));
    QCOMPARE(seen.arguments, QStringList{ "a" });
    QCOMPARE(results.value(0).toString(), QStringLiteral("through the engine"));
    // Once the function has returned, the engine's context is its own again.
    QVERIFY(!engine.currentContext()->data().isValid());
}

void tst_NativeFunctions::evaluateFromNativeFunction()
{
    LuaEngine engine;
    engine.globalTable().setProperty(QStringLiteral("run"), engine.newFunction(evaluateInside));
    // The native function returns 42 from the nested run and the outer chunk adds its own local,
    // giving 43. That local must survive the nested evaluation.
    QList<LuaValue> results = engine.evaluate(QStringLiteral("local before = 1\nreturn run('return 40 + 2') + before"));
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(results.value(0).toInteger(), 43);
    QVERIFY(!seen.recordFilled);

    // A failing inner evaluation is the native function's business; the outer chunk goes on.
    results = engine.evaluate(QStringLiteral("local r = run('error(\"inner\", 0)') return r == nil, 'after'"));
    QVERIFY(seen.recordFilled);
    // Level 0 in error() keeps Lua from adding a position, so the text is exactly "inner".
    QCOMPARE(seen.recordText, QStringLiteral("inner"));
    QCOMPARE(results.size(), 2);
    QCOMPARE(results.at(0).toBool(), true);
    QCOMPARE(results.at(1).toString(), QStringLiteral("after"));
    // The outer chunk succeeded: its record is empty.
    QVERIFY(!engine.hasUncaughtException());
}

void tst_NativeFunctions::callFromNativeFunction()
{
    LuaEngine engine;
    engine.globalTable().setProperty(QStringLiteral("callIt"), engine.newFunction(callFirstArgument));
    QList<LuaValue> results = engine.evaluate(QStringLiteral(
        "local n = callIt(function(x) return x, x * 2 end, 21) return n"));
    // The callee returns 21 and 42, so n is their count, 2, while the values themselves are found
    // in seen.callResults.
    QCOMPARE(results.value(0).toInteger(), 2);
    QCOMPARE(seen.callResults.size(), 2);
    QCOMPARE(seen.callResults.at(1).toInteger(), 42);
    QVERIFY(!seen.recordFilled);

    // The callee fails: the call gives nothing and fills the record, the script goes on.
    results = engine.evaluate(QStringLiteral(
        "local n = callIt(function(x) error(x, 0) end, 'callee failed') return n, 'after'"));
    QVERIFY(seen.callResults.isEmpty());
    QVERIFY(seen.recordFilled);
    QCOMPARE(seen.recordText, QStringLiteral("callee failed"));
    QCOMPARE(results.size(), 2);
    // callIt returned the size of an empty list, so the script sees the number 0 and not nil.
    QCOMPARE(results.at(0).toInteger(), 0);
    QCOMPARE(results.at(1).toString(), QStringLiteral("after"));
    QVERIFY(!engine.hasUncaughtException());
}

// Supplies main() with a QCoreApplication and no GUI. The moc output is included below because the
// Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(tst_NativeFunctions)
#include "tst_nativefunctions.moc"
