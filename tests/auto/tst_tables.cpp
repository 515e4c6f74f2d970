/*
 * Checks how host code reads, writes, walks and calls Lua values through LuaValue and
 * LuaValueIterator. Each test builds its own engine, makes its values mostly by evaluating a piece
 * of Lua, and compares what C++ sees with what a script sees. Three outcomes are kept apart
 * throughout: a real value, a valid null for Lua's nil, and an invalid value where the access was
 * refused. The engine's record of the last uncaught error outlasts single calls, so several tests
 * plant an error named 'earlier' and then check whether it is still there.
 */
#include <luaengine.h>
#include <luavalueiterator.h>

#include <QtTest/QtTest>

#include <memory>

// A QObject for the tests to wrap. level starts at 3, and wrappedObjectProperties relies on that
// number. twice has one signature and pick has two, so scripts can get both a plain and an
// overloaded method object. The tests declare their Gadget after the engine, so it is destroyed
// before the engine that still knows its wrapper.
class Gadget : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int level READ level WRITE setLevel)
public:
    int level() const { return m_level; }
    void setLevel(int level) { m_level = level; }

    Q_INVOKABLE int twice(int value) const { return 2 * value; }
    // Both overloads are registered with the meta-object under the same name and differ only in
    // the parameter type; the argument comes back unchanged.
    Q_INVOKABLE int pick(int value) const { return value; }
    Q_INVOKABLE QString pick(const QString &value) const { return value; }

private:
    int m_level = 3;
};

// Ignores its arguments and hands back the value bound to the function as newFunction's second
// argument, so a result of "d" in callResults shows that the call arrived here with its own data.
static LuaValue returnData(LuaContext *context, LuaEngine *)
{
    return context->data();
}

// Qt Test runs the private slots in the order of declaration. A slot whose name ends in _data is
// no test itself: it runs before its namesake and fills the rows that QFETCH reads there, so
// column names and types must agree in both.
class tst_Tables : public QObject
{
    Q_OBJECT
private slots:
    void globalTable();
    void newObjectGivesDistinctTables();
    void propertyAndHasProperty();
    void propertyByIndexIsRaw();
    void deleteProperty();
    void setPropertyByIndex();
    void sequencesAsVariantLists_data();
    void sequencesAsVariantLists();
    void iterateTable();
    void iterationEndsWhenTheTableChanges();
    void setPropertyAcrossEngines();
    void wrappedObjectProperties();
    void refusedIndexingIsNeutral_data();
    void refusedIndexingIsNeutral();
    void raisingMetamethodsAreNeutral();
    void isCallable_data();
    void isCallable();
    void data();
    void callResults();
    void resultsOutliveLaterCalls();
    void callArguments();
    void callFailure_data();
    void callFailure();
    void callWithoutEngine();
    void callLeavesRecordAlone();
    void failuresUnderMemoryCapAreRecorded_data();
    void failuresUnderMemoryCapAreRecorded();
    void callTableWithCallMetamethod();
};

void tst_Tables::globalTable()
{
    LuaEngine engine;
    // One handle is taken here and used to the end of the test. It has to stay a live view of the
    // globals: y, which a script assigns later, must be readable through it.
    LuaValue globals = engine.globalTable();
    QVERIFY(globals.isTable());
    QCOMPARE(globals.engine(), &engine);
    globals.setProperty(QStringLiteral("x"), LuaValue(5));
    QCOMPARE(engine.evaluate(QStringLiteral("return x")).value(0).toInteger(), 5);
    QCOMPARE(globals.property(QStringLiteral("x")).toInteger(), 5);
    // Asking again gives another handle, and equals() must see that both stand for the same table.
    QVERIFY(engine.globalTable().equals(globals));
    engine.evaluate(QStringLiteral("y = 'from script'"));
    QCOMPARE(globals.property(QStringLiteral("y")).toString(), QStringLiteral("from script"));
    // Names reach Lua as UTF-8.
    globals.setProperty(QString(QChar(0xe4)), LuaValue("umlaut"));
    // The name U+00E4 set above is the two bytes C3 A4 in UTF-8, so the script looks up _G with
    // exactly these bytes.
    QCOMPARE(engine.evaluate(QString::fromUtf8("return _G['\xc3\xa4']")).value(0).toString(), QStringLiteral("umlaut"));
}

void tst_Tables::newObjectGivesDistinctTables()
{
    LuaEngine engine;
    QList<LuaValue> tables;
    // All 3000 tables are held at once and read back only after the last one is made. If two
    // handles shared a table or a reference, an earlier n would have been overwritten by a later
    // one.
    for (int i = 0; i < 3000; ++i) {
        tables << engine.newObject();
        tables.last().setProperty(QStringLiteral("n"), LuaValue(i));
    }
    for (int i = 0; i < tables.size(); ++i) {
        QVERIFY(tables.at(i).isTable());
        QCOMPARE(tables.at(i).property(QStringLiteral("n")).toInteger(), i);
    }
    QVERIFY(!tables.first().equals(tables.last()));
    // The integer 0 comes back as the double 0.0: numbers become doubles in a QVariant.
    QCOMPARE(tables.first().toVariant().toMap(), (QVariantMap{ { "n", 0.0 } }));
}

