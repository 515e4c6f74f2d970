/*
 * Checks how Qt variants cross between C++ and Lua scripts. Values reach Lua by two routes:
 * properties, method results and signal arguments are converted to plain Lua types where one fits,
 * while newVariant wraps a value as opaque userdata whatever its type. Each test builds its own
 * engine, passes values in, runs a short script and compares what the host reads back. Helper
 * types count live copies, expose values as properties or stay unknown to Qt, and a message
 * handler captures warnings. The instance counter, the warning list and the last recorded argument
 * are static, so tests reset or clear them around use.
 */
#include <luaengine.h>

#include <QtTest/QtTest>

#include <memory>

// Counts its live instances, so that a test sees whether a variant's copy was freed.
struct Counted
{
    static int alive;
    Counted() { ++alive; }
    // Declaring the copy constructor suppresses the implicit move, so moved values are counted
    // here too and the destructor's decrement always has a matching increment.
    Counted(const Counted &) { ++alive; }
    ~Counted() { --alive; }
    bool operator==(const Counted &) const { return true; }
};
int Counted::alive = 0;
Q_DECLARE_METATYPE(Counted)

struct Opaque
{
    int id = 0;
    bool operator==(const Opaque &other) const { return id == other.id; }
};
Q_DECLARE_METATYPE(Opaque)

// Hands scripts whatever variant a test puts in it, through the variant conversion.
class Holder : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariant value READ value)
public:
    QVariant value() const { return m_value; }
    QVariant m_value;

    // 0.5 has an exact binary form, so widening this float to a Lua number loses nothing and the
    // test can compare it with 0.5 directly.
    Q_INVOKABLE float half() const { return 0.5f; }
    Q_INVOKABLE short negative() const { return -7; }
    Q_INVOKABLE QStringList names() const { return { "a" }; }
};

// Deliberately has no Q_DECLARE_METATYPE, unlike the two structs above.
struct Unregistered
{
    int id = 0;
};

// A property whose type Qt does not know.
class Unknowable : public QObject
{
    Q_OBJECT
    Q_PROPERTY(Unregistered thing READ thing)
public:
    Unregistered thing() const { return {}; }
signals:
    // Pairs a known type with an unknown one, so a test can see that the int still arrives
    // whatever happens to its neighbour.
    void sent(int count, Unregistered thing);
};

// Captures Qt warnings for as long as it lives. The handler is process-wide and the list is
// static, so use one at a time: a second instance would empty the first one's list.
class WarningLog
{
public:
    // The list is emptied before the handler goes in, so messages from an earlier log cannot show
    // up in this one.
    WarningLog() { s_messages.clear(); m_previous = qInstallMessageHandler(record); }
    ~WarningLog() { qInstallMessageHandler(m_previous); }
    QStringList messages() const { return s_messages; }

private:
    // Static because qInstallMessageHandler takes a plain function pointer, which cannot carry an
    // instance. Messages of other types are dropped, not forwarded to the previous handler.
    static void record(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        if (type == QtWarningMsg)
            s_messages << message;
    }
    static QStringList s_messages;
    QtMessageHandler m_previous;
};
QStringList WarningLog::s_messages;

// Sends its argument straight back, so a value makes the full trip from host to Lua function and
// back to host.
static LuaValue returnFirstArgument(LuaContext *context, LuaEngine *)
{
    return context->argument(0);
}

// Carries the argument out of the plain callback below to the test that triggered it. It outlives
// each test, so the test using it clears it at the end.
static QVariant seenArgument;
static LuaValue recordFirstArgument(LuaContext *context, LuaEngine *)
{
    seenArgument = context->argument(0).toVariant();
    return LuaValue();
}

class tst_Variants : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test pairs the _data slot with the slot of the same name and runs the latter once per
    // row, so each row gets a fresh engine.
    void scriptsSeeConvertedVariants_data();
    void scriptsSeeConvertedVariants();
    void methodResultsAreConverted();
    void newVariantIsOpaque_data();
    void newVariantIsOpaque();
    void variantUserdataInScripts();
    void variantComesBackUnchanged();
    void variantsAreFreedWhenCollected();
    void variantsShowQtsText_data();
    void variantsShowQtsText();
    void unknownTypesNameTheirCarrier();
    void manyVariants();
};

