/*
 * Exercises LuaValue, a handle that holds either a value made in C++ or a value living in a
 * LuaEngine's Lua state, and checks what happens as values cross between the two. Host values are
 * built without an engine, while script values come from evaluating short Lua snippets in an
 * engine local to the test function. Table-driven tests take their inputs and expectations from
 * the function of the same name ending in _data, and the others keep theirs inline. No engine is
 * shared between tests, so globals and uncaught errors of one cannot reach the next.
 */
#include <luaengine.h>

#include <QtTest/QtTest>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

// Qt Test finds the tests through the meta-object, as private slots. A slot named like another
// plus _data is not run as a test: it fills the rows, and the slot without the suffix then runs
// once per row. Renaming one of a pair without the other cuts the test off from its rows.
class tst_Values : public QObject
{
    Q_OBJECT
private slots:
    void hostConstructors_data();
    void hostConstructors();
    void hostConversions_data();
    void hostConversions();
    void hostNumbersCrossExactly_data();
    void hostNumbersCrossExactly();
    void scriptValues_data();
    void scriptValues();
    void wrappedObject();
    void foreignUserdataIsNoRecord();
    void tablesToVariant_data();
    void tablesToVariant();
    void tablesThatCannotCrossWhole_data();
    void tablesThatCannotCrossWhole();
    void nestedTablesCrossToTheLimit();
    void equality();
    void equalityThroughMetamethod();
    void copiesAndMoves();
    void debugOutput_data();
    void debugOutput();
    void debugOutputOfScriptValues();
    void debugStreamStaysNoSpace();
};

void tst_Values::hostConstructors_data()
{
    QTest::addColumn<LuaValue>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QVariant>("variant");

    // A default handle is the one row here that is not valid, and it converts to an invalid
    // QVariant.
    QTest::newRow("default") << LuaValue() << false << QVariant();
    QTest::newRow("true") << LuaValue(true) << true << QVariant(true);
    QTest::newRow("false") << LuaValue(false) << true << QVariant(false);
    QTest::newRow("int 0") << LuaValue(0) << true << QVariant(0);
    QTest::newRow("int -3") << LuaValue(-3) << true << QVariant(-3);
    QTest::newRow("uint") << LuaValue(3u) << true << QVariant(3u);
    QTest::newRow("double") << LuaValue(2.5) << true << QVariant(2.5);
    QTest::newRow("empty text") << LuaValue("") << true << QVariant(QString());
    QTest::newRow("text") << LuaValue("abc") << true << QVariant(QStringLiteral("abc"));
    QTest::newRow("utf-8 letter") << LuaValue("\xc3\xa4") << true << QVariant(QString(QChar(0xe4)));
    // The literal has five characters, but as a C string it ends at the first NUL, so only "ab" is
    // expected. A string made in a script keeps its NUL, as a row of scriptValues_data shows.
    QTest::newRow("embedded nul") << LuaValue("ab\0cd") << true << QVariant(QStringLiteral("ab"));
    QTest::newRow("QString") << LuaValue(QStringLiteral("q")) << true << QVariant(QStringLiteral("q"));
    QTest::newRow("latin-1") << LuaValue(QLatin1String("\xe4")) << true << QVariant(QString(QChar(0xe4)));
    // -2^40 does not fit in an int, so a handle that narrowed it would fail here.
    QTest::newRow("qint64") << LuaValue(-(qint64(1) << 40)) << true << QVariant(-(qlonglong(1) << 40));
    // 2^63 is one more than the largest qint64, so the value survives only if it is kept unsigned.
    QTest::newRow("quint64") << LuaValue(quint64(1) << 63) << true << QVariant(qulonglong(1) << 63);
    // The length is given because the first byte is a NUL. The second byte is not valid UTF-8, so
    // a detour through text would change it.
    QTest::newRow("bytes") << LuaValue(QByteArray("\0\xff", 2)) << true << QVariant(QByteArray("\0\xff", 2));
}

void tst_Values::hostConstructors()
{
    QFETCH(LuaValue, value);
    QFETCH(bool, valid);
    QFETCH(QVariant, variant);
    QCOMPARE(value.isValid(), valid);
    // Null means Lua's nil, which belongs to an engine. No host-made handle is null, not even the
    // invalid default one.
    QVERIFY(!value.isNull());
    QCOMPARE(value.engine(), nullptr);
    QVERIFY(!value.isTable());
    QVERIFY(!value.isObject());
    QVERIFY(!value.isVariant());
    QVERIFY(!value.isCallable());
    // Calling something that is not callable gives an empty result list, not a failure.
    QVERIFY(value.call().isEmpty());
    const QVariant converted = value.toVariant();
    // The type is compared on its own because QVariant equality converts between number types: an
    // int 3 and a double 3.0 would pass the next check as equal.
    QCOMPARE(converted.userType(), variant.userType());
    QCOMPARE(converted, variant);
    // Table access needs a Lua object.
    QVERIFY(!value.property(QStringLiteral("x")).isValid());
    QVERIFY(!value.property(1).isValid());
    QVERIFY(!value.hasProperty(QStringLiteral("x")));
}