void tst_Tables::propertyAndHasProperty()
{
    LuaEngine engine;
    const QList<LuaValue> results = engine.evaluate(QStringLiteral(
        "return {no = false, zero = 0, empty = '', t = {}}"));
    const LuaValue table = results.value(0);
    const LuaValue absent = table.property(QStringLiteral("missing"));
    // A key missing from a table gives a valid null that knows its engine. An invalid value is
    // kept for things that cannot be indexed, see refusedIndexingIsNeutral.
    QVERIFY(absent.isValid());
    QVERIFY(absent.isNull());
    QCOMPARE(absent.engine(), &engine);
    QVERIFY(!table.hasProperty(QStringLiteral("missing")));
    // Presence is not truth: false, 0 and the empty string all count as properties, and only nil
    // means absent.
    for (const char *name : { "no", "zero", "empty", "t" })
        QVERIFY2(table.hasProperty(QLatin1String(name)), name);
    QCOMPARE(table.property(QStringLiteral("no")).toBool(), false);
    QVERIFY(table.property(QStringLiteral("t")).isTable());
}

void tst_Tables::propertyByIndexIsRaw()
{
    LuaEngine engine;
    const QList<LuaValue> results = engine.evaluate(QStringLiteral(
        "return {'a', 'b', [5] = 'e'}, setmetatable({}, {__index = function(t, k) return 'meta' end})"));
    QCOMPARE(results.size(), 2);
    const LuaValue array = results.at(0);
    QCOMPARE(array.property(1).toString(), QStringLiteral("a"));
    QCOMPARE(array.property(2).toString(), QStringLiteral("b"));
    QCOMPARE(array.property(5).toString(), QStringLiteral("e"));
    // Indices are Lua's own and start at 1. Index 3 lies in the gap between 2 and 5, and 0 is not
    // shifted to the first element; both read as nil.
    QVERIFY(array.property(3).isNull());
    QVERIFY(array.property(0).isNull());
    // Named access runs __index, indexed access does not.
    const LuaValue proxy = results.at(1);
    QCOMPARE(proxy.property(QStringLiteral("anything")).toString(), QStringLiteral("meta"));
    // Had __index run, this would be 'meta'. The raw read of an empty table gives nil.
    QVERIFY(proxy.property(1).isNull());
}

void tst_Tables::setPropertyByIndex()
{
    LuaEngine engine;
    // __newindex raises for each ordinary write to an absent key, so a value can only get into
    // this table by a raw write.
    LuaValue table = engine.evaluate(QStringLiteral(
        "return setmetatable({}, {__newindex = function() error('not raw') end})")).value(0);
    table.setProperty(1, LuaValue("a"));
    table.setProperty(3, engine.newObject());
    engine.globalTable().setProperty(QStringLiteral("t"), table);
    // With 1 and 3 set and 2 missing, Lua may report a length of 1 or 3, hence the loose
    // comparison. value(1) picks the second result, the type of entry 3.
    QCOMPARE(engine.evaluate(QStringLiteral("return rawget(t, 1), type(rawget(t, 3)), #t >= 1")).value(1).toString(),
             QStringLiteral("table"));
    QCOMPARE(table.property(1).toString(), QStringLiteral("a"));
    // Only tables take indexed writes.
    LuaValue number(5);
    // The write is dropped without a word, and the read that follows gives an invalid value rather
    // than null.
    number.setProperty(1, LuaValue(2));
    QVERIFY(!number.property(1).isValid());
}

void tst_Tables::sequencesAsVariantLists_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QVariantList>("expected");
    // The string '007' must stay a string although Lua could read it as a number, and the integer
    // 2 arrives as a double.
    QTest::newRow("sequence") << "return {'007', 2, true}" << QVariantList{ QStringLiteral("007"), 2.0, true };
    // Only the outer table turns into a list. The inner {} becomes an empty map, although the same
    // table on its own would give an empty list.
    QTest::newRow("nested tables stay maps") << "return {{x = 1}, {}}"
                                             << QVariantList{ QVariantMap{ { "x", 1.0 } }, QVariantMap() };
    QTest::newRow("empty") << "return {}" << QVariantList();
    // Keys 1 and 3 without 2 are no sequence, and the answer is an empty list, not the part before
    // the gap. The result alone therefore does not tell an empty table from one that was refused.
    QTest::newRow("hole") << "return {1, nil, 3}" << QVariantList();
    QTest::newRow("name key") << "return {1, x = 2}" << QVariantList();
    QTest::newRow("not a table") << "return 'abc'" << QVariantList();
}

void tst_Tables::sequencesAsVariantLists()
{
    QFETCH(QString, script);
    QFETCH(QVariantList, expected);
    LuaEngine engine;
    const LuaValue value = engine.evaluate(script).value(0);
    QCOMPARE(value.toVariantList(), expected);
}