void tst_Variants::scriptsSeeConvertedVariants_data()
{
    QTest::addColumn<QVariant>("variant");
    QTest::addColumn<QString>("luaType");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("warns");

    QTest::newRow("int") << QVariant(5) << "number" << "5" << false;
    QTest::newRow("uint") << QVariant(5u) << "number" << "5" << false;
    // Minus 2 to the power of 40 is -1099511627776, which does not fit in 32 bits but is exact in
    // a double. The row would fail if the value were cut to an int.
    QTest::newRow("qlonglong") << QVariant(-(qlonglong(1) << 40)) << "number" << "-1099511627776" << false;
    QTest::newRow("qulonglong") << QVariant(qulonglong(1) << 40) << "number" << "1099511627776" << false;
    QTest::newRow("double") << QVariant(2.5) << "number" << "2.5" << false;
    QTest::newRow("float") << QVariant(1.5f) << "number" << "1.5" << false;
    QTest::newRow("short") << QVariant::fromValue<short>(-3) << "number" << "-3" << false;
    QTest::newRow("ushort") << QVariant::fromValue<ushort>(3) << "number" << "3" << false;
    QTest::newRow("long") << QVariant::fromValue<long>(-4) << "number" << "-4" << false;
    QTest::newRow("ulong") << QVariant::fromValue<ulong>(4) << "number" << "4" << false;
    // A char counts as a small integer, so 'A' arrives as 65 and not as the string "A". QChar
    // below is the type that becomes text.
    QTest::newRow("char") << QVariant::fromValue<char>('A') << "number" << "65" << false;
    QTest::newRow("signed char") << QVariant::fromValue<signed char>(-5) << "number" << "-5" << false;
    QTest::newRow("unsigned char") << QVariant::fromValue<uchar>(200) << "number" << "200" << false;
    QTest::newRow("QChar") << QVariant(QChar(0xe4)) << "string" << QString(QChar(0xe4)) << false;
    QTest::newRow("bool") << QVariant(true) << "boolean" << "true" << false;
    QTest::newRow("string") << QVariant(QString(QChar(0xe4))) << "string" << QString(QChar(0xe4)) << false;
    QTest::newRow("digit string") << QVariant(QStringLiteral("12")) << "string" << "12" << false;
    QTest::newRow("byte array") << QVariant(QByteArray("bytes")) << "string" << "bytes" << false;
    // The byte 0xff can never occur in valid UTF-8. The expected text therefore has the
    // replacement character U+FFFD, bytes ef bf bd, in its place.
    QTest::newRow("byte array, not utf-8") << QVariant(QByteArray("a\xff")) << "string" << QString::fromUtf8("a\xef\xbf\xbd") << false;
    QTest::newRow("string list") << QVariant(QStringList{ "a" }) << "table" << "LuaTable" << false;
    QTest::newRow("variant map") << QVariant(QVariantMap{ { "a", 1 } }) << "table" << "LuaTable" << false;
    QTest::newRow("variant list") << QVariant(QVariantList{ 1 }) << "table" << "LuaTable" << false;
    QTest::newRow("null object") << QVariant::fromValue<QObject *>(nullptr) << "nil" << "" << false;
    // On this route an invalid variant becomes nil, whereas newVariant keeps it as a userdata.
    QTest::newRow("invalid") << QVariant() << "nil" << "" << false;
    // Values without a Lua counterpart are opaque variants.
    QTest::newRow("date") << QVariant(QDate(2020, 1, 1)) << "userdata" << "LuaRef" << false;
    QTest::newRow("user type") << QVariant::fromValue(Opaque{ 1 }) << "userdata" << "LuaRef" << false;
}

void tst_Variants::scriptsSeeConvertedVariants()
{
    QFETCH(QVariant, variant);
    QFETCH(QString, luaType);
    QFETCH(QString, text);
    QFETCH(bool, warns);
    LuaEngine engine;
    Holder holder;
    holder.m_value = variant;
    engine.globalTable().setProperty(QStringLiteral("holder"), engine.newQObject(&holder));
    QList<LuaValue> results;
    QStringList warnings;
    {
        WarningLog log;
        // Returning type(v) beside v shows both what the script sees and what the host gets. A
        // trailing nil still counts as a result, so two values are expected even in the nil rows.
        results = engine.evaluate(QStringLiteral("local v = holder.value return type(v), v"));
        // The messages are copied out before the block ends, because the log is gone after it and
        // the previous handler is back in place.
        warnings = log.messages();
    }
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(results.size(), 2);
    QCOMPARE(results.at(0).toString(), luaType);
    QCOMPARE(results.at(1).toString(), text);
    // With warns false the expected list is empty, so any warning at all during the read fails the
    // row, not just one about types.
    QCOMPARE(warnings, warns ? QStringList{ "Unknown value type" } : QStringList());
    // What the host reads back went through Lua too.
    if (luaType == QLatin1String("number"))
        QVERIFY(results.at(1).isNumber());
}