void tst_Values::hostConversions_data()
{
    QTest::addColumn<LuaValue>("value");
    QTest::addColumn<bool>("isBool");
    QTest::addColumn<bool>("isString");
    QTest::addColumn<bool>("isNumber");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("boolean");
    QTest::addColumn<double>("number");
    QTest::addColumn<int>("integer");

    QTest::newRow("default") << LuaValue() << false << false << false << "" << false << 0.0 << 0;
    QTest::newRow("true") << LuaValue(true) << true << false << false << "true" << true << 1.0 << 1;
    // isBool tells that the value can be read as a boolean, not that it is one: it holds for
    // numbers and text too, and here only the default value fails it.
    QTest::newRow("5") << LuaValue(5) << true << false << true << "5" << true << 5.0 << 5;
    // Zero reads as false, as in C++, although Lua itself counts 0 as true.
    QTest::newRow("0") << LuaValue(0) << true << false << true << "0" << false << 0.0 << 0;
    QTest::newRow("uint") << LuaValue(7u) << true << false << true << "7" << true << 7.0 << 7;
    // Qt rounds: halves up in Qt 5, away from zero in Qt 6.
    QTest::newRow("2.5") << LuaValue(2.5) << true << false << true << "2.5" << true << 2.5 << 3;
    QTest::newRow("-2.5") << LuaValue(-2.5) << true << false << true << "-2.5" << true << -2.5
                          << (QT_VERSION >= QT_VERSION_CHECK(6, 0, 0) ? -3 : -2);
    // The integer keeps the low 32 bits: 10000000000 - 2 * 4294967296 = 1410065408.
    QTest::newRow("past int's range") << LuaValue(1e10) << true << false << true << "1e+10" << true << 1e10 << 1410065408;
    QTest::newRow("x") << LuaValue("x") << true << true << false << "x" << true << 0.0 << 0;
    QTest::newRow("digits") << LuaValue("12") << true << true << true << "12" << true << 12.0 << 12;
    // Numeric text reads as Lua reads it, as the number that the script sees.
    QTest::newRow("decimal text") << LuaValue("2.5") << true << true << true << "2.5" << true << 2.5 << 3;
    // The text keeps its spaces and prefix, while the number tests skip the spaces and read 0x1A
    // as 1 * 16 + 10 = 26.
    QTest::newRow("hexadecimal text") << LuaValue(" 0x1A ") << true << true << true << " 0x1A " << true << 26.0 << 26;
    QTest::newRow("exponent text") << LuaValue("1e3") << true << true << true << "1e3" << true << 1000.0 << 1000;
    // The whole text must be a numeral. A leading number is not picked out, so the result is 0 and
    // not 12.
    QTest::newRow("number then text") << LuaValue("12abc") << true << true << false << "12abc" << true << 0.0 << 0;
    QTest::newRow("empty text") << LuaValue("") << true << true << false << "" << false << 0.0 << 0;
    // The empty text and "false" read as false, although Lua counts both strings as true. Other
    // text, such as "x", reads as true.
    QTest::newRow("false text") << LuaValue("false") << true << true << false << "false" << false << 0.0 << 0;
}

void tst_Values::hostConversions()
{
    QFETCH(LuaValue, value);
    QFETCH(bool, isBool);
    QFETCH(bool, isString);
    QFETCH(bool, isNumber);
    QFETCH(QString, text);
    QFETCH(bool, boolean);
    QFETCH(double, number);
    QFETCH(int, integer);
    QCOMPARE(value.isBool(), isBool);
    QCOMPARE(value.isString(), isString);
    QCOMPARE(value.isNumber(), isNumber);
    QCOMPARE(value.toString(), text);
    QCOMPARE(value.toBool(), boolean);
    // QCOMPARE compares doubles with a tolerance, so this does not prove that the bits are equal.
    // hostNumbersCrossExactly does that.
    QCOMPARE(value.toDouble(), number);
    QCOMPARE(value.toInteger(), integer);
    QVERIFY(!value.isQObject());
    QCOMPARE(value.toQObject(), nullptr);
}