void tst_Tables::iterateTable()
{
    LuaEngine engine;
    // Five entries: the keys 1, 2, 2.5, the table itself, and a string of two bytes, a NUL
    // followed by x.
    const LuaValue table = engine.evaluate(QStringLiteral(
        "local t = {'a', 'b', ['\\0x'] = 'nul', [2.5] = false} t[t] = 1 return t")).value(0);
    // Lua promises no order for a walk, so entries are collected by name and compared afterwards.
    // The prefixes "n:" and "s:" added below keep a number key apart from a string key that reads
    // the same.
    QMap<QString, QString> seen;
    LuaValueIterator it(table);
    int entries = 0;
    while (it.hasNext()) {
        // next() moves on and makes the entry it passed the current one; key(), name() and value()
        // then refer to that entry.
        QVERIFY(it.next());
        ++entries;
        const LuaValue key = it.key();
        if (key.isTable()) {
            QVERIFY(key.equals(table));
            continue;
        }
        // Integer keys stay numbers; strings keep every byte.
        QVERIFY(key.isNumber() != key.isString());
        seen.insert(QLatin1String(key.isNumber() ? "n:" : "s:") + it.name(), it.value().toString());
    }
    QCOMPARE(entries, 5);
    // One less than the entries counted, since the entry keyed by the table itself is compared in
    // the loop and not stored.
    QCOMPARE(seen.size(), 4);
    QCOMPARE(seen.value(QStringLiteral("n:1")), QStringLiteral("a"));
    QCOMPARE(seen.value(QStringLiteral("n:2")), QStringLiteral("b"));
    QCOMPARE(seen.value(QStringLiteral("n:2.5")), QStringLiteral("false"));
    // The length 4 is given because the name holds a NUL: s, colon, NUL, x. Without it the literal
    // would end after the colon.
    QCOMPARE(seen.value(QString::fromLatin1("s:\0x", 4)), QStringLiteral("nul"));
    QVERIFY(!it.hasNext());
    QVERIFY(!it.next());
    // Past the end there is no current entry, not even the last one read.
    QVERIFY(!it.key().isValid());

    // Over something else than a table, and over another table afterwards.
    it = LuaValue(3);
    QVERIFY(!it.hasNext());
    // Assigning a value starts a new walk over it, whatever state the iterator was in before.
    it = engine.evaluate(QStringLiteral("return {z = 1}")).value(0);
    // next() works without a hasNext() before it.
    QVERIFY(it.next());
    QCOMPARE(it.name(), QStringLiteral("z"));
    QCOMPARE(it.value().toDouble(), 1.0);
}

void tst_Tables::iterationEndsWhenTheTableChanges()
{
    LuaEngine engine;
    // t is a global on purpose of the test: the script further down must reach the very table that
    // the host is walking.
    const LuaValue table = engine.evaluate(QStringLiteral("t = {a = 1, b = 2, c = 3} return t")).value(0);
    LuaValueIterator it(table);
    QVERIFY(it.next());
    // The entry read ahead is gone: Lua's next() refuses it, and the walk ends without harm.
    engine.evaluate(QStringLiteral("for k in pairs(t) do t[k] = nil end collectgarbage()"));
    int more = 0;
    // One of three entries has been read, so at most two can still follow. The bound of 10 turns a
    // walk that does not end into a failed check instead of a hanging test.
    while (it.next() && more < 10)
        ++more;
    QVERIFY(more <= 2);
    QVERIFY(!it.hasNext());
}

void tst_Tables::deleteProperty()
{
    LuaEngine engine;
    LuaValue table = engine.newObject();
    table.setProperty(QStringLiteral("x"), LuaValue(1));
    QVERIFY(table.deleteProperty(QStringLiteral("x")));
    QVERIFY(!table.hasProperty(QStringLiteral("x")));
    // True does not mean that something was removed: a key that was never set gives the same
    // answer.
    QVERIFY(table.deleteProperty(QStringLiteral("never there")));
    // Null assigns nil too.
    table.setProperty(QStringLiteral("y"), LuaValue(2));
    table.setProperty(QStringLiteral("y"), engine.nullValue());
    QVERIFY(!table.hasProperty(QStringLiteral("y")));
    // x was deleted and y set to null, so neither is left behind as a key with an empty value.
    QCOMPARE(table.toVariant().toMap(), QVariantMap());
    // Deleting on something that is no table is harmless and still says true.
    LuaValue number(1);
    QVERIFY(number.deleteProperty(QStringLiteral("x")));
}

