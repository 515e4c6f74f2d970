/*
 * Runs Lua scripts through a fresh LuaEngine per test row and checks two things: the list of
 * results that evaluate returns and the record of an uncaught error that the engine keeps. That
 * record has four parts, read after the run: a flag, the error value, a line number and a
 * backtrace. A run that fails returns an empty list and fills the record; a run of evaluate that
 * succeeds empties it. Two native functions, callArgument and evaluateArgument, let a script call
 * back into the engine, so that failures nested inside a successful run can be told from failures
 * of the run itself.
 */
#include <luaengine.h>

#include <QtTest/QtTest>

// One word per value, so that a list of results compares as text: nil for a null value, the
// text of a plain value, table/ref for referenced ones.
static QStringList describe(const QList<LuaValue> &values)
{
    QStringList words;
    for (const LuaValue &value : values) {
        // An invalid value is tested for first, because it is not the same as Lua's nil: an empty
        // record gives an invalid value, error(nil) a null one. Tables need their own word, as
        // their toString gives "LuaTable".
        if (!value.isValid())
            words << QStringLiteral("invalid");
        else if (value.isNull())
            words << QStringLiteral("nil");
        else if (value.isTable())
            words << QStringLiteral("table");
        else
            words << value.toString();
    }
    return words;
}

// Calls its first argument and returns how many results that gave; a failure is its own business.
static LuaValue callArgument(LuaContext *context, LuaEngine *)
{
    // A failed call gives an empty list, so the script sees 0, just as for a function that returns
    // nothing. The error is not raised again here, which lets the calling script go on and
    // succeed.
    return LuaValue(context->argument(0).call().size());
}

// The counterpart of callArgument for source text: it starts an evaluate on the engine while an
// outer evaluate is still running, and gives 0 when the text fails to load or to run.
static LuaValue evaluateArgument(LuaContext *context, LuaEngine *engine)
{
    return LuaValue(engine->evaluate(context->argument(0).toString()).size());
}

// QtTest pairs the slots by name: it calls x_data once to fill the table, then x once per row.
// Slots without a _data partner run once.
class tst_Evaluate : public QObject
{
    Q_OBJECT
private slots:
    void results_data();
    void results();
    void manyResults_data();
    void manyResults();
    void loadError_data();
    void loadError();
    void runtimeErrorRecord_data();
    void runtimeErrorRecord();
    void chunkNameInBacktrace_data();
    void chunkNameInBacktrace();
    void errorValues_data();
    void errorValues();
    void successClearsRecord();
    void caughtErrorsLeaveNoRecord_data();
    void caughtErrorsLeaveNoRecord();
    void nestedFailuresLeaveNoRecord_data();
    void nestedFailuresLeaveNoRecord();
    void handlerHandsValueBack();
    void longBacktraceIsElided_data();
    void longBacktraceIsElided();
    void runawayRecursion();
    void coroutineErrorsPropagate();
    void clearExceptions();
};

void tst_Evaluate::results_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("three in order") << "return 1, nil, 'x'" << QStringList{ "1", "nil", "x" };
    // No results and nil results must stay apart: a bare return gives an empty list, while return
    // nil, nil gives two values.
    QTest::newRow("empty script") << "" << QStringList{};
    QTest::newRow("bare return") << "return" << QStringList{};
    QTest::newRow("no return") << "local x = 1" << QStringList{};
    QTest::newRow("only nils") << "return nil, nil" << QStringList{ "nil", "nil" };
    // Results are counted, not read up to the first nil, so a nil at the end still takes a place
    // in the list.
    QTest::newRow("trailing nil") << "return 'a', nil" << QStringList{ "a", "nil" };
    QTest::newRow("booleans") << "return true, false" << QStringList{ "true", "false" };
    QTest::newRow("table") << "return {}" << QStringList{ "table" };
    QTest::newRow("utf-8 text") << QString::fromUtf8("return 'gr\xc3\xbc\xc3\x9f'")
                                << QStringList{ QString::fromUtf8("gr\xc3\xbc\xc3\x9f") };
    QTest::newRow("results of a call") << "return select(2, 'a', 'b', 'c')" << QStringList{ "b", "c" };
    // string.dump turns the function into bytecode and load accepts it, so the 7 comes from a
    // chunk that was never compiled from text in this call.
    QTest::newRow("precompiled chunk") << "return load(string.dump(function() return 7 end))()"
                                       << QStringList{ "7" };
}