// Every bit of a host-made number or boolean reaches the script and comes back, whatever the
// handle keeps it in, through copies and assignments over values of other kinds.
void tst_Values::hostNumbersCrossExactly_data()
{
    QTest::addColumn<LuaValue>("value");
    QTest::addColumn<QVariant>("variant");
    QTest::addColumn<QString>("luaType");

    QTest::newRow("true") << LuaValue(true) << QVariant(true) << "boolean";
    QTest::newRow("false") << LuaValue(false) << QVariant(false) << "boolean";
    // Both ends of int's range fit a double exactly, so no digit may be lost on the way through
    // Lua.
    QTest::newRow("int min") << LuaValue(std::numeric_limits<int>::min()) << QVariant(std::numeric_limits<int>::min()) << "number";
    QTest::newRow("int max") << LuaValue(std::numeric_limits<int>::max()) << QVariant(std::numeric_limits<int>::max()) << "number";
    QTest::newRow("int -1") << LuaValue(-1) << QVariant(-1) << "number";
    QTest::newRow("quarter") << LuaValue(0.25) << QVariant(0.25) << "number";
    QTest::newRow("tenth") << LuaValue(0.1) << QVariant(0.1) << "number";
    // Negative zero equals 0.0 under ==, so only the comparison of bits in the test can tell that
    // the sign was kept.
    QTest::newRow("-0.0") << LuaValue(-0.0) << QVariant(-0.0) << "number";
    // Above 2^53 doubles are 2 apart, so this is the first whole number past 2^53 that a double
    // can hold. Passing through a float would lose it.
    QTest::newRow("2^53 + 2") << LuaValue(9007199254740994.0) << QVariant(9007199254740994.0) << "number";
    QTest::newRow("smallest denormal") << LuaValue(std::numeric_limits<double>::denorm_min())
                                       << QVariant(std::numeric_limits<double>::denorm_min()) << "number";
    QTest::newRow("-infinity") << LuaValue(-std::numeric_limits<double>::infinity())
                               << QVariant(-std::numeric_limits<double>::infinity()) << "number";
    QTest::newRow("NaN") << LuaValue(std::numeric_limits<double>::quiet_NaN())
                         << QVariant(std::numeric_limits<double>::quiet_NaN()) << "number";
}

// Sends each value through three routes: as a call argument, as a global variable, and through a
// chain of assignments between handles. The first two end in Lua and must give a double for an
// int; the last stays in C++ and must keep the original type.
void tst_Values::hostNumbersCrossExactly()
{
    QFETCH(LuaValue, value);
    QFETCH(QVariant, variant);
    QFETCH(QString, luaType);
    // Doubles are compared by their bytes, since == would take -0.0 for 0.0 and would find NaN
    // unequal to itself. The types must match first, so an int never equals a double here.
    const auto sameBits = [](const QVariant &a, const QVariant &b) {
        if (a.userType() != b.userType())
            return false;
        if (a.userType() != QMetaType::Double)
            return a == b;
        const double x = a.toDouble(), y = b.toDouble();
        return std::memcmp(&x, &y, sizeof(x)) == 0;
    };
    // Reading a value may change how its handle keeps it: each use starts from a copy of its own.
    const LuaValue called = value, published = value, assigned = value;

    LuaEngine engine;
    // The script returns a function that gives back its argument and the name of its Lua type, so
    // one call shows both what Lua received and what returns to C++.
    const LuaValue echo = engine.evaluate(QStringLiteral("return function(x) return x, type(x) end")).value(0);
    const QList<LuaValue> results = echo.call({ called });
    QCOMPARE(results.size(), 2);
    QCOMPARE(results.at(1).toString(), luaType);
    // Lua has doubles only: an int comes back as the double of the same value.
    const QVariant back = results.at(0).toVariant();
    // An int such as -1 is expected back as the double -1.0. sameBits would reject that pair for
    // its types, so ints are first converted to double.
    QVERIFY(variant.userType() == QMetaType::Int ? back == QVariant(variant.toDouble()) : sameBits(back, variant));

    // Writing a global does not pass through a function call, so this checks a separate way into
    // Lua, with a handle that has not been used before.
    engine.globalTable().setProperty(QStringLiteral("v"), published);
    QVERIFY(engine.evaluate(QStringLiteral("return type(v)")).value(0).toString() == luaType);
    const QVariant read = engine.globalTable().property(QStringLiteral("v")).toVariant();
    QVERIFY(variant.userType() == QMetaType::Int ? read == QVariant(variant.toDouble()) : sameBits(read, variant));

    // Over a table, over text, and back: the value stays whole and the table is let go.
    LuaValue copy = engine.newObject();
    // The handle held a table of the engine until here. Afterwards nothing of the engine may
    // remain in it, which the check for a null engine confirms on the copy made from it.
    copy = assigned;
    LuaValue text(QStringLiteral("text"));
    text = copy;
    // Overwriting the source after the copy shows that the text handle has the value for itself.
    copy = LuaValue(QStringLiteral("other"));
    QCOMPARE(text.isValid(), true);
    QCOMPARE(text.engine(), nullptr);
    QVERIFY(sameBits(text.toVariant(), variant));
    // The first handle has been copied three times and must still hold the same bits.
    QVERIFY(sameBits(value.toVariant(), variant));
    // NaN is equal to nothing, itself included, so its row is let through by the second condition.
    QVERIFY(text.equals(value) || std::isnan(variant.toDouble()));
}