void tst_Tables::setPropertyAcrossEngines()
{
    LuaEngine a;
    LuaEngine b;
    LuaValue target = b.newObject();
    const LuaValue foreign = a.newObject();
    // Also an expectation: the test fails if this warning does not come. One call covers one
    // message, so the second refused write below needs its own.
    QTest::ignoreMessage(QtWarningMsg, "Cannot set ref value of other LuaEngine as property.");
    target.setProperty(QStringLiteral("t"), foreign);
    QVERIFY(!target.hasProperty(QStringLiteral("t")));
    QCOMPARE(target.toVariant().toMap(), QVariantMap());

    // A value whose engine is gone counts as another engine's.
    auto gone = std::make_unique<LuaEngine>();
    const LuaValue orphan = gone->newObject();
    // From here the handle outlives its engine. Using it must stay possible, and the write below
    // is refused with the same warning as for a living foreign engine.
    gone.reset();
    QTest::ignoreMessage(QtWarningMsg, "Cannot set ref value of other LuaEngine as property.");
    target.setProperty(QStringLiteral("o"), orphan);
    QVERIFY(!target.hasProperty(QStringLiteral("o")));

    // Plain values and values read from another engine's script belong to no state.
    const QList<LuaValue> plain = a.evaluate(QStringLiteral("return 7, 'text', true"));
    target.setProperty(QStringLiteral("n"), plain.at(0));
    target.setProperty(QStringLiteral("s"), plain.at(1));
    target.setProperty(QStringLiteral("b"), plain.at(2));
    target.setProperty(QStringLiteral("h"), LuaValue(1.5));
    // A null of the other engine is accepted without a warning, and assigning it stores nothing:
    // five values are set, but the map below has four entries.
    target.setProperty(QStringLiteral("null"), a.nullValue());
    QCOMPARE(target.toVariant().toMap(),
             (QVariantMap{ { "n", 7.0 }, { "s", "text" }, { "b", true }, { "h", 1.5 } }));
}

void tst_Tables::wrappedObjectProperties()
{
    LuaEngine engine;
    Gadget gadget;
    // The object lives on the stack, so the engine must not delete it; no EngineOwnership is
    // passed here.
    LuaValue wrapped = engine.newQObject(&gadget);
    QCOMPARE(wrapped.property(QStringLiteral("level")).toInteger(), 3);
    QVERIFY(wrapped.hasProperty(QStringLiteral("level")));
    // The write goes through the property's setter into the C++ object, which is why
    // gadget.level() sees 8.
    wrapped.setProperty(QStringLiteral("level"), LuaValue(8));
    QCOMPARE(gadget.level(), 8);
    QCOMPARE(wrapped.property(QStringLiteral("level")).toInteger(), 8);
    QVERIFY(wrapped.property(QStringLiteral("twice")).isValid());
    QVERIFY(!wrapped.hasProperty(QStringLiteral("nothing")));
    // Fields that are no property stay with the wrapper.
    wrapped.setProperty(QStringLiteral("note"), LuaValue("kept"));
    QCOMPARE(wrapped.property(QStringLiteral("note")).toString(), QStringLiteral("kept"));
    // QObject::property() would also find dynamic properties, so this shows that the field was not
    // added to the object as one either.
    QVERIFY(!gadget.property("note").isValid());
}

void tst_Tables::refusedIndexingIsNeutral_data()
{
    QTest::addColumn<QString>("expression");
    QTest::newRow("lua function") << "function() end";
    QTest::newRow("c function") << "print";
    QTest::newRow("coroutine") << "coroutine.create(print)";
    QTest::newRow("number") << "12";
    // In a script a string can be indexed through its metatable; from the host it is refused like
    // a number.
    QTest::newRow("string") << "'text'";
    QTest::newRow("boolean") << "true";
    // nil is the case where the value is valid and null at the same time; reading a member of it
    // still gives an invalid value.
    QTest::newRow("nil") << "nil";
}

void tst_Tables::refusedIndexingIsNeutral()
{
    QFETCH(QString, expression);
    LuaEngine engine;
    engine.evaluate(QStringLiteral("error('earlier', 0)"));
    LuaValue value = engine.evaluate(QStringLiteral("return ") + expression).value(0);
    QVERIFY(value.isValid());
    // Planted again after the value was fetched, so that the record checked at the end does not
    // depend on what that evaluation did to it.
    engine.evaluate(QStringLiteral("error('earlier', 0)"));

    QVERIFY(!value.property(QStringLiteral("x")).isValid());
    QVERIFY(!value.property(1).isValid());
    QVERIFY(!value.hasProperty(QStringLiteral("x")));
    value.setProperty(QStringLiteral("x"), LuaValue(1));
    QVERIFY(value.deleteProperty(QStringLiteral("x")));
    QVERIFY(!value.property(QStringLiteral("x")).isValid());

    // The host asked, no script failed: the record stays as it was.
    QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("earlier"));
    // Two levels: the function error itself and the chunk that called it.
    QCOMPARE(engine.uncaughtExceptionBacktrace().size(), 2);
    QCOMPARE(engine.evaluate(QStringLiteral("return 1")).value(0).toInteger(), 1);
}