void tst_Evaluate::results()
{
    QFETCH(QString, script);
    QFETCH(QStringList, expected);
    LuaEngine engine;
    const QList<LuaValue> values = engine.evaluate(script);
    // The record is checked before the results, so that a script error is reported with its Lua
    // message instead of as a mismatch of two lists.
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(describe(values), expected);
    // Each result knows its engine, plain values and nil included, not just the referenced ones.
    for (const LuaValue &value : values)
        QCOMPARE(value.engine(), &engine);
}

void tst_Evaluate::manyResults_data()
{
    // Both counts go far beyond the 20 free stack slots that Lua guarantees to a C function, so
    // code that handles the results cannot rely on that room alone.
    QTest::addColumn<int>("count");
    QTest::newRow("300") << 300;
    QTest::newRow("10000") << 10000;
}

void tst_Evaluate::manyResults()
{
    QFETCH(int, count);
    LuaEngine engine;
    const QList<LuaValue> values = engine.evaluate(
        QStringLiteral("local t = {} for i = 1, %1 do t[i] = i end return table.unpack(t)").arg(count));
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(values.size(), count);
    // The list counts from 0 and the script from 1, so values.at(0) holds 1 and the last value
    // holds count.
    for (int i = 0; i < count; ++i)
        QCOMPARE(values.at(i).toInteger(), i + 1);

    // Referenced results each take a slot of their own and stay distinct.
    const QList<LuaValue> tables = engine.evaluate(
        QStringLiteral("local t = {} for i = 1, %1 do t[i] = {n = i} end return table.unpack(t)").arg(count));
    QCOMPARE(tables.size(), count);
    QCOMPARE(tables.first().property(QStringLiteral("n")).toInteger(), 1);
    QCOMPARE(tables.last().property(QStringLiteral("n")).toInteger(), count);
}

void tst_Evaluate::loadError_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("message");
    // The expected line is the one inside Lua's message; the record's own line number stays 0 for
    // these rows.
    QTest::newRow("syntax") << "return +" << "[string \"c\"]:1: unexpected symbol near '+'";
    QTest::newRow("second line") << "local a = 1\nlocal = 2" << "[string \"c\"]:2: <name> expected near '='";
    QTest::newRow("unfinished string") << "x = 'abc" << "[string \"c\"]:1: unfinished string near <eof>";
}

void tst_Evaluate::loadError()
{
    QFETCH(QString, script);
    QFETCH(QString, message);
    LuaEngine engine;
    engine.evaluate(QStringLiteral("error('earlier')"));
    QVERIFY(!engine.uncaughtExceptionBacktrace().isEmpty());

    QVERIFY(engine.evaluate(script, QStringLiteral("c")).isEmpty());
    QVERIFY(engine.hasUncaughtException());
    QVERIFY(engine.uncaughtException().isString());
    QCOMPARE(engine.uncaughtException().toString(), message);
    // A chunk that does not compile never ran, so there is no level to take a line from and
    // nothing to trace.
    QCOMPARE(engine.uncaughtExceptionLineNumber(), 0);
    QCOMPARE(engine.uncaughtExceptionBacktrace(), QStringList());
}