void tst_Values::scriptValues_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<bool>("isNull");
    QTest::addColumn<bool>("isString");
    QTest::addColumn<bool>("isNumber");
    QTest::addColumn<bool>("isTable");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("boolean");
    QTest::addColumn<double>("number");

    // A nil from a script is valid and null, unlike a default handle, which is neither.
    QTest::newRow("nil") << "nil" << true << false << false << false << "" << false << 0.0;
    QTest::newRow("false") << "false" << false << false << false << false << "false" << false << 0.0;
    QTest::newRow("number") << "12" << false << false << true << false << "12" << true << 12.0;
    QTest::newRow("fraction") << "-1.5" << false << false << true << false << "-1.5" << true << -1.5;
    // Strings keep their text; only the number tests read them as Lua does.
    QTest::newRow("digits") << "'12'" << false << true << true << false << "12" << true << 12.0;
    QTest::newRow("hexadecimal digits") << "'0x10'" << false << true << true << false << "0x10" << true << 16.0;
    QTest::newRow("leading zeros") << "'007'" << false << true << true << false << "007" << true << 7.0;
    QTest::newRow("exponent") << "'1e3'" << false << true << true << false << "1e3" << true << 1000.0;
    QTest::newRow("text") << "'abc'" << false << true << false << false << "abc" << true << 0.0;
    // The doubled backslash leaves the escape to Lua, which puts the NUL into the string. The
    // expected text needs an explicit length of 5, or it would stop after "ab".
    QTest::newRow("embedded nul") << "'ab\\0cd'" << false << true << false << false << QString::fromUtf8("ab\0cd", 5)
                                  << true << 0.0;
    QTest::newRow("utf-8") << "'\xc3\xa4'" << false << true << false << false << QString(QChar(0xe4)) << true << 0.0;
    // Values without a text of their own give a fixed word: "LuaTable" for a table, "LuaRef" for
    // functions and coroutines. These words also become map keys when such values are keys of a
    // converted table.
    QTest::newRow("table") << "{}" << false << false << false << true << "LuaTable" << true << 0.0;
    QTest::newRow("lua function") << "function() end" << false << false << false << false << "LuaRef" << true << 0.0;
    QTest::newRow("c function") << "print" << false << false << false << false << "LuaRef" << true << 0.0;
    QTest::newRow("coroutine") << "coroutine.create(print)" << false << false << false << false << "LuaRef" << true << 0.0;
}

void tst_Values::scriptValues()
{
    QFETCH(QString, expression);
    QFETCH(bool, isNull);
    QFETCH(bool, isString);
    QFETCH(bool, isNumber);
    QFETCH(bool, isTable);
    QFETCH(QString, text);
    QFETCH(bool, boolean);
    QFETCH(double, number);
    LuaEngine engine;
    // The expression is wrapped in a return statement, so it must yield exactly one value. Even
    // nil counts as one result.
    const QList<LuaValue> results = engine.evaluate(QStringLiteral("return ") + expression);
    QCOMPARE(results.size(), 1);
    const LuaValue value = results.first();
    QVERIFY(value.isValid());
    QCOMPARE(value.engine(), &engine);
    QCOMPARE(value.isNull(), isNull);
    QCOMPARE(value.isString(), isString);
    QCOMPARE(value.isNumber(), isNumber);
    QCOMPARE(value.isTable(), isTable);
    QCOMPARE(value.isObject(), isTable);
    QCOMPARE(value.toString(), text);
    QCOMPARE(value.toBool(), boolean);
    QCOMPARE(value.toDouble(), number);
    QVERIFY(!value.isQObject());
    QVERIFY(!value.isVariant());
}