void tst_Tables::raisingMetamethodsAreNeutral()
{
    LuaEngine engine;
    Gadget gadget;
    // __newindex counts before it raises. The global writes thus tells that the handler ran,
    // although its error never shows on the host's side.
    LuaValue table = engine.evaluate(QStringLiteral(
        "writes = 0\n"
        "return setmetatable({}, {__index = function() error('index') end,"
        " __newindex = function() writes = writes + 1 error('newindex') end})")).value(0);
    LuaValue variant = engine.newVariant(QVariant(QStringLiteral("opaque")));
    LuaValue wrapped = engine.newQObject(&gadget);
    engine.evaluate(QStringLiteral("error('earlier', 0)"));

    // An __index that raises gives an invalid value, not the null that a missing key gives, and
    // hasProperty() takes it for absent.
    QVERIFY(!table.property(QStringLiteral("x")).isValid());
    QVERIFY(!table.hasProperty(QStringLiteral("x")));
    table.setProperty(QStringLiteral("x"), LuaValue(1));
    // Exactly one: the write ran the handler and was not tried a second time after the error.
    QCOMPARE(engine.globalTable().property(QStringLiteral("writes")).toInteger(), 1);
    // The indexed read is raw and does not meet the raising __index, so it gives plain nil.
    QVERIFY(table.property(1).isNull());

    // A variant userdata has no metatable to index through.
    QVERIFY(!variant.property(QStringLiteral("x")).isValid());
    variant.setProperty(QStringLiteral("x"), LuaValue(1));
    QVERIFY(!variant.property(1).isValid());
    // The refused write must not have touched the QVariant held inside.
    QCOMPARE(variant.toVariant(), QVariant(QStringLiteral("opaque")));

    // An overloaded method object refuses member lookup.
    const LuaValue overloaded = wrapped.property(QStringLiteral("pick"));
    QVERIFY(overloaded.isValid());
    QVERIFY(!overloaded.property(QStringLiteral("connect")).isValid());

    // None of the errors raised in the metamethods above replaced the record.
    QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("earlier"));
}

void tst_Tables::isCallable_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<bool>("callable");
    QTest::newRow("lua function") << "function() end" << true;
    QTest::newRow("c function") << "print" << true;
    QTest::newRow("native function") << "native" << true;
    QTest::newRow("table with __call function") << "setmetatable({}, {__call = print})" << true;
    QTest::newRow("table with native __call") << "setmetatable({}, {__call = native})" << true;
    QTest::newRow("table with callable table as __call")
        << "setmetatable({}, {__call = setmetatable({}, {__call = print})})" << true;
    // Having a __call is not enough; what it holds must be callable too.
    QTest::newRow("table with __call not callable") << "setmetatable({}, {__call = 1})" << false;
    // t is its own metatable, so following __call from t leads to t again. The search has to
    // notice that it does not get anywhere and answer false instead of looping.
    QTest::newRow("table that is its own __call")
        << "(function() local t = {} t.__call = t return setmetatable(t, t) end)()" << false;
    // The returned b has a as its metatable, and a.__call is b, so the search arrives at b again
    // after one step. Here the metatable is a different table than the value, unlike in the row
    // before.
    QTest::newRow("two tables calling each other")
        << "(function() local a, b = {}, {} a.__call, b.__call = b, a setmetatable(a, b) return setmetatable(b, a) end)()"
        << false;
    // Twenty tables lie between the value and print. Whatever stops the search in the looping rows
    // must not cut off a long chain that does end in a function.
    QTest::newRow("chain of __call tables ending in a function")
        << "(function() local t = print for i = 1, 20 do t = setmetatable({}, {__call = t}) end return t end)()" << true;
    // Lua reads a metamethod raw: a __call that only the metatable's __index gives is none.
    QTest::newRow("__call behind the metatable's __index")
        << "setmetatable({}, setmetatable({}, {__index = {__call = print}}))" << false;
    QTest::newRow("plain table") << "{}" << false;
    QTest::newRow("table with other metatable") << "setmetatable({}, {__index = print})" << false;
    QTest::newRow("wrapped object") << "gadget" << false;
    QTest::newRow("method object") << "gadget.twice" << true;
    QTest::newRow("overloaded method object") << "gadget.pick" << true;
    QTest::newRow("table with a method object as __call") << "setmetatable({}, {__call = gadget.twice})" << true;
    QTest::newRow("variant") << "variant" << false;
    QTest::newRow("coroutine") << "coroutine.create(print)" << false;
    QTest::newRow("number") << "1" << false;
    QTest::newRow("string") << "'print'" << false;
    QTest::newRow("nil") << "nil" << false;
    // A userdata with a metatable of its own, but without __call.
    QTest::newRow("file") << "io.stdout" << false;
}