void tst_Evaluate::runtimeErrorRecord_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("line");
    QTest::addColumn<QStringList>("backtrace");

    // The backtrace starts at the innermost level. The line is that of the same level, so it is 2
    // here, but -1 in the rows where the native function error is innermost.
    QTest::newRow("index a nil local")
        << "local t = nil\nreturn t.x" << 2 << QStringList{ "<unnamed> at c:2." };
    QTest::newRow("error function")
        << "error('boom')" << -1 << QStringList{ "error at <native>.", "<unnamed> at c:1." };
    QTest::newRow("named functions")
        << "local function compute(x)\n  return x + nil\nend\nlocal function outer()\n  return compute(1) + 1\nend\n"
           "outer()"
        << 2 << QStringList{ "compute at c:2.", "outer at c:5.", "<unnamed> at c:7." };
    QTest::newRow("error inside a function")
        << "function fail()\n  error('x')\nend\nfail()"
        << -1 << QStringList{ "error at <native>.", "fail at c:2.", "<unnamed> at c:4." };
    // Native levels are listed between Lua ones: error, the comparison function, sort, then the
    // chunk. The comparison function has no name because sort calls it, not a Lua expression that
    // names it.
    QTest::newRow("through a library function")
        << "table.sort({3, 2, 1}, function(a, b) error('cmp') end)"
        << -1 << QStringList{ "error at <native>.", "<unnamed> at c:1.", "sort at <native>.", "<unnamed> at c:1." };
    QTest::newRow("call a nil value")
        << "\n\nundefinedFunction()" << 3 << QStringList{ "<unnamed> at c:3." };
}

void tst_Evaluate::runtimeErrorRecord()
{
    QFETCH(QString, script);
    QFETCH(int, line);
    QFETCH(QStringList, backtrace);
    LuaEngine engine;
    QVERIFY(engine.evaluate(script, QStringLiteral("c")).isEmpty());
    QVERIFY(engine.hasUncaughtException());
    QCOMPARE(engine.uncaughtExceptionLineNumber(), line);
    QCOMPARE(engine.uncaughtExceptionBacktrace(), backtrace);
}

void tst_Evaluate::chunkNameInBacktrace_data()
{
    QTest::addColumn<QString>("chunkName");
    QTest::addColumn<QString>("entry");
    QTest::newRow("plain") << "config" << "<unnamed> at config:1.";
    // One pair of brackets is dropped only if the name both starts and ends with one and something
    // stays between them: "[a][b]" loses its first and last character and becomes "a][b", while
    // "[]" and "[init" stay whole.
    QTest::newRow("brackets stripped") << "[init]" << "<unnamed> at init:1.";
    QTest::newRow("only brackets kept") << "[]" << "<unnamed> at []:1.";
    QTest::newRow("one bracket kept") << "[init" << "<unnamed> at [init:1.";
    QTest::newRow("inner brackets kept") << "[a][b]" << "<unnamed> at a][b:1.";
    // Lua's own messages leave out a leading = or @ of a chunk name; the backtrace keeps it.
    QTest::newRow("equals prefix unchanged") << "=stdin" << "<unnamed> at =stdin:1.";
    QTest::newRow("at prefix unchanged") << "@file.lua" << "<unnamed> at @file.lua:1.";
    QTest::newRow("utf-8") << QString::fromUtf8("gr\xc3\xbc\xc3\x9f") << QString::fromUtf8("<unnamed> at gr\xc3\xbc\xc3\x9f:1.");
    QTest::newRow("empty") << "" << "<unnamed> at :1.";
}

void tst_Evaluate::chunkNameInBacktrace()
{
    QFETCH(QString, chunkName);
    QFETCH(QString, entry);
    LuaEngine engine;
    // The script fails in the main chunk itself, so the backtrace has exactly one entry, and that
    // entry carries the chunk name.
    engine.evaluate(QStringLiteral("local t = nil; return t.x"), chunkName);
    QCOMPARE(engine.uncaughtExceptionBacktrace(), QStringList{ entry });
}