void tst_Values::wrappedObject()
{
    LuaEngine engine;
    // Held by a smart pointer so that the object can be destroyed below while its wrapper is still
    // in use.
    auto object = std::make_unique<QObject>();
    const LuaValue wrapped = engine.newQObject(object.get());
    QVERIFY(wrapped.isValid());
    QVERIFY(wrapped.isQObject());
    QCOMPARE(wrapped.toQObject(), object.get());
    QVERIFY(!wrapped.isTable());
    QVERIFY(!wrapped.isObject());
    QVERIFY(!wrapped.isVariant());
    QVERIFY(!wrapped.isNumber());
    QCOMPARE(wrapped.toString(), QStringLiteral("LuaRef"));
    QVERIFY(wrapped.toBool());
    const QVariant variant = wrapped.toVariant();
    // The variant holds a plain QObject pointer, so the caller gets the address of the object and
    // no share in its lifetime.
    QCOMPARE(variant.userType(), int(QMetaType::QObjectStar));
    QCOMPARE(variant.value<QObject *>(), object.get());

    // An object has one wrapper per set of options.
    QVERIFY(engine.newQObject(object.get()).equals(wrapped));
    // Other options give another wrapper, and two wrappers are not equal even though they stand
    // for the same object.
    QVERIFY(!engine.newQObject(object.get(), LuaEngine::HostOwnership, LuaEngine::HideSlots).equals(wrapped));
    QVERIFY(wrapped.equals(wrapped));

    // Once the object is gone, the handle must notice: it turns invalid and returns a null
    // pointer, not the old address.
    object.reset();
    QVERIFY(!wrapped.isValid());
    QVERIFY(!wrapped.isQObject());
    QCOMPARE(wrapped.toQObject(), nullptr);
    QVERIFY(!wrapped.toVariant().isValid());
}

// io.stdout is userdata made by Lua's own library, not by the engine. It must not be taken for a
// wrapped object or a stored variant, so the handle reports itself invalid. It still refers to the
// Lua value, which is why toString gives "LuaRef" and indexing works.
void tst_Values::foreignUserdataIsNoRecord()
{
    LuaEngine engine;
    const QList<LuaValue> results = engine.evaluate(QStringLiteral("return io.stdout"));
    QCOMPARE(results.size(), 1);
    const LuaValue file = results.first();
    QVERIFY(!file.isValid());
    QVERIFY(!file.isNull());
    QVERIFY(!file.isVariant());
    QVERIFY(!file.isQObject());
    QVERIFY(!file.isTable());
    QVERIFY(!file.isCallable());
    QVERIFY(!file.toVariant().isValid());
    QVERIFY(!file.data().isValid());
    QCOMPARE(file.toString(), QStringLiteral("LuaRef"));
    // It is still the file: Lua indexes it through its own metatable.
    QVERIFY(file.property(QStringLiteral("write")).isCallable());
}

void tst_Values::tablesToVariant_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QVariantMap>("expected");

    QTest::newRow("empty") << "return {}" << QVariantMap();
    QTest::newRow("nested")
        << "return {a = 1, b = {c = true}}"
        << QVariantMap{ { "a", 1.0 }, { "b", QVariantMap{ { "c", true } } } };
    // A table used as an array becomes a map too, with its indexes as text and counting from 1.
    QTest::newRow("array")
        << "return {'x', 'y', 'z'}"
        << QVariantMap{ { "1", "x" }, { "2", "y" }, { "3", "z" } };
    // Each key goes by the text that toString gives it. There is one table and one function among
    // the keys, because a second of either would read the same and make the conversion fail.
    QTest::newRow("keys by their text")
        << "return {['007'] = 'a', [2.5] = 'b', [true] = 'c', [{}] = 'd', [print] = 'e'}"
        << QVariantMap{ { "007", "a" }, { "2.5", "b" }, { "true", "c" }, { "LuaTable", "d" }, { "LuaRef", "e" } };
    // A function or coroutine as a value does not stop the conversion: its key stays, with an
    // invalid variant.
    QTest::newRow("values without a variant")
        << "return {f = print, co = coroutine.create(print), n = 'text'}"
        << QVariantMap{ { "f", QVariant() }, { "co", QVariant() }, { "n", "text" } };
    // A table may appear twice in different branches and is then converted for each. Only a table
    // found inside itself is refused.
    QTest::newRow("shared, not circular")
        << "local s = {x = 1} return {a = s, b = s}"
        << QVariantMap{ { "a", QVariantMap{ { "x", 1.0 } } }, { "b", QVariantMap{ { "x", 1.0 } } } };
    QTest::newRow("digit keys stay text")
        << "return {['1'] = 'a', [10] = 'b'}"
        << QVariantMap{ { "1", "a" }, { "10", "b" } };
}