void tst_Tables::isCallable()
{
    QFETCH(QString, expression);
    QFETCH(bool, callable);
    LuaEngine engine;
    Gadget gadget;
    LuaValue globals = engine.globalTable();
    // The rows refer to native, gadget and variant by name, so these globals must exist before the
    // expression is evaluated.
    globals.setProperty(QStringLiteral("native"), engine.newFunction(returnData));
    globals.setProperty(QStringLiteral("gadget"), engine.newQObject(&gadget));
    globals.setProperty(QStringLiteral("variant"), engine.newVariant(QVariant(1)));
    const QList<LuaValue> results = engine.evaluate(QStringLiteral("return ") + expression);
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.first().isCallable(), callable);
    QVERIFY(!LuaValue().isCallable());
}

void tst_Tables::data()
{
    LuaEngine engine;
    const LuaValue table = engine.newObject();
    const LuaValue withText = engine.newFunction(returnData, LuaValue("payload"));
    const LuaValue withTable = engine.newFunction(returnData, table);
    const LuaValue without = engine.newFunction(returnData);
    QCOMPARE(withText.data().toString(), QStringLiteral("payload"));
    // Strings are equal by content, even when the other value was made separately in C++; tables,
    // as in the next line, by identity.
    QVERIFY(withText.data().equals(LuaValue("payload")));
    QVERIFY(withTable.data().equals(table));
    // A function made without data gives an invalid value, not null.
    QVERIFY(!without.data().isValid());
    QVERIFY(!table.data().isValid());
    QVERIFY(!LuaValue(1).data().isValid());
    // The QVariant inside a variant value is not its data; it is read with toVariant().
    QVERIFY(!engine.newVariant(QVariant(1)).data().isValid());
    Gadget gadget;
    QVERIFY(!engine.newQObject(&gadget).data().isValid());
}

void tst_Tables::callResults()
{
    LuaEngine engine;
    const LuaValue function = engine.evaluate(QStringLiteral("return function() return 1, 'a', true, nil end")).value(0);
    const QList<LuaValue> results = function.call();
    // The nil at the end counts as a result, so the list has four entries and the last one is
    // null.
    QCOMPARE(results.size(), 4);
    QCOMPARE(results.at(0).toVariant(), QVariant(1.0));
    QCOMPARE(results.at(1).toVariant(), QVariant(QStringLiteral("a")));
    QCOMPARE(results.at(2).toVariant(), QVariant(true));
    QVERIFY(results.at(3).isNull());
    QVERIFY(!engine.hasUncaughtException());

    const LuaValue none = engine.evaluate(QStringLiteral("return function() end")).value(0);
    // A function without results and a failed call both give an empty list. Only
    // hasUncaughtException() tells them apart, so a caller that cares must ask for it.
    QVERIFY(none.call().isEmpty());
    QVERIFY(!engine.hasUncaughtException());

    // A C function and a native function are called the same way.
    const LuaValue select = engine.globalTable().property(QStringLiteral("select"));
    // With "#" first, select gives the number of arguments after it, here 3.
    QCOMPARE(select.call({ "#", 1, 2, 3 }).value(0).toInteger(), 3);
    const LuaValue native = engine.newFunction(returnData, LuaValue("d"));
    QCOMPARE(native.call().value(0).toString(), QStringLiteral("d"));

    // 10000 results.
    const LuaValue unpack = engine.evaluate(QStringLiteral(
        "return function() local t = {} for i = 1, 10000 do t[i] = i end return table.unpack(t) end")).value(0);
    const QList<LuaValue> many = unpack.call();
    // Far more than the 20 stack slots that Lua guarantees by default, so none of the results may
    // be lost for want of room on the stack.
    QCOMPARE(many.size(), 10000);
    QCOMPARE(many.last().toInteger(), 10000);
}

void tst_Tables::resultsOutliveLaterCalls()
{
    // Each list of results is the caller's own, whether it is dropped, changed or still held
    // when the next call or evaluation returns; so is each value taken from it.
    LuaEngine engine;
    // echo returns its arguments, so the expected results of each call are known from the call
    // itself. The lists differ in length, 3, 1 and 2, which would show a list filled over an older
    // one.
    const LuaValue echo = engine.evaluate(QStringLiteral("return function(...) return ... end")).value(0);
    QList<LuaValue> first = echo.call({ 1, "a", true });
    // Copied out before its list is dropped; the value must keep its text and its engine through
    // all calls that follow.
    const LuaValue taken = first.at(1);
    first = QList<LuaValue>();
    QList<LuaValue> second = echo.call({ 2 });
    QCOMPARE(second.size(), 1);
    QCOMPARE(second.at(0).toInteger(), 2);
    // Changed while the caller still holds it. If later calls filled the same list, the 8 would
    // turn up in their results or vanish from this one.
    second.append(LuaValue(8));
    const QList<LuaValue> third = echo.call({ 3, 4 });
    const QList<LuaValue> evaluated = engine.evaluate(QStringLiteral("return 6"));
    QCOMPARE(second.size(), 2);
    QCOMPARE(second.at(0).toInteger(), 2);
    QCOMPARE(second.at(1).toInteger(), 8);
    QCOMPARE(third.size(), 2);
    QCOMPARE(third.at(0).toInteger(), 3);
    QCOMPARE(third.at(1).toInteger(), 4);
    QCOMPARE(evaluated.size(), 1);
    QCOMPARE(evaluated.at(0).toInteger(), 6);
    QCOMPARE(taken.toString(), QStringLiteral("a"));
    QCOMPARE(taken.engine(), &engine);
}