void tst_Evaluate::errorValues_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    // error puts the position in front of a string unless its level is 0. No chunk name is passed
    // in this test, so the position also pins down the default name, "chunk".
    QTest::newRow("string with position") << "error('m')" << "string" << "[string \"chunk\"]:1: m";
    QTest::newRow("string without position") << "error('m', 0)" << "string" << "m";
    QTest::newRow("number") << "error(42, 0)" << "number" << "42";
    // The error value nil still counts as an uncaught exception, so the flag cannot be derived
    // from the value being null. Its text is empty.
    QTest::newRow("nil") << "error(nil)" << "nil" << "";
    QTest::newRow("false") << "error(false)" << "bool" << "false";
    QTest::newRow("table") << "error({code = 1})" << "table" << "LuaTable";
    // A userdata made by Lua's io library rather than by the engine. It has no text form of its
    // own here, so errorValues recognises it by its callable write member.
    QTest::newRow("foreign userdata") << "error(io.stdout)" << "userdata" << "LuaRef";
}

void tst_Evaluate::errorValues()
{
    QFETCH(QString, script);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    LuaEngine engine;
    QVERIFY(engine.evaluate(script).isEmpty());
    QVERIFY(engine.hasUncaughtException());
    const LuaValue error = engine.uncaughtException();
    QCOMPARE(error.toString(), text);
    QCOMPARE(error.engine(), &engine);
    // The kinds need separate checks because the text alone is ambiguous. For false, toBool is not
    // enough either: the value must also be valid and not null. The last branch is the table,
    // whose code field must still be readable through the reference.
    if (kind == QLatin1String("string"))
        QVERIFY(error.isString());
    else if (kind == QLatin1String("number"))
        QVERIFY(error.isNumber());
    else if (kind == QLatin1String("nil"))
        QVERIFY(error.isNull());
    else if (kind == QLatin1String("bool"))
        QVERIFY(error.isValid() && !error.isNull() && !error.toBool());
    else if (kind == QLatin1String("userdata"))
        QVERIFY(error.property(QStringLiteral("write")).isCallable());
    else
        QCOMPARE(error.property(QStringLiteral("code")).toInteger(), 1);
}

void tst_Evaluate::successClearsRecord()
{
    LuaEngine engine;
    // A table as error value makes the record hold a reference, which the next successful evaluate
    // has to let go.
    engine.evaluate(QStringLiteral("error({})"));
    QVERIFY(engine.hasUncaughtException());
    const QList<LuaValue> values = engine.evaluate(QStringLiteral("return 1"));
    QCOMPARE(values.size(), 1);
    QVERIFY(!engine.hasUncaughtException());
    // Invalid, not null: a null value would mean that a script raised nil.
    QVERIFY(!engine.uncaughtException().isValid());
    QCOMPARE(engine.uncaughtExceptionLineNumber(), 0);
    QCOMPARE(engine.uncaughtExceptionBacktrace(), QStringList());
}

void tst_Evaluate::caughtErrorsLeaveNoRecord_data()
{
    QTest::addColumn<QString>("script");
    // Each script raises an error, catches it and returns 1. The assert makes the script fail if
    // the inner error did not happen, so the result "1" proves both halves.
    QTest::newRow("pcall") << "assert(not pcall(error, 'x')) return 1";
    QTest::newRow("xpcall") << "assert(not xpcall(error, function(e) return e end, 'x')) return 1";
    // Lua runs the current message handler for an error inside a reader function given to load.
    QTest::newRow("reader of load") << "assert(load(function() error('r') end) == nil) return 1";
    // The same reader error on another Lua thread, as each coroutine has its own stack.
    QTest::newRow("reader in a coroutine")
        << "return coroutine.wrap(function() assert(load(function() error('r') end) == nil) return 1 end)()";
    QTest::newRow("pcall of a runtime error") << "assert(not pcall(function() return nil + 1 end)) return 1";
}

void tst_Evaluate::caughtErrorsLeaveNoRecord()
{
    QFETCH(QString, script);
    LuaEngine engine;
    const QList<LuaValue> values = engine.evaluate(script);
    QCOMPARE(describe(values), QStringList{ "1" });
    QVERIFY(!engine.hasUncaughtException());
    QCOMPARE(engine.uncaughtExceptionLineNumber(), 0);
    QCOMPARE(engine.uncaughtExceptionBacktrace(), QStringList());
}