void tst_Values::tablesToVariant()
{
    QFETCH(QString, script);
    QFETCH(QVariantMap, expected);
    LuaEngine engine;
    const QList<LuaValue> results = engine.evaluate(script);
    QCOMPARE(results.size(), 1);
    const QVariant converted = results.first().toVariant();
    // The type is checked separately because toMap on any other kind of value would give an empty
    // map, which would pass for the empty table.
    QCOMPARE(converted.userType(), int(QMetaType::QVariantMap));
    QCOMPARE(converted.toMap(), expected);
}

// A table that cannot cross whole gives an invalid variant (an empty list) and a warning.
void tst_Values::tablesThatCannotCrossWhole_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("warning");

    const QString itself = QStringLiteral("Cannot convert a table that contains itself");
    QTest::newRow("itself") << "t = {x = 1} t.self = t" << itself;
    // The inner table has a plain value next to the loop back to t. The result is still invalid as
    // a whole, not a map without the looping part.
    QTest::newRow("itself further down") << "t = {} t.b = {c = t, d = 2}" << itself;
    QTest::newRow("the globals table") << "t = _G" << itself;
    // Depth counts the tables along one path. Starting from {} and wrapping it 200 times makes
    // 201. In the shared row, a is 100 tables deep and b is 250, so t is 101 deep through its
    // first element and 251 through its second. Remembering only that a was converted before would
    // miss the longer path.
    const QString deep = QStringLiteral("Cannot convert a table nested deeper than 200 levels");
    QTest::newRow("201 deep") << "t = {} for i = 1, 200 do t = {t} end" << deep;
    QTest::newRow("100000 deep") << "t = {} for i = 1, 100000 do t = {t} end" << deep;
    // Met first near the top, the shared table is 251 levels down the other way.
    QTest::newRow("shared table deeper down")
        << "local a = {} for i = 2, 100 do a = {a} end local b = a for i = 1, 150 do b = {b} end t = {a, b}" << deep;
    const QString alike = QStringLiteral("Cannot convert a table with two keys that read '%1'");
    QTest::newRow("1 and '1'") << "t = {[1] = 'number', ['1'] = 'string'}" << alike.arg("1");
    QTest::newRow("1.5 and '1.5'") << "t = {[1.5] = 1, ['1.5'] = 2}" << alike.arg("1.5");
    QTest::newRow("true and 'true'") << "t = {[true] = 1, ['true'] = 2}" << alike.arg("true");
    // All tables read "LuaTable" as keys, so two of them collide although Lua keeps them apart.
    QTest::newRow("two tables") << "t = {[{}] = 1, [{}] = 2}" << alike.arg("LuaTable");
    QTest::newRow("two functions") << "t = {[print] = 1, [type] = 2}" << alike.arg("LuaRef");
    // Lua sees two one-byte strings, but neither byte is valid UTF-8 and both decode to the
    // replacement character.
    QTest::newRow("bytes that decode alike") << "t = {['\\255'] = 1, ['\\254'] = 2}"
                                             << alike.arg(QChar(QChar::ReplacementCharacter));
    // The clash lies in an inner table, between the number 2 and the text '2', and it makes the
    // outer table fail too.
    QTest::newRow("alike further down") << "t = {{x = 1, [2] = 'a', ['2'] = 'b'}}" << alike.arg("2");
}

void tst_Values::tablesThatCannotCrossWhole()
{
    QFETCH(QString, script);
    QFETCH(QString, warning);
    LuaEngine engine;
    engine.evaluate(script + QStringLiteral(" list = {t}"));
    // A script that failed would leave t unset, and its invalid variant would look like the
    // refusal expected below.
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    // The expected warning has to be announced before the conversion that prints it. Qt Test fails
    // the test if it never comes, so this checks the warning as well as hiding it.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    QVERIFY(!engine.globalTable().property(QStringLiteral("t")).toVariant().isValid());
    // Each announcement covers one message, so the second conversion needs its own. One bad
    // element empties the whole list; the others are not returned without it.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    QCOMPARE(engine.globalTable().property(QStringLiteral("list")).toVariantList(), QVariantList());
}

// Follows the key "1" from map to map and counts the steps, so the innermost empty table adds
// none: {{{}}} gives 2. The loop ends at a value that is not a map as well, since toMap then gives
// an empty one.
static int nesting(QVariant variant)
{
    int depth = 0;
    while (variant.toMap().contains(QStringLiteral("1"))) {
        variant = variant.toMap().value(QStringLiteral("1"));
        ++depth;
    }
    return depth;
}