void tst_Variants::methodResultsAreConverted()
{
    LuaEngine engine;
    Holder holder;
    engine.globalTable().setProperty(QStringLiteral("holder"), engine.newQObject(&holder));
    // Adding 0 makes Lua do arithmetic on each result. An opaque userdata would raise an error
    // here, so passing proves that float and short arrive as usable numbers.
    const QList<LuaValue> results = engine.evaluate(QStringLiteral(
        "return holder:half() + 0, holder:negative() + 0"));
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(results.size(), 2);
    QCOMPARE(results.at(0).toDouble(), 0.5);
    QCOMPARE(results.at(1).toDouble(), -7.0);

    // Lua counts from 1, so the list's only entry, index 0 in Qt, is t[1], and the length operator
    // gives 1.
    const QList<LuaValue> names = engine.evaluate(QStringLiteral("local t = holder:names() return #t, t[1]"));
    QCOMPARE(names.size(), 2);
    QCOMPARE(names.at(0).toDouble(), 1.0);
    QCOMPARE(names.at(1).toString(), QStringLiteral("a"));
}

void tst_Variants::newVariantIsOpaque_data()
{
    QTest::addColumn<QVariant>("variant");
    QTest::newRow("int") << QVariant(5);
    QTest::newRow("string") << QVariant(QStringLiteral("text"));
    QTest::newRow("bool") << QVariant(false);
    QTest::newRow("string list") << QVariant(QStringList{ "a", "b" });
    QTest::newRow("map") << QVariant(QVariantMap{ { "k", 1 } });
    QTest::newRow("user type") << QVariant::fromValue(Opaque{ 7 });
    QTest::newRow("invalid") << QVariant();
}

void tst_Variants::newVariantIsOpaque()
{
    QFETCH(QVariant, variant);
    LuaEngine engine;
    // Goes around the conversion that properties use: even an int or a string, which have natural
    // Lua types, must stay wrapped.
    const LuaValue value = engine.newVariant(variant);
    QVERIFY(value.isVariant());
    QCOMPARE(value.engine(), &engine);
    QVERIFY(!value.isNumber());
    QVERIFY(!value.isString());
    QVERIFY(!value.isBool());
    QVERIFY(!value.isTable());
    QVERIFY(!value.isQObject());
    QVERIFY(!value.isCallable());
    // The host's toString gives this fixed text for any wrapped value. Only the script's tostring
    // shows the content.
    QCOMPARE(value.toString(), QStringLiteral("LuaRef"));
    const QVariant back = value.toVariant();
    // The type is compared on its own because QVariant equality may convert between numeric types:
    // int 5 equals double 5.0, so the next check alone could miss a changed type.
    QCOMPARE(back.userType(), variant.userType());
    QCOMPARE(back, variant);
    // Passes the value as an argument and returns it, so it must survive the Lua stack in both
    // directions. value(0) yields a default LuaValue if the call returns nothing, so a failure
    // shows as a mismatch and not as an out-of-range access.
    QCOMPARE(engine.newFunction(returnFirstArgument).call({ value }).value(0).toVariant(), variant);
}

void tst_Variants::variantUserdataInScripts()
{
    LuaEngine engine;
    LuaValue globals = engine.globalTable();
    const LuaValue five = engine.newVariant(QVariant(5));
    globals.setProperty(QStringLiteral("a"), five);
    globals.setProperty(QStringLiteral("b"), engine.newVariant(QVariant(5)));
    // Each pcall turns an expected error into false plus a message, so one failing operation does
    // not stop the script. The eleven results are the type, two rawequal answers, then four pairs
    // of flag and message at 3 and 4, 5 and 6, 7 and 8, 9 and 10.
    const QList<LuaValue> results = engine.evaluate(QStringLiteral(
        "local t = {a}\n"
        "local indexed, indexError = pcall(function() return a.x end)\n"
        "local added, addError = pcall(function() return a + 1 end)\n"
        "local assigned, assignError = pcall(function() a.x = 1 end)\n"
        "local called, callError = pcall(a)\n"
        "return type(a), rawequal(a, b), rawequal(t[1], a), indexed, indexError, added, addError,"
        " assigned, assignError, called, callError"));
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(results.size(), 11);
    QCOMPARE(results.at(0).toString(), QStringLiteral("userdata"));
    QCOMPARE(results.at(1).toBool(), false);
    // Storing the value in a table and reading it out gives the same userdata, not a new wrapper.
    QCOMPARE(results.at(2).toBool(), true);
    // The odd positions from 3 to 9 are the pcall flags: indexing, adding, assigning a field and
    // calling must all fail.
    for (int i : { 3, 5, 7, 9 })
        QCOMPARE(results.at(i).toBool(), false);
    QVERIFY(results.at(4).toString().contains(QLatin1String("attempt to index")));
    QVERIFY(results.at(6).toString().contains(QLatin1String("attempt to perform arithmetic")));
    QVERIFY(results.at(8).toString().contains(QLatin1String("attempt to index")));
    QVERIFY(results.at(10).toString().contains(QLatin1String("attempt to call")));

    // One userdata read twice is equal; two made from equal variants are not.
    QVERIFY(globals.property(QStringLiteral("a")).equals(five));
    QVERIFY(!globals.property(QStringLiteral("b")).equals(five));
}