void tst_Evaluate::nestedFailuresLeaveNoRecord_data()
{
    QTest::addColumn<QString>("script");
    QTest::newRow("nested call fails") << "assert(callIt(function() error('inner') end) == 0) return 1";
    // callIt itself returns normally when the function it calls fails, so pcall gives true and the
    // assert holds.
    QTest::newRow("nested call fails inside pcall")
        << "assert(pcall(callIt, function() error('inner') end)) return 1";
    // The innermost call fails and its 0 is ignored; the middle function then returns one value,
    // so the outer callIt gives 1, which is the result of the chunk.
    QTest::newRow("nested call fails at a deeper level")
        << "return callIt(function() callIt(function() error('inner') end) return 0 end)";
    QTest::newRow("nested evaluate fails") << "assert(evalIt('error(1)') == 0) return 1";
    QTest::newRow("nested evaluate does not load") << "assert(evalIt('return +') == 0) return 1";
}

// The record describes what the host ran: a chunk or call that succeeded leaves none, whatever
// failed inside it on the way.
void tst_Evaluate::nestedFailuresLeaveNoRecord()
{
    QFETCH(QString, script);
    LuaEngine engine;
    engine.globalTable().setProperty(QStringLiteral("callIt"), engine.newFunction(callArgument));
    engine.globalTable().setProperty(QStringLiteral("evalIt"), engine.newFunction(evaluateArgument));
    QCOMPARE(describe(engine.evaluate(script)), QStringList{ "1" });
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(engine.uncaughtExceptionBacktrace(), QStringList());

    // The same from the host's call of a function: the record it found stays as it was.
    const LuaValue function = engine.evaluate(QStringLiteral("return function() %1 end").arg(script)).value(0);
    QCOMPARE(describe(function.call()), QStringList{ "1" });
    QVERIFY(!engine.hasUncaughtException());
    // Unlike evaluate, which empties the record when it succeeds, a successful call of a function
    // must leave "earlier" in place.
    engine.evaluate(QStringLiteral("error('earlier', 0)"));
    QCOMPARE(describe(function.call()), QStringList{ "1" });
    QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("earlier"));
}

void tst_Evaluate::handlerHandsValueBack()
{
    // The handler sees the reader's error first; load must still get that error value.
    LuaEngine engine;
    // load returns nil and the error value for a failing reader. One reader raises a table, the
    // other a plain string with level 0, so that no position is added to it.
    const QList<LuaValue> values = engine.evaluate(QStringLiteral(
        "local f, message = load(function() error({tag = 'r'}) end)\n"
        "local g, text = load(function() error('plain', 0) end)\n"
        "return f, type(message), message and message.tag, g, text"));
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping and
    // would split the list at its commas into separate macro arguments.
    QCOMPARE(describe(values), (QStringList{ "nil", "table", "r", "nil", "plain" }));
}

void tst_Evaluate::longBacktraceIsElided_data()
{
    // f(n) adds n + 1 levels of f; error and the main chunk make two more.
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("omitted");
    // Up to 120 levels are listed whole: f(117) gives 118 levels, plus 2. Beyond that, the first
    // 100 and the last 20 stay with one marker between them, 121 entries in all. For n = 497 there
    // are 500 levels, so 500 - 120 = 380 are omitted.
    QTest::newRow("120 levels, all shown") << 117 << 120 << 0;
    QTest::newRow("121 levels, one omitted") << 118 << 121 << 1;
    QTest::newRow("500 levels") << 497 << 121 << 380;
}