// 200 levels of tables cross in full.
void tst_Values::nestedTablesCrossToTheLimit()
{
    LuaEngine engine;
    const QString nested = QStringLiteral("local t = {} for i = 1, %1 do t = {t} end return t");
    QCOMPARE(nesting(engine.evaluate(nested.arg(150)).value(0).toVariant()), 150);
    // 199 wrappers around the innermost table make 200 tables, the most that may cross. nesting
    // counts the steps between them, hence 199.
    QCOMPARE(nesting(engine.evaluate(nested.arg(199)).value(0).toVariant()), 199);
    // The outermost table becomes the list itself, so its single element is one level less deep:
    // 198.
    const QVariantList list = engine.evaluate(nested.arg(199)).value(0).toVariantList();
    QCOMPARE(list.size(), 1);
    QCOMPARE(nesting(list.first()), 198);
}

void tst_Values::equality()
{
    LuaEngine engine;
    // The positions matter below: 0 and 1 are the same table, 2 is another empty one, 3 and 4 are
    // numbers, 5 and 6 are nil, 7 and 8 are the same function.
    const QList<LuaValue> results = engine.evaluate(QStringLiteral(
        "local t = {} return t, t, {}, 1, 1, nil, nil, print, print"));
    QCOMPARE(results.size(), 9);
    QVERIFY(results.at(0).equals(results.at(1)));
    // Tables are compared by identity, so two empty ones differ unless a metamethod says
    // otherwise.
    QVERIFY(!results.at(0).equals(results.at(2)));
    QVERIFY(results.at(3).equals(results.at(4)));
    QVERIFY(results.at(7).equals(results.at(8)));
    // A value of the engine and a host value are never equal.
    QVERIFY(!results.at(3).equals(LuaValue(1)));
    QVERIFY(!LuaValue(1).equals(results.at(3)));
    // Null values are equal to nothing, not even to themselves.
    QVERIFY(!results.at(5).equals(results.at(6)));
    QVERIFY(!results.at(5).equals(results.at(5)));
    QVERIFY(!engine.nullValue().equals(engine.nullValue()));
    // Host values compare as QVariants, numbers across their types.
    QVERIFY(LuaValue(1).equals(LuaValue(1)));
    QVERIFY(LuaValue(1).equals(LuaValue(1.0)));
    QVERIFY(LuaValue(1).equals(LuaValue(1u)));
    QVERIFY(LuaValue("a").equals(LuaValue(QStringLiteral("a"))));
    QVERIFY(!LuaValue("a").equals(LuaValue("b")));
    // Two invalid values are not equal either, so equals cannot be used to test for a default
    // handle.
    QVERIFY(!LuaValue().equals(LuaValue()));
    // A copy holds the same table.
    const LuaValue copy = results.at(0);
    QVERIFY(copy.equals(results.at(0)));
    // Tables of two engines never meet.
    LuaEngine other;
    QVERIFY(!other.newObject().equals(results.at(0)));
}

void tst_Values::equalityThroughMetamethod()
{
    LuaEngine engine;
    // Both tables of a pair share one metatable. Lua asks __eq for two distinct tables, so the
    // first pair is equal only if equals follows Lua's rules and does not just compare identities.
    const QList<LuaValue> results = engine.evaluate(QStringLiteral(
        "local same = {__eq = function() return true end}\n"
        "local failing = {__eq = function() error('eq') end}\n"
        "return setmetatable({}, same), setmetatable({}, same),"
        " setmetatable({}, failing), setmetatable({}, failing)"));
    QCOMPARE(results.size(), 4);
    QVERIFY(results.at(0).equals(results.at(1)));
    // A raising __eq is no equality, and the host is not told about a script error it did not run.
    engine.evaluate(QStringLiteral("error('earlier', 0)"));
    QVERIFY(!results.at(2).equals(results.at(3)));
    // The error 'earlier' was raised with level 0, which adds no position to its text. It must
    // still be the one reported after __eq raised 'eq', so a comparison must neither replace nor
    // clear a pending exception.
    QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("earlier"));
}