void tst_Variants::variantComesBackUnchanged()
{
    LuaEngine engine;
    LuaValue globals = engine.globalTable();
    globals.setProperty(QStringLiteral("record"), engine.newFunction(recordFirstArgument));
    globals.setProperty(QStringLiteral("list"), engine.newVariant(QVariant(QStringList{ "x", "y" })));
    // The value goes through a Lua table before reaching the callback, so the test covers storage
    // inside the script as well as the call.
    engine.evaluate(QStringLiteral("local kept = {list} record(kept[1])"));
    QVERIFY(!engine.hasUncaughtException());
    // toStringList can also convert from a QVariantList, so only the type check shows that the
    // list was not taken apart on the way. The cast to int is there because QCOMPARE needs both
    // sides to have the same type.
    QCOMPARE(seenArgument.userType(), int(QMetaType::QStringList));
    QCOMPARE(seenArgument.toStringList(), (QStringList{ "x", "y" }));
    seenArgument = QVariant();
}

void tst_Variants::variantsAreFreedWhenCollected()
{
    Counted::alive = 0;
    // Held by pointer so that the engine can be destroyed in the middle of the test, while a
    // LuaValue still refers to it.
    auto engine = std::make_unique<LuaEngine>();
    {
        const LuaValue value = engine->newVariant(QVariant::fromValue(Counted()));
        // The temporary Counted dies at the end of the statement above, so the one left is the
        // copy inside the variant.
        QCOMPARE(Counted::alive, 1);
        QCOMPARE(value.toVariant().userType(), qMetaTypeId<Counted>());
    }
    // The block above ended the host's handle first. A live LuaValue keeps its userdata reachable,
    // and this collection would then free nothing.
    engine->collectGarbage();
    QCOMPARE(Counted::alive, 0);

    // Kept by a script, freed once the script lets go.
    engine->globalTable().setProperty(QStringLiteral("kept"), engine->newVariant(QVariant::fromValue(Counted())));
    // No host handle is left here, so surviving this collection shows that the script's global
    // alone keeps the value.
    engine->collectGarbage();
    QCOMPARE(Counted::alive, 1);
    // Clearing the global only makes the value unreachable. The count drops once the collector has
    // run.
    engine->evaluate(QStringLiteral("kept = nil"));
    engine->collectGarbage();
    QCOMPARE(Counted::alive, 0);

    // Whatever is left goes with the engine.
    engine->globalTable().setProperty(QStringLiteral("kept"), engine->newVariant(QVariant::fromValue(Counted())));
    // One value is held by a global and this one by a host handle, which makes two alive. Both
    // must go with the engine.
    const LuaValue held = engine->newVariant(QVariant::fromValue(Counted()));
    QCOMPARE(Counted::alive, 2);
    engine.reset();
    QCOMPARE(Counted::alive, 0);
    // A LuaValue may outlive its engine: it then reports no variant and converts to an invalid
    // QVariant instead of touching the closed state.
    QVERIFY(!held.isVariant());
    QVERIFY(!held.toVariant().isValid());
}

void tst_Variants::manyVariants()
{
    Counted::alive = 0;
    LuaEngine engine;
    // Keeps all 5000 handles alive at once. They are read only after the last one is made, so a
    // handle that came to refer to another value would show the wrong number.
    QList<LuaValue> values;
    for (int i = 0; i < 5000; ++i)
        values << engine.newVariant(QVariant(i));
    for (int i = 0; i < values.size(); ++i)
        QCOMPARE(values.at(i).toVariant().toInt(), i);
    values.clear();
    // Here each handle is dropped at once, so values may be collected during the loop. Only the
    // count after the final collection is fixed, and it must be zero.
    for (int i = 0; i < 5000; ++i)
        engine.newVariant(QVariant::fromValue(Counted()));
    engine.collectGarbage();
    QCOMPARE(Counted::alive, 0);
}