void tst_Tables::callArguments()
{
    LuaEngine engine;
    const LuaValue pack = engine.evaluate(QStringLiteral(
        "return function(...) return select('#', ...), ... end")).value(0);
    const LuaValue table = engine.newObject();
    const QList<LuaValue> results = pack.call({ 1, "two", true, table, LuaValue(), engine.nullValue() });
    // The count comes first, then the six arguments. An invalid LuaValue and a null both arrive as
    // nil, and both still take a place, so the count is 6.
    QCOMPARE(results.size(), 7);
    QCOMPARE(results.at(0).toInteger(), 6);
    QCOMPARE(results.at(1).toInteger(), 1);
    QCOMPARE(results.at(2).toString(), QStringLiteral("two"));
    QCOMPARE(results.at(3).toBool(), true);
    QVERIFY(results.at(4).equals(table));
    QVERIFY(results.at(5).isNull());
    QVERIFY(results.at(6).isNull());

    QList<LuaValue> arguments;
    for (int i = 0; i < 300; ++i)
        arguments << LuaValue(i);
    const QList<LuaValue> echoed = pack.call(arguments);
    // 300 arguments and the count before them, so argument i is found at i + 1.
    QCOMPARE(echoed.size(), 301);
    QCOMPARE(echoed.at(0).toInteger(), 300);
    for (int i = 0; i < 300; ++i)
        QCOMPARE(echoed.at(i + 1).toInteger(), i);

    // A table of another engine arrives as nil.
    LuaEngine other;
    const QList<LuaValue> foreign = pack.call({ other.newObject() });
    QCOMPARE(foreign.size(), 2);
    // The foreign table is replaced by nil, not left out: the function still sees one argument,
    // and the ones after it would keep their places.
    QCOMPARE(foreign.at(0).toInteger(), 1);
    QVERIFY(foreign.at(1).isNull());
}

void tst_Tables::callFailure_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("backtrace");
    // Level 0 makes error() add no position, so the message is the bare text. error is a C
    // function and shows up in the backtrace as a native level.
    QTest::newRow("raising function")
        << "function() error('failed', 0) end" << "failed" << QStringList{ "error at <native>.", "<unnamed> at chunk:1." };
    // The error value may be anything. A table is recorded as it is, and its text is "LuaTable".
    QTest::newRow("raising table")
        << "function() error({}) end" << "LuaTable" << QStringList{ "error at <native>.", "<unnamed> at chunk:1." };
    // Raised by Lua itself, not by error(): the message has a position, and the backtrace has no
    // native level.
    QTest::newRow("runtime error") << "function() return nil + 1 end"
                                   << "[string \"chunk\"]:1: attempt to perform arithmetic on a nil value"
                                   << QStringList{ "<unnamed> at chunk:1." };
    // Nothing was called, so no level of the stack failed.
    QTest::newRow("number") << "5" << "attempt to call a number value" << QStringList();
    QTest::newRow("nil") << "nil" << "attempt to call a nil value" << QStringList();
    QTest::newRow("table without __call") << "{}" << "attempt to call a table value" << QStringList();
}

void tst_Tables::callFailure()
{
    QFETCH(QString, expression);
    QFETCH(QString, error);
    QFETCH(QStringList, backtrace);
    LuaEngine engine;
    // A number or nil that comes out of evaluate() can still report a failed call to its engine.
    // The same number made in C++ cannot, see callWithoutEngine.
    const LuaValue value = engine.evaluate(QStringLiteral("return ") + expression).value(0);
    QVERIFY(value.isValid());
    QVERIFY(value.call({ 1 }).isEmpty());
    QVERIFY(engine.hasUncaughtException());
    QCOMPARE(engine.uncaughtException().toString(), error);
    QCOMPARE(engine.uncaughtExceptionBacktrace(), backtrace);
}

void tst_Tables::callWithoutEngine()
{
    LuaEngine engine;
    QVERIFY(LuaValue(1).call().isEmpty());
    // The text "print" is a string and not the name of a function to look up.
    QVERIFY(LuaValue("print").call().isEmpty());
    QVERIFY(LuaValue().call().isEmpty());
    // Values made in C++ have no engine, so there is nowhere to record a failure, and the empty
    // list is the only sign.
    QVERIFY(!engine.hasUncaughtException());
}