void tst_Values::copiesAndMoves()
{
    LuaEngine engine;
    // Placed on the heap so that this handle can be destroyed before its copy, which must then
    // keep the table alive by itself.
    auto original = std::make_unique<LuaValue>(engine.newObject());
    LuaValue copy = *original;
    copy.setProperty(QStringLiteral("x"), LuaValue(1));
    // Both handles refer to one table, so a write through the copy shows in the original.
    QCOMPARE(original->property(QStringLiteral("x")).toInteger(), 1);
    original.reset();
    QVERIFY(copy.isTable());
    QCOMPARE(copy.property(QStringLiteral("x")).toInteger(), 1);

    // Self-assignment changes nothing.
    LuaValue &alias = copy;
    copy = alias;
    QVERIFY(copy.isTable());
    QCOMPARE(copy.property(QStringLiteral("x")).toInteger(), 1);
    // Moving a handle onto itself must keep its value. An ordinary move leaves its source invalid,
    // as seen below, so a move that did not notice this case would lose the table.
    copy = std::move(alias);
    QVERIFY(copy.isTable());

    LuaValue target(3);
    target = std::move(copy);
    QVERIFY(target.isTable());
    QCOMPARE(target.engine(), &engine);
    // After a move the source is like a default handle: invalid, without an engine, and ready to
    // be assigned again.
    QVERIFY(!copy.isValid());
    QCOMPARE(copy.engine(), nullptr);
    copy = LuaValue("again");
    QCOMPARE(copy.toString(), QStringLiteral("again"));

    // Plain values are copied, not shared.
    LuaValue text("a");
    LuaValue other = text;
    text = LuaValue("b");
    QCOMPARE(other.toString(), QStringLiteral("a"));

    // Assigning over a table value gives its slot back; the table lives on in Lua.
    LuaValue global = engine.globalTable();
    // The global now refers to the table as well, so it survives when target is overwritten. Its x
    // is the 1 that was set through the first copy, which moved into target.
    global.setProperty(QStringLiteral("kept"), target);
    target = LuaValue(1);
    QCOMPARE(engine.evaluate(QStringLiteral("return kept.x")).value(0).toInteger(), 1);
}

void tst_Values::debugOutput_data()
{
    QTest::addColumn<LuaValue>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("invalid") << LuaValue() << "LuaValue()";
    QTest::newRow("true") << LuaValue(true) << "LuaValue(true)";
    QTest::newRow("12") << LuaValue(12) << "LuaValue(12)";
    QTest::newRow("2.5") << LuaValue(2.5) << "LuaValue(2.5)";
    // Text is written in quotes and numbers without, so the text "12" and the number 12 can be
    // told apart in a log.
    QTest::newRow("text") << LuaValue("a") << "LuaValue(\"a\")";
    QTest::newRow("empty text") << LuaValue("") << "LuaValue(\"\")";
    QTest::newRow("utf-8 text") << LuaValue("\xc3\xa4") << QString::fromUtf8("LuaValue(\"\xc3\xa4\")");
}

void tst_Values::debugOutput()
{
    QFETCH(LuaValue, value);
    QFETCH(QString, text);
    QString written;
    // The temporary QDebug ends with this statement, so everything is in the string before the
    // comparison. The comparison is exact and would also show a trailing space.
    QDebug(&written) << value;
    QCOMPARE(written, text);
}

void tst_Values::debugOutputOfScriptValues()
{
    LuaEngine engine;
    const QList<LuaValue> results = engine.evaluate(QStringLiteral("return nil, {}, print, '12', 'x'"));
    QCOMPARE(results.size(), 5);
    QStringList written;
    for (const LuaValue &value : results) {
        QString text;
        QDebug(&text) << value;
        written << text;
    }
    // A nil is written as Null, while the default handle has empty parentheses. Tables and
    // functions both appear as Object, and '12' keeps its quotes because it is a string, even
    // though isNumber accepts it.
    QCOMPARE(written, (QStringList{ "LuaValue(Null)", "LuaValue(Object)", "LuaValue(Object)", "LuaValue(\"12\")",
                                    "LuaValue(\"x\")" }));
    QString text;
    setObjectName(QStringLiteral("values"));
    // The test object wraps itself. Its address changes from run to run, so only the text before
    // and after it is compared.
    QDebug(&text) << engine.newQObject(this);
    QVERIFY2(text.startsWith(QLatin1String("LuaValue(tst_Values(0x")) && text.endsWith(QLatin1String(", name = \"values\"))")),
             qPrintable(text));
}

// Writing a LuaValue leaves the stream with automatic spacing off, so the 2 and "three" follow
// without spaces. Restoring the stream's state inside the operator would bring the spaces back and
// change this output.
void tst_Values::debugStreamStaysNoSpace()
{
    QString text;
    QDebug(&text) << LuaValue(1) << 2 << "three";
    QCOMPARE(text, QStringLiteral("LuaValue(1)2three"));
}

// Runs the tests with a core application only, so no display is needed. The moc output has to be
// included after it because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(tst_Values)
#include "tst_values.moc"