void tst_Evaluate::longBacktraceIsElided()
{
    QFETCH(int, n);
    QFETCH(int, entries);
    QFETCH(int, omitted);
    LuaEngine engine;
    engine.evaluate(QStringLiteral("local function f(n)\n"
                                   "  if n == 0 then error('deep') end\n"
                                   "  return 1 + f(n - 1)\n"
                                   "end\n"
                                   "f(%1)").arg(n),
                    QStringLiteral("c"));
    const QStringList backtrace = engine.uncaughtExceptionBacktrace();
    QCOMPARE(backtrace.size(), entries);
    QCOMPARE(backtrace.first(), QStringLiteral("error at <native>."));
    QCOMPARE(backtrace.at(1), QStringLiteral("f at c:2."));
    QCOMPARE(backtrace.at(2), QStringLiteral("f at c:3."));
    QCOMPARE(backtrace.last(), QStringLiteral("<unnamed> at c:5."));
    QCOMPARE(backtrace.at(backtrace.size() - 2), QStringLiteral("f at c:3."));
    // The size alone does not show an elision: 121 levels also give 121 entries, one of them the
    // marker in place of a level.
    const QStringList markers = backtrace.filter(QStringLiteral("omitted"));
    if (omitted == 0) {
        QCOMPARE(markers, QStringList());
    } else {
        QCOMPARE(backtrace.at(100), QStringLiteral("... %1 levels omitted ...").arg(omitted));
        QCOMPARE(markers.size(), 1);
    }
    QCOMPARE(engine.uncaughtExceptionLineNumber(), -1);
}

void tst_Evaluate::runawayRecursion()
{
    LuaEngine engine;
    // Without the 1 + this would be a tail call, which uses no stack and would loop forever.
    QVERIFY(engine.evaluate(QStringLiteral("local function f() return 1 + f() end f()"), QStringLiteral("c")).isEmpty());
    QVERIFY(engine.uncaughtException().toString().endsWith(QLatin1String("stack overflow")));
    // Lua raises the overflow inside f and not through the function error, so the innermost level
    // has a real line and the backtrace starts with f.
    QCOMPARE(engine.uncaughtExceptionLineNumber(), 1);
    const QStringList backtrace = engine.uncaughtExceptionBacktrace();
    QCOMPARE(backtrace.size(), 121);
    QCOMPARE(backtrace.first(), QStringLiteral("f at c:1."));
    // The number of levels omitted depends on Lua's stack limit, so only the form of the marker is
    // checked.
    QVERIFY2(QRegularExpression(QStringLiteral("^\\.\\.\\. \\d+ levels omitted \\.\\.\\.$")).match(backtrace.at(100)).hasMatch(),
             qPrintable(backtrace.at(100)));
    QCOMPARE(backtrace.last(), QStringLiteral("<unnamed> at c:1."));

    // The engine is still usable, the overflow left no trace.
    QCOMPARE(describe(engine.evaluate(QStringLiteral("return 2"))), QStringList{ "2" });
}

void tst_Evaluate::coroutineErrorsPropagate()
{
    LuaEngine engine;
    engine.evaluate(QStringLiteral("local co = coroutine.wrap(function() error('inside', 0) end)\nco()"),
                    QStringLiteral("c"));
    QVERIFY(engine.hasUncaughtException());
    QVERIFY(engine.uncaughtException().toString().endsWith(QLatin1String("inside")));
    QCOMPARE(engine.uncaughtExceptionBacktrace().last(), QStringLiteral("<unnamed> at c:2."));

    // A coroutine that fails inside resume is the script's business.
    const QList<LuaValue> values = engine.evaluate(
        QStringLiteral("return coroutine.resume(coroutine.create(function() error('x', 0) end))"));
    // resume reports the failure as ordinary results, false and the error value, so the evaluate
    // succeeds and also empties the record of the run before.
    QCOMPARE(describe(values), (QStringList{ "false", "x" }));
    QVERIFY(!engine.hasUncaughtException());
}

void tst_Evaluate::clearExceptions()
{
    LuaEngine engine;
    engine.evaluate(QStringLiteral("error({})"));
    QVERIFY(engine.hasUncaughtException());
    // Must leave the same empty state as a successful evaluate, without running anything.
    engine.clearExceptions();
    QVERIFY(!engine.hasUncaughtException());
    QVERIFY(!engine.uncaughtException().isValid());
    QCOMPARE(engine.uncaughtExceptionLineNumber(), 0);
    QCOMPARE(engine.uncaughtExceptionBacktrace(), QStringList());
}

// Runs the slots under a QCoreApplication, without a GUI. The moc output is included below because
// the class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(tst_Evaluate)
#include "tst_evaluate.moc"