void tst_Tables::callLeavesRecordAlone()
{
    LuaEngine engine;
    // Raises two errors and handles both inside the script: load() turns the one from its reader
    // into nil plus a message, and pcall() returns false. Neither counts as uncaught.
    const LuaValue catches = engine.evaluate(QStringLiteral(
        "return function()\n"
        "  assert(load(function() error('r') end) == nil)\n"
        "  assert(not pcall(error, 'p'))\n"
        "  return 'ok'\n"
        "end")).value(0);
    engine.evaluate(QStringLiteral("local x = nil\nerror('earlier', 0)"), QStringLiteral("c"));
    const QStringList backtrace = engine.uncaughtExceptionBacktrace();
    QCOMPARE(catches.call().value(0).toString(), QStringLiteral("ok"));
    QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("earlier"));
    QCOMPARE(engine.uncaughtExceptionLineNumber(), -1);
    // A call that succeeds neither clears nor changes what an earlier failure left, so a record
    // found after call() may be older than that call.
    QCOMPARE(engine.uncaughtExceptionBacktrace(), backtrace);

    // Without an earlier error the record stays empty.
    engine.clearExceptions();
    // The same calls again with an empty record: had the handled errors been noted, they would now
    // show.
    QCOMPARE(catches.call().value(0).toString(), QStringLiteral("ok"));
    QVERIFY(!engine.hasUncaughtException());
    QCOMPARE(engine.uncaughtExceptionBacktrace(), QStringList());

    // A failing call replaces the record.
    const LuaValue fails = engine.evaluate(QStringLiteral("return function()\n  error('now')\nend"),
                                           QStringLiteral("f")).value(0);
    QVERIFY(fails.call().isEmpty());
    // error() without a level adds the chunk name and line; the raising line is the second one of
    // chunk f.
    QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("[string \"f\"]:2: now"));
    QCOMPARE(engine.uncaughtExceptionBacktrace(), (QStringList{ "error at <native>.", "<unnamed> at f:2." }));
}

void tst_Tables::failuresUnderMemoryCapAreRecorded_data()
{
    // The rows need memory in different places: tables, strings built in the script, and the long
    // argument brought in by the host. Each body returns at least one value, so that an empty list
    // can only mean failure.
    QTest::addColumn<QString>("body");
    QTest::newRow("table results") << "return {}, {}, {}";
    QTest::newRow("string results") << "return ('x'):rep(200), ('y'):rep(200)";
    // Called with the one argument this gives 2; evaluated as a chunk, without arguments, it gives
    // 1.
    QTest::newRow("string argument") << "return select('#', ...) + 1";
}

// Under a cap that leaves more and more room, a call or a chunk either gives its results or
// fails with a record: never neither.
void tst_Tables::failuresUnderMemoryCapAreRecorded()
{
    QFETCH(QString, body);
    LuaEngine engine;
    // Compiled before any cap is set, so call() only has to pass the arguments and run.
    // evaluate(body) must also compile the text under the cap.
    const LuaValue function = engine.evaluate(QStringLiteral("return function(...) %1 end").arg(body)).value(0);
    const QList<LuaValue> arguments{ LuaValue(QString(300, QLatin1Char('a'))) };
    int failures = 0;
    int successes = 0;
    // 256 sizes from 0 to 8160 bytes, each tried both ways, so that the cap strikes at many
    // different points of the work.
    for (int room = 0; room < 8192; room += 32) {
        for (bool viaCall : { true, false }) {
            // Collected first so that room is measured from what is really in use and garbage does
            // not add to it. The record is cleared so that the failure of an earlier turn is not
            // taken for this one's.
            engine.collectGarbage();
            engine.clearExceptions();
            engine.setMemoryLimit(engine.memoryUsage() + room);
            const QList<LuaValue> results = viaCall ? function.call(arguments) : engine.evaluate(body);
            // Lifted before the results and the record are looked at, so that the checks do not
            // run under the cap themselves.
            engine.setMemoryLimit(0);
            if (results.isEmpty()) {
                ++failures;
                QVERIFY2(engine.hasUncaughtException(), qPrintable(QStringLiteral("room %1").arg(room)));
                QVERIFY2(engine.uncaughtException().toString().contains(QLatin1String("not enough memory")),
                         qPrintable(engine.uncaughtException().toString()));
            } else {
                ++successes;
                QVERIFY(!engine.hasUncaughtException());
            }
        }
    }
    // Both outcomes must occur, or the sizes tried would not have crossed the point where the
    // memory begins to suffice.
    QVERIFY(failures > 0);
    QVERIFY(successes > 0);
}

void tst_Tables::callTableWithCallMetamethod()
{
    LuaEngine engine;
    // Lua passes the called table itself as the first argument. self.name gives 'self', and the
    // host's 2 and 3 arrive as a and b, making 5.
    const LuaValue callable = engine.evaluate(QStringLiteral(
        "local t = {name = 'self'}\n"
        "return setmetatable(t, {__call = function(self, a, b) return self.name, a + b end})")).value(0);
    QVERIFY(callable.isCallable());
    const QList<LuaValue> results = callable.call({ 2, 3 });
    QCOMPARE(results.size(), 2);
    QCOMPARE(results.at(0).toString(), QStringLiteral("self"));
    QCOMPARE(results.at(1).toInteger(), 5);
}

// Supplies main() with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(tst_Tables)
#include "tst_tables.moc"