void tst_Variants::variantsShowQtsText_data()
{
    QTest::addColumn<QVariant>("variant");
    QTest::addColumn<QString>("text");
    QTest::newRow("date") << QVariant(QDate(2020, 1, 2)) << "2020-01-02";
    // The 6 milliseconds print as .006 and UTC as a trailing Z, so neither the fraction nor the
    // time zone may be lost.
    QTest::newRow("date and time") << QVariant(QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5, 6), Qt::UTC))
                                   << "2020-01-02T03:04:05.006Z";
    QTest::newRow("url") << QVariant(QUrl(QStringLiteral("https://example.org/x?y=1"))) << "https://example.org/x?y=1";
    QTest::newRow("uuid") << QVariant(QUuid(QStringLiteral("{67c8770b-44f1-410a-ab9a-f9b5446f13ee}")))
                          << "{67c8770b-44f1-410a-ab9a-f9b5446f13ee}";
    // Without a text form, what QDebug writes.
    QTest::newRow("point") << QVariant(QPoint(1, 2)) << "QVariant(QPoint, QPoint(1,2))";
}

// tostring of an opaque variant gives Qt's text form of its value.
void tst_Variants::variantsShowQtsText()
{
    QFETCH(QVariant, variant);
    QFETCH(QString, text);
    LuaEngine engine;
    Holder holder;
    holder.m_value = variant;
    engine.globalTable().setProperty(QStringLiteral("holder"), engine.newQObject(&holder));
    // tostring runs inside Lua and so tests the userdata's own text form. v is returned too, to
    // show that making the text leaves the value as it was.
    const QList<LuaValue> results = engine.evaluate(QStringLiteral("local v = holder.value return tostring(v), v"));
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(results.value(0).toString(), text);
    // And it comes back as the very value.
    QCOMPARE(results.value(1).toVariant(), variant);
}

void tst_Variants::unknownTypesNameTheirCarrier()
{
    LuaEngine engine;
    Unknowable object;
    engine.globalTable().setProperty(QStringLiteral("obj"), engine.newQObject(&object));
    QList<LuaValue> results;
    QStringList warnings;
    {
        WarningLog log;
        // The handler stores its findings in the global got, which later evaluate calls can read.
        // Connecting comes before reading obj.thing, and this fixes the order in which warnings
        // appear.
        results = engine.evaluate(QStringLiteral(
            "obj.sent:connect(function(n, thing) got = {n, thing == nil} end) return obj.thing"));
        // Emitted while the log is still installed, so warnings raised during delivery are
        // captured too. No event loop runs before got is read, so the handler has to run within
        // the emit.
        emit object.sent(3, Unregistered());
        warnings = log.messages();
    }
    QCOMPARE(results.size(), 1);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6's moc registers the types of properties and signal arguments itself: the value
    // crosses as an opaque variant, and nothing is unknown.
    QVERIFY(results.first().isVariant());
    // Filtered to this one message, so other warnings do not affect the result.
    QCOMPARE(warnings.filter(QStringLiteral("Unknown value type")), QStringList());
    // got[2] holds the answer to thing == nil, so false means that the argument arrived as a real
    // value.
    QCOMPARE(engine.evaluate(QStringLiteral("return got[1], got[2]")).value(1).toBool(), false);
#else
    QVERIFY(results.first().isNull());
    // The signal's argument is named once, when the script connects; Qt itself warns about the
    // property too.
    QCOMPARE(warnings.filter(QStringLiteral("Unknown value type")),
             (QStringList{ "Unknown value type 'Unregistered' of argument 2 of sent(int,Unregistered)",
                           "Unknown value type 'Unregistered' of property 'thing'" }));
    // The unknown argument arrives as nil, but it keeps its place and the handler is still called.
    QCOMPARE(engine.evaluate(QStringLiteral("return got[1], got[2]")).value(1).toBool(), true);
#endif
    // Holds for both Qt versions: the int before the unknown argument comes through as 3.
    QCOMPARE(engine.evaluate(QStringLiteral("return got[1]")).value(0).toInteger(), 3);
}

// Runs the slots under a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT classes are defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_Variants)
#include "tst_variants.moc"
