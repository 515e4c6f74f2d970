/*
 * Checks how values of many Qt types cross between a host program and Lua through LuaEngine. Most
 * tests wrap a QObject with newQObject, put it in the engine's global table, run short Lua scripts
 * against it and then compare either what Lua saw or what the host object now holds. The main test
 * is table-driven: each row pairs a host value with one way of crossing, and a Lua function turns
 * whatever arrives into text that can be compared exactly. The other tests cover refused values,
 * limits on nesting and memory, overload choice, name lookup and who deletes an object. Each test
 * builds its own engine and objects, so none depends on what another left behind.
 */
#include <luaengine.h>

#include <QtCore/QDateTime>
#include <QtCore/QJsonValue>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtTest/QtTest>

// A model object of everyday Qt types. Each type has a property whose getter and setter are
// also slots and whose setter emits a signal with the new value, so that one value crosses as
// a property, a parameter, a return value and a signal argument.
class Model : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textSent)
    Q_PROPERTY(QByteArray bytes READ bytes WRITE setBytes NOTIFY bytesSent)
    Q_PROPERTY(QChar letter READ letter WRITE setLetter NOTIFY letterSent)
    Q_PROPERTY(qint64 big READ big WRITE setBig NOTIFY bigSent)
    Q_PROPERTY(QStringList names READ names WRITE setNames NOTIFY namesSent)
    Q_PROPERTY(QByteArrayList chunks READ chunks WRITE setChunks NOTIFY chunksSent)
    Q_PROPERTY(QVariantList items READ items WRITE setItems NOTIFY itemsSent)
    Q_PROPERTY(QVariantMap settings READ settings WRITE setSettings NOTIFY settingsSent)
    Q_PROPERTY(QVariantHash hash READ hash WRITE setHash NOTIFY hashSent)
    Q_PROPERTY(QList<int> numbers READ numbers WRITE setNumbers NOTIFY numbersSent)
    Q_PROPERTY(QVector<double> weights READ weights WRITE setWeights NOTIFY weightsSent)
    Q_PROPERTY(QMap<QString, int> counts READ counts WRITE setCounts NOTIFY countsSent)
    Q_PROPERTY(QObject *child READ child WRITE setChild NOTIFY childSent)
    Q_PROPERTY(Color color READ color WRITE setColor NOTIFY colorSent)
    Q_PROPERTY(Styles styles READ styles WRITE setStyles NOTIFY stylesSent)
    Q_PROPERTY(QDateTime when READ when WRITE setWhen NOTIFY whenSent)
    Q_PROPERTY(QUrl url READ url WRITE setUrl NOTIFY urlSent)
    Q_PROPERTY(QJsonValue json READ json WRITE setJson NOTIFY jsonSent)
public:
    // The numeric values matter to the tests: Red is 0, Green 1 and Blue 2, and Lua is expected to
    // see those numbers.
    enum Color { Red, Green, Blue };
    // Puts the key names into the meta-object, which is what lets a script write 'Green' or read
    // obj.Green by name.
    Q_ENUM(Color)
    enum Style { Bold = 1, Italic = 2 };
    // The styles are single bits, so 'Bold|Italic' from a script has to arrive as 1 | 2 = 3.
    Q_DECLARE_FLAGS(Styles, Style)
    Q_FLAG(Styles)

public slots:
    QString text() const { return m_text; }
    // Like the other setters, it emits even when the value is unchanged. The signal crossing
    // relies on this, since some rows send a value equal to the initial one, such as an empty
    // list.
    void setText(const QString &v) { m_text = v; emit textSent(v); }
    QByteArray bytes() const { return m_bytes; }
    void setBytes(const QByteArray &v) { m_bytes = v; emit bytesSent(v); }
    QChar letter() const { return m_letter; }
    void setLetter(QChar v) { m_letter = v; emit letterSent(v); }
    qint64 big() const { return m_big; }
    void setBig(qint64 v) { m_big = v; emit bigSent(v); }
    QStringList names() const { return m_names; }
    void setNames(const QStringList &v) { m_names = v; emit namesSent(v); }
    QByteArrayList chunks() const { return m_chunks; }
    void setChunks(const QByteArrayList &v) { m_chunks = v; emit chunksSent(v); }
    QVariantList items() const { return m_items; }
    void setItems(const QVariantList &v) { m_items = v; emit itemsSent(v); }
    QVariantMap settings() const { return m_settings; }
    void setSettings(const QVariantMap &v) { m_settings = v; emit settingsSent(v); }
    QVariantHash hash() const { return m_hash; }
    void setHash(const QVariantHash &v) { m_hash = v; emit hashSent(v); }
    QList<int> numbers() const { return m_numbers; }
    void setNumbers(const QList<int> &v) { m_numbers = v; emit numbersSent(v); }
    QVector<double> weights() const { return m_weights; }
    void setWeights(const QVector<double> &v) { m_weights = v; emit weightsSent(v); }
    QMap<QString, int> counts() const { return m_counts; }
    void setCounts(const QMap<QString, int> &v) { m_counts = v; emit countsSent(v); }
    QObject *child() const { return m_child; }
    void setChild(QObject *v) { m_child = v; emit childSent(v); }
    Color color() const { return m_color; }
    void setColor(Color v) { m_color = v; emit colorSent(v); }
    Styles styles() const { return m_styles; }
    void setStyles(Styles v) { m_styles = v; emit stylesSent(v); }
    QDateTime when() const { return m_when; }
    void setWhen(const QDateTime &v) { m_when = v; emit whenSent(v); }
    QUrl url() const { return m_url; }
    void setUrl(const QUrl &v) { m_url = v; emit urlSent(v); }
    QJsonValue json() const { return m_json; }
    void setJson(const QJsonValue &v) { m_json = v; emit jsonSent(v); }
    // A pointer to the class itself, which the host registered.
    Model *self() { return this; }

signals:
    // The names follow a pattern that the tests use to build scripts: the signal for property
    // `text` is found as `text` + `Sent`. A new property has to keep to it, and to the `set` +
    // `Text` form of the setter.
    void textSent(const QString &v);
    void bytesSent(const QByteArray &v);
    void letterSent(QChar v);
    void bigSent(qint64 v);
    void namesSent(const QStringList &v);
    void chunksSent(const QByteArrayList &v);
    void itemsSent(const QVariantList &v);
    void settingsSent(const QVariantMap &v);
    void hashSent(const QVariantHash &v);
    void numbersSent(const QList<int> &v);
    void weightsSent(const QVector<double> &v);
    void countsSent(const QMap<QString, int> &v);
    void childSent(QObject *v);
    void colorSent(Color v);
    void stylesSent(Styles v);
    void whenSent(const QDateTime &v);
    void urlSent(const QUrl &v);
    void jsonSent(const QJsonValue &v);

private:
    QString m_text;
    QByteArray m_bytes;
    QChar m_letter;
    // A plain integer member has no value until it is given one, so the initializer makes the
    // state before the first write defined; m_color needs the same.
    qint64 m_big = 0;
    QStringList m_names;
    QByteArrayList m_chunks;
    QVariantList m_items;
    QVariantMap m_settings;
    QVariantHash m_hash;
    QList<int> m_numbers;
    QVector<double> m_weights;
    QMap<QString, int> m_counts;
    // A QPointer becomes null when the object is deleted, so child() returns null rather than a
    // dangling pointer once a test's object is gone.
    QPointer<QObject> m_child;
    Color m_color = Red;
    Styles m_styles;
    QDateTime m_when;
    QUrl m_url;
    QJsonValue m_json;
};
Q_DECLARE_OPERATORS_FOR_FLAGS(Model::Styles)

// Hands out new parentless objects that go with the script's wrapper.
class Factory : public QObject
{
    Q_OBJECT
public:
    // The engine is borrowed, not owned, and has to outlive any call to make().
    explicit Factory(LuaEngine *engine) : m_engine(engine) {}
    // Everything make() created, in call order. The entries turn null when the objects are
    // deleted, which is how the test sees when garbage collection removed them.
    QList<QPointer<QObject>> made;

public slots:
    // The object has no parent, so nothing on the Qt side would delete it. Its name lets a script
    // and the test tell one object from another.
    QObject *make(const QString &name)
    {
        auto *object = new QObject;
        object->setObjectName(name);
        // Has to come before the object is returned: without it the object would stay with the
        // host, as hostObjectsStayWithTheHost() shows, and dropping the wrapper would not delete
        // it.
        m_engine->setObjectOwnership(object, LuaEngine::EngineOwnership);
        made << object;
        return object;
    }

private:
    LuaEngine *m_engine;
};

// Lua's side of every crossing: a value written out so that what arrived shows exactly. Strings
// show every byte outside printable ASCII as \<decimal>, tables their entries in key order,
// wrappers their objectName, opaque variants their tostring.
static const char DescribeScript[] = R"(
local function describe(v)
    local kind = type(v)
    if kind == 'string' then
        return 's:' .. v:gsub('[%z\1-\31\\\127-\255]', function(c) return '\\' .. c:byte() end)
    elseif kind == 'number' then
        return 'n:' .. string.format('%.14g', v)
    elseif kind == 'table' then
        local entries = {}
        for key, value in pairs(v) do entries[#entries + 1] = describe(key) .. '=' .. describe(value) end
        table.sort(entries)
        return '{' .. table.concat(entries, ',') .. '}'
    elseif kind == 'userdata' then
        local isObject, name = pcall(function() return v.objectName end)
        return isObject and 'o:' .. name or 'u:' .. tostring(v)
    end
    return tostring(v)
end
return describe
)";

// The ways a value can pass between host and script. Test rows store the enumerator as an int and
// the test casts it back for its switch, so a new one needs a line in Crossings and a case there.
enum class Crossing {
    PropertyRead,
    ReturnValue,
    SignalArgument,
    PropertyWrite,
    Parameter,
    CallArgument,
    CallResult,
    TableProperty,
    NativeArgument,
    NativeResult
};

// The list that the data function loops over. The text becomes the second half of a row's name, as
// in "zip code: property read".
static const struct {
    Crossing crossing;
    const char *name;
} Crossings[] = {
    { Crossing::PropertyRead, "property read" },
    { Crossing::ReturnValue, "return value" },
    { Crossing::SignalArgument, "signal argument" },
    { Crossing::PropertyWrite, "property write" },
    { Crossing::Parameter, "parameter" },
    { Crossing::CallArgument, "call argument" },
    { Crossing::CallResult, "call result" },
    { Crossing::TableProperty, "setProperty and property" },
    { Crossing::NativeArgument, "native-function argument" },
    { Crossing::NativeResult, "native-function result" },
};

// Takes a script's argument into native code and hands it straight back, so a difference in the
// result comes from the crossing and not from the function.
static LuaValue echo(LuaContext *context, LuaEngine *)
{
    return context->argument(0);
}

// Returns the value that was attached when the function was created with newFunction(), so that a
// script receives something the host supplied without passing any argument.
static LuaValue giveData(LuaContext *context, LuaEngine *)
{
    return context->data();
}

// Builds the part of a setter's name after `set`: "text" gives "Text", hence setText. An empty
// name stays empty.
static QString upperFirst(const QString &name)
{
    return name.left(1).toUpper() + name.mid(1);
}

// The property's value as the type of the host value it is compared with: the rows give an
// enumeration's value as an int, which Qt 5 compares with the enumeration but Qt 6 does not.
static QVariant propertyAs(const QObject *model, const char *name, const QVariant &host)
{
    QVariant value = model->property(name);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // With a Color property holding Blue and a host value of int 2, the types differ and the
    // property's is an enumeration, so it becomes int 2. Any other difference in type is left as
    // it is, so that the comparison still shows it.
    if (value.metaType() != host.metaType() && (value.metaType().flags() & QMetaType::IsEnumeration))
        value.convert(host.metaType());
#else
    Q_UNUSED(host);
#endif
    return value;
}

// Gives the property a value other than the one about to be written, so that the write shows.
static void startOtherThan(Model *model, const char *name, const QVariant &host, QObject *kid)
{
    // Only rows whose host value equals a fresh Model's state get here: the empty list and the
    // null or deleted object. A write that did nothing would otherwise pass for one that worked.
    // The list property gets {0} instead, and the child property gets `kid`.
    if (propertyAs(model, name, host) == host) {
        const QVariant other = host.userType() == QMetaType::QVariantList ? QVariant(QVariantList{ 0 })
                                                                           : QVariant::fromValue<QObject *>(kid);
        QVERIFY(model->setProperty(name, other));
    }
    // Confirms the starting point for every row, including those that needed no change. QVERIFY
    // leaves only this helper when it fails, not the calling test, but the row is still recorded
    // as failed.
    QVERIFY(propertyAs(model, name, host) != host);
}

// Qt Test runs the private slots as tests: initTestCase() once before the others, and a slot
// ending in _data to supply the rows for the test of the same name.
class tst_Crossings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void everyTypeCrossesEverywhere_data();
    void everyTypeCrossesEverywhere();
    void valuesThatDoNotFit_data();
    void valuesThatDoNotFit();
    void deepestTablesCross();
    void deepHostValuesFailToCross();
    void hostKeysThatReadAlikeFailToCross();
    void sharedStringsCrossOnce_data();
    void sharedStringsCrossOnce();
    void conversionsPastTheMemoryCapFail();
    void overloadsTellTablesApart();
    void enumKeysReadLast();
    void factoryObjectsGoWithTheirWrapper();
    void hostObjectsStayWithTheHost();
    void subclassPointersAreWrapped();
};

// The registrations hold for the whole process, so doing them once before the first test is
// enough. They cover the container types that the rows wrap with QVariant::fromValue and that Qt 5
// would otherwise not compare by content.
void tst_Crossings::initTestCase()
{
    // So that the host values that crossed can be compared with the ones that were sent
    // (Qt 6 compares every type that has operator== on its own).
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QMetaType::registerEqualsComparator<QList<int>>();
    QMetaType::registerEqualsComparator<QVector<double>>();
    QMetaType::registerEqualsComparator<QMap<QString, int>>();
#endif
}

// Each row is one type through one crossing: the host value, what Lua sees of it, and a Lua
// expression that makes it (`kept` is the host value as an opaque variant, `kid` the child).
void tst_Crossings::everyTypeCrossesEverywhere_data()
{
    // The values streamed in for each row below have to match these columns in order and type; the
    // test then fetches them by column name.
    QTest::addColumn<int>("crossing");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QVariant>("host");
    QTest::addColumn<QString>("lua");
    QTest::addColumn<QString>("expression");

    // UTC keeps the expected text independent of the machine's time zone, and the 6 milliseconds
    // show as .006, so a loss of precision would be noticed.
    const QDateTime when(QDate(2020, 1, 2), QTime(3, 4, 5, 6), Qt::UTC);
    // Key names and wrappers of deleted objects mean a value only where a type says which, and
    // nil passes no object parameter: such rows skip the other crossings.
    const QVector<Crossing> typedOnly{ Crossing::PropertyWrite, Crossing::Parameter };
    // Stays empty on purpose: the loop below takes an empty list to mean no restriction.
    const QVector<Crossing> all;
    QVector<Crossing> noParameter;
    for (const auto &crossing : Crossings) {
        if (crossing.crossing != Crossing::Parameter)
            noParameter << crossing.crossing;
    }
    // The Lua texts are escaped twice. "a\\0b" in C++ is the four characters a\0b, which is what
    // describe() writes for a NUL; in the expression column, Lua itself turns \0 into the NUL
    // byte. Non-ASCII text is given as UTF-8 bytes, so U+00E4 appears as \195\164.
    const struct {
        const char *name;
        // One name serves the property, the getter slot, the setter after `set`, and the signal
        // before `Sent`.
        const char *property;
        // Object rows hold a null pointer here because the child object exists only while the test
        // function runs; the test puts in the real pointer for the row that expects o:kid.
        QVariant host;
        const char *lua;
        const char *expression;
        QVector<Crossing> only;
    } values[] = {
        { "zip code", "text", QStringLiteral("02134"), "s:02134", "'02134'", all },
        { "leading zeros", "text", QStringLiteral("007"), "s:007", "'007'", all },
        { "hexadecimal digits", "text", QStringLiteral("0x1F"), "s:0x1F", "'0x1F'", all },
        { "exponent", "text", QStringLiteral("1e3"), "s:1e3", "'1e3'", all },
        { "NUL inside text", "text", QString::fromLatin1("a\0b", 3), "s:a\\0b", "'a\\0b'", all },
        { "non-ASCII text", "text", QString::fromUtf8("gr\xc3\xbc\xc3\x9f"), "s:gr\\195\\188\\195\\159", "'gr\\195\\188\\195\\159'", all },
        { "bytes", "bytes", QByteArray("\x00\x01\xff\xfe\x41\x42\x00\x43", 8), "s:\\0\\1\\255\\254AB\\0C",
          "'\\0\\1\\255\\254AB\\0C'", all },
        { "invalid UTF-8 bytes", "bytes", QByteArray("\xc3\x28\xa0", 3), "s:\\195(\\160", "'\\195(\\160'", all },
        { "character", "letter", QVariant(QChar('Z')), "s:Z", "'Z'", all },
        { "non-ASCII character", "letter", QVariant(QChar(0xe4)), "s:\\195\\164", "'\\195\\164'", all },
        { "64-bit integer", "big", QVariant(qint64(1) << 40), "n:1099511627776", "2^40", all },
        { "string list", "names", QStringList{ "a", "007" }, "{n:1=s:a,n:2=s:007}", "{'a', '007'}", all },
        { "byte array list", "chunks", QVariant::fromValue(QByteArrayList{ QByteArray("\xff", 1) }), "{n:1=s:\\255}", "{'\\255'}", all },
        { "nested variant list", "items", QVariantList{ 1.0, QStringLiteral("x"), QVariantList{ true } },
          "{n:1=n:1,n:2=s:x,n:3={n:1=true}}", "{1, 'x', {true}}", all },
        { "empty variant list", "items", QVariantList(), "{}", "{}", all },
        { "nested variant map", "settings", QVariantMap{ { "a", 1.0 }, { "b", QVariantMap{ { "c", QStringLiteral("02134") } } } },
          "{s:a=n:1,s:b={s:c=s:02134}}", "{a = 1, b = {c = '02134'}}", all },
        { "variant hash", "hash", QVariantHash{ { "k", false } }, "{s:k=false}", "{k = false}", all },
        { "list of int", "numbers", QVariant::fromValue(QList<int>{ 3, 1, 2 }), "{n:1=n:3,n:2=n:1,n:3=n:2}", "{3, 1, 2}", all },
        { "vector of double", "weights", QVariant::fromValue(QVector<double>{ 0.5 }), "{n:1=n:0.5}", "{0.5}", all },
        { "registered map", "counts", QVariant::fromValue(QMap<QString, int>{ { "x", 4 } }), "{s:x=n:4}", "{x = 4}", all },
        { "object", "child", QVariant::fromValue<QObject *>(nullptr), "o:kid", "kid", all },
        { "null object", "child", QVariant::fromValue<QObject *>(nullptr), "nil", "nil", noParameter },
        { "deleted object", "child", QVariant::fromValue<QObject *>(nullptr), "nil", "gone", typedOnly },
        // Qt reads enumeration and flags properties as int.
        { "enum", "color", QVariant(int(Model::Blue)), "n:2", "2", all },
        { "enum key", "color", QVariant(int(Model::Green)), "n:1", "'Green'", typedOnly },
        { "flags keys", "styles", QVariant(int(Model::Bold | Model::Italic)), "n:3", "'Bold|Italic'", typedOnly },
        { "date and time", "when", when, "u:2020-01-02T03:04:05.006Z", "kept", all },
        { "url", "url", QUrl(QStringLiteral("https://example.org/a b")), "u:https://example.org/a b", "kept", all },
    };
    // Makes one test row for each allowed pair of value and crossing: ten for a value marked
    // `all`, nine for the null object, which skips the parameter crossing, and two for each row
    // marked typedOnly.
    for (const auto &value : values) {
        for (const auto &crossing : Crossings) {
            if (!value.only.isEmpty() && !value.only.contains(crossing.crossing))
                continue;
            QTest::addRow("%s: %s", value.name, crossing.name)
                << int(crossing.crossing) << QString::fromLatin1(value.property) << value.host
                << QString::fromLatin1(value.lua) << QString::fromLatin1(value.expression);
        }
    }
}

// Sets up the same globals for every row and then runs the one crossing the row names. Crossings
// that end in Lua leave describe()'s text in `seen`, which is compared at the end; the two that
// end in the model compare the property itself and return early.
void tst_Crossings::everyTypeCrossesEverywhere()
{
    QFETCH(int, crossing);
    QFETCH(QString, property);
    QFETCH(QVariant, host);
    QFETCH(QString, lua);
    QFETCH(QString, expression);

    // Locals are destroyed in reverse order, so the LuaValues declared further down go first and
    // the engine last.
    LuaEngine engine;
    Model model;
    QObject kid;
    kid.setObjectName(QStringLiteral("kid"));
    // The object row's host value is the child itself.
    if (property == QLatin1String("child") && lua == QLatin1String("o:kid"))
        host = QVariant::fromValue<QObject *>(&kid);
    LuaValue globals = engine.globalTable();
    // Wrapped objects on the stack are fine here because the host keeps ownership by default; the
    // engine must not delete them.
    globals.setProperty(QStringLiteral("obj"), engine.newQObject(&model));
    globals.setProperty(QStringLiteral("kid"), engine.newQObject(&kid));
    // Lua has no literal for a date or a URL, so those rows use just `kept` as their expression
    // and pass this opaque value along.
    globals.setProperty(QStringLiteral("kept"), engine.newVariant(host));
    {
        // The object dies at the end of this block while its wrapper stays in the global `gone`,
        // which is what the "deleted object" row writes to the model.
        QObject deleted;
        globals.setProperty(QStringLiteral("gone"), engine.newQObject(&deleted));
    }
    // evaluate() returns a list, and value(0) gives a default LuaValue if the list is empty. A
    // script that failed to compile is therefore caught by the next check and not by an
    // out-of-range access.
    LuaValue describe = engine.evaluate(QString::fromLatin1(DescribeScript)).value(0);
    QVERIFY(describe.isCallable());
    globals.setProperty(QStringLiteral("describe"), describe);
    globals.setProperty(QStringLiteral("echo"), engine.newFunction(echo));
    // The host value is converted here, once, and is carried as the function's data until a script
    // calls give().
    globals.setProperty(QStringLiteral("give"), engine.newFunction(giveData, engine.toLuaValue(host)));
    const QByteArray name = property.toLatin1();
    const QString setter = QStringLiteral("set") + upperFirst(property);

    // Returns the script's first result as text, or the error with a prefix. Scripts that only act
    // end in return 'ok', so a failed comparison prints the Lua error in place of the expected
    // "ok".
    const auto run = [&](const QString &script) {
        const QList<LuaValue> results = engine.evaluate(script);
        if (engine.hasUncaughtException())
            return QStringLiteral("error: ") + engine.uncaughtException().toString();
        return results.value(0).toString();
    };

    QString seen;
    switch (Crossing(crossing)) {
    // The host writes with setProperty and Lua reads obj.text, so only the reading side crosses
    // into the script.
    case Crossing::PropertyRead:
        QVERIFY(model.setProperty(name, host));
        seen = run(QStringLiteral("return describe(obj.%1)").arg(property));
        break;
    // Property and getter share a name, and obj.text gives the property. Indexing with the
    // signature, obj['text()'], reaches the slot instead; as that is no colon call, obj is passed
    // by hand.
    case Crossing::ReturnValue:
        QVERIFY(model.setProperty(name, host));
        seen = run(QStringLiteral("return describe(obj['%1()'](obj))").arg(property));
        break;
    // The connection has to exist before the host writes, as the setter emits during setProperty.
    // The handler stores its result in the global `seen`, because a later script, run as a
    // separate chunk, has to read it.
    case Crossing::SignalArgument:
        QCOMPARE(run(QStringLiteral("obj.%1Sent:connect(function(v) seen = describe(v) end) return 'ok'").arg(property)),
                 QStringLiteral("ok"));
        QVERIFY(model.setProperty(name, host));
        seen = run(QStringLiteral("return seen"));
        break;
    // For the zip code row this runs obj.text = '02134' after making sure that the model holds
    // something else.
    case Crossing::PropertyWrite:
        startOtherThan(&model, name, host, &kid);
        QCOMPARE(run(QStringLiteral("obj.%1 = %2 return 'ok'").arg(property, expression)), QStringLiteral("ok"));
        QCOMPARE(propertyAs(&model, name, host), host);
        return;
    // The same check through a method call, as in obj:setText('02134'), where the value has to
    // match the slot's parameter type.
    case Crossing::Parameter:
        startOtherThan(&model, name, host, &kid);
        QCOMPARE(run(QStringLiteral("obj:%1(%2) return 'ok'").arg(setter, expression)), QStringLiteral("ok"));
        QCOMPARE(propertyAs(&model, name, host), host);
        return;
    // The host calls a Lua function directly, with no script text in between, so this covers
    // toLuaValue() and the arguments of call().
    case Crossing::CallArgument:
        seen = describe.call({ engine.toLuaValue(host) }).value(0).toString();
        break;
    // The script returns a function rather than the value, so that the value comes out of
    // LuaValue::call() and not out of evaluate().
    case Crossing::CallResult: {
        // What the host holds of a script's value goes back to Lua unchanged.
        const LuaValue made = engine.evaluate(QStringLiteral("return function() return %1 end").arg(expression)).value(0);
        const QList<LuaValue> results = made.call();
        // Holds for the null object too: a Lua function that says return nil returns one value,
        // not zero.
        QCOMPARE(results.size(), 1);
        seen = describe.call({ results.first() }).value(0).toString();
        break;
    }
    // Goes both ways: first the host fills a table and Lua reads it, then Lua fills one and the
    // host reads it. For nil, the table simply has no entry `k`, and reading it still gives nil.
    case Crossing::TableProperty: {
        LuaValue table = engine.newObject();
        table.setProperty(QStringLiteral("k"), engine.toLuaValue(host));
        globals.setProperty(QStringLiteral("t"), table);
        QCOMPARE(run(QStringLiteral("return describe(t.k)")), lua);
        const LuaValue made = engine.evaluate(QStringLiteral("return {k = %1}").arg(expression)).value(0);
        seen = describe.call({ made.property(QStringLiteral("k")) }).value(0).toString();
        break;
    }
    // The value starts in Lua, passes through native code as an argument and comes back as a
    // result before it is described.
    case Crossing::NativeArgument:
        seen = run(QStringLiteral("return describe(echo(%1))").arg(expression));
        break;
    case Crossing::NativeResult:
        seen = run(QStringLiteral("return describe(give())"));
        break;
    }
    // Reached by the crossings that end in describe(); property write and parameter have returned
    // already.
    QCOMPARE(seen, lua);
}

// A table nested `depth` deep, as a Lua expression.
static QString nestedTable(int depth)
{
    // The loop starts at 2 because the first {} is already one level: depth 3 wraps twice and
    // gives {{{}}}. The function is called on the spot, so the text can stand wherever an
    // expression can, such as an argument or a table field.
    return QStringLiteral("(function() local t = {} for i = 2, %1 do t = {t} end return t end)()").arg(depth);
}

void tst_Crossings::valuesThatDoNotFit_data()
{
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("expression");
    // What the host is told, for a table that would lose something on the way.
    QTest::addColumn<QString>("warning");

    // Lua stores entries at 1 and 3 with none at 2, so the keys do not run from 1 without a gap,
    // and a list could not keep the positions.
    QTest::newRow("list with a hole") << "items" << "{1, nil, 3}" << "";
    QTest::newRow("list with a name key") << "names" << "{'a', b = 'c'}" << "";
    QTest::newRow("list with a fraction key") << "numbers" << "{[1] = 1, [1.5] = 2}" << "";
    QTest::newRow("list of tables for strings") << "names" << "{{}}" << "";
    QTest::newRow("words for ints") << "numbers" << "{'many'}" << "";
    QTest::newRow("map with a table key") << "settings" << "{[{}] = 1}" << "";
    QTest::newRow("table for text") << "text" << "{'x'}" << "";
    // Even an empty table, which would lose no entries, is refused where bytes are wanted.
    QTest::newRow("table for bytes") << "bytes" << "{}" << "";
    QTest::newRow("two characters for one") << "letter" << "'ab'" << "";
    QTest::newRow("unknown enum key") << "color" << "'Purple'" << "";
    QTest::newRow("unknown flag key") << "styles" << "'Bold|Heavy'" << "";
    QTest::newRow("table for an object") << "child" << "{}" << "";
    // Qt's conversion of a map would copy a table for every place that shares it.
    QTest::newRow("table for a JSON value") << "json" << "{a = {b = 1}}" << "";
    QTest::newRow("boolean for a URL") << "url" << "true" << "";
    QTest::newRow("table containing itself") << "items" << "(function() local t = {} t[1] = t return t end)()"
                                             << "Cannot convert a table that contains itself";
    QTest::newRow("map containing itself") << "settings" << "(function() local t = {} t.a = {t} return t end)()"
                                           << "Cannot convert a table that contains itself";
    // Lua keeps the number 1 and the string '1' as separate keys, but a QVariantMap has only text
    // keys. Converting both would silently drop one of the two values, so the whole table is
    // refused and the warning names the key.
    const QString alike = QStringLiteral("Cannot convert a table with two keys that read '%1'");
    QTest::newRow("keys 1 and '1'") << "settings" << "{[1] = 'number', ['1'] = 'string'}" << alike.arg("1");
    QTest::newRow("keys 1.5 and '1.5' in a hash") << "hash" << "{[1.5] = 1, ['1.5'] = 2}" << alike.arg("1.5");
    QTest::newRow("keys alike in a typed map") << "counts" << "{[2] = 1, ['2'] = 2}" << alike.arg("2");
    QTest::newRow("keys alike further down") << "items" << "{{x = 1, [3] = 'a', ['3'] = 'b'}}" << alike.arg("3");
    // Neither byte is valid UTF-8, so both keys decode to the replacement character and would land
    // on the same entry.
    QTest::newRow("bytes that decode alike") << "settings" << "{['\\255'] = 1, ['\\254'] = 2}"
                                             << alike.arg(QChar(QChar::ReplacementCharacter));
    const QString deep = QStringLiteral("Cannot convert a table nested deeper than 200 levels");
    QTest::newRow("map nested 1000 deep") << "settings" << nestedTable(1000) << deep;
    // The outer braces add one level to the 200, which makes 201, the first depth that is refused.
    QTest::newRow("list nested 201 deep") << "items" << QStringLiteral("{%1}").arg(nestedTable(200)) << deep;
    // The same 100-level table is reached twice: directly it ends at level 101, but inside b it
    // ends at 1 + 150 + 100 = 251. Having converted it once at the shallow place must not let it
    // through at the deep one.
    QTest::newRow("shared table deeper down") << "items"
        << QStringLiteral("(function() local a = %1 local b = a for i = 1, 150 do b = {b} end return {a, b} end)()")
               .arg(nestedTable(100))
        << deep;
}

// Calls raise "Incompatible parameters." and property writes change nothing, with a warning.
void tst_Crossings::valuesThatDoNotFit()
{
    QFETCH(QString, property);
    QFETCH(QString, expression);
    QFETCH(QString, warning);
    LuaEngine engine;
    Model model;
    engine.globalTable().setProperty(QStringLiteral("obj"), engine.newQObject(&model));
    const QByteArray name = property.toLatin1();
    // Kept to show at the end that neither the failed call nor the failed write changed the
    // property.
    const QVariant before = model.property(name);

    // An expected message is used up by one match and has to be announced before the code that
    // prints it. As the table is converted once for the call and once for the write, the warning
    // is announced twice.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    engine.evaluate(QStringLiteral("obj:set%1(%2)").arg(upperFirst(property), expression));
    QVERIFY(engine.hasUncaughtException());
    // Compares only the end, since the engine may put other text in front of the message.
    QVERIFY2(engine.uncaughtException().toString().endsWith(QLatin1String("Incompatible parameters.")),
             qPrintable(engine.uncaughtException().toString()));
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    // Rows without a warning of their own still get this one: a refused write raises no Lua error,
    // so the warning is what tells the host.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Value does not fit property '%1' ").arg(property)));
    engine.evaluate(QStringLiteral("obj.%1 = %2").arg(property, expression));
    // This also shows that the error raised by the method call above is no longer pending after a
    // new evaluate().
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(model.property(name), before);
}

// As deep as it may be, a table crosses whole.
void tst_Crossings::deepestTablesCross()
{
    LuaEngine engine;
    Model model;
    engine.globalTable().setProperty(QStringLiteral("obj"), engine.newQObject(&model));
    // The braces around 199 nested tables make 200 levels, the most that is accepted.
    engine.evaluate(QStringLiteral("obj:setItems({%1})").arg(nestedTable(199)));
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    // Follows the first element down for as long as it is a list. With 200 tables, the outer 199
    // hold something and arrive as lists; the empty innermost one ends the loop without being
    // counted.
    int depth = 0;
    for (QVariant level = QVariant(model.items()); level.userType() == QMetaType::QVariantList;
         level = level.toList().value(0))
        ++depth;
    QCOMPARE(depth, 199);
    // The innermost table is empty, so a map: 200 levels in all.
    engine.evaluate(QStringLiteral("obj:setSettings(%1)").arg(nestedTable(200)));
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
}

// Maps nested `depth` deep, each holding the next under "1".
static QVariant nestedMap(int depth)
{
    // The counterpart of nestedTable() on the host side: depth 1 is an empty map and depth 3 is
    // {"1": {"1": {}}}. A depth below 1 also gives an empty map.
    QVariant map = QVariantMap();
    for (int level = 2; level <= depth; ++level)
        map = QVariantMap{ { QStringLiteral("1"), map } };
    return map;
}

// A host value nested deeper than 200 levels reaches no script: each crossing fails whole, and
// the host is told.
void tst_Crossings::deepHostValuesFailToCross()
{
    LuaEngine engine;
    Model model;
    engine.globalTable().setProperty(QStringLiteral("obj"), engine.newQObject(&model));
    const char warning[] = "Cannot convert a value nested deeper than 200 levels";
    // Starts at the outermost map and follows key '1' until there is none, so a chain of 200 maps
    // makes d equal 200 and shows that no level was cut off.
    const QString depthOf = QStringLiteral("local d, t = 0, %1 while t do d = d + 1 t = t['1'] end return d");

    // The limit itself passes, both as a property read and as a slot's return value; one level
    // more fails in the loop below.
    model.setSettings(nestedMap(200).toMap());
    QCOMPARE(engine.evaluate(depthOf.arg("obj.settings")).value(0).toInteger(), 200);
    QCOMPARE(engine.evaluate(depthOf.arg("obj['settings()'](obj)")).value(0).toInteger(), 200);

    model.setSettings(nestedMap(201).toMap());
    // Both ways of reading have to raise an error in the script as well as warn the host, so that
    // the script does not go on with nil or with part of the value.
    for (const char *read : { "obj.settings", "obj['settings()'](obj)" }) {
        QTest::ignoreMessage(QtWarningMsg, warning);
        engine.evaluate(depthOf.arg(QLatin1String(read)));
        QVERIFY(engine.hasUncaughtException());
        QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("Value nested deeper than 200 levels."));
    }
    // Connected only now, after the 201-level write, so the next setSettings() is the one emission
    // that this handler could see.
    engine.evaluate(QStringLiteral("calls = 0 obj.settingsSent:connect(function(v) calls = calls + 1 end)"));
    QTest::ignoreMessage(QtWarningMsg, warning);
    model.setSettings(nestedMap(1000).toMap());
    // The handler did not run at all, rather than being called with nil in place of the value.
    QCOMPARE(engine.globalTable().property(QStringLiteral("calls")).toInteger(), 0);
    QTest::ignoreMessage(QtWarningMsg, warning);
    // With no script running there is nothing to raise an error in, so the host gets an invalid
    // LuaValue back.
    QVERIFY(!engine.toLuaValue(nestedMap(1000)).isValid());
}

// A host map whose keys' text is one reaches no script either.
void tst_Crossings::hostKeysThatReadAlikeFailToCross()
{
    LuaEngine engine;
    // Two distinct keys to QMap, but neither byte is valid UTF-8, so both read as U+FFFD in Lua's
    // view of the map.
    const QMap<QByteArray, int> bytes{ { "\xff", 1 }, { "\xfe", 2 } };
    const QByteArray warning = "Cannot convert a value with two keys that read '"
        + QString(QChar::ReplacementCharacter).toUtf8() + "'";
    QTest::ignoreMessage(QtWarningMsg, warning.constData());
    QVERIFY(!engine.toLuaValue(QVariant::fromValue(bytes)).isValid());
    // The same map type with keys that stay apart does cross, so the refusal above is due to the
    // keys and not to the type.
    const QMap<QByteArray, int> distinct{ { "a", 1 }, { "b", 2 } };
    QCOMPARE(engine.toLuaValue(QVariant::fromValue(distinct)).property(QStringLiteral("b")).toInteger(), 2);
}

// The characters of every string in a host value, nested ones too.
static void collectStrings(const QVariant &value, QVector<const void *> *strings)
{
    // Collects addresses, not text: implicitly shared copies of a QString or QByteArray point at
    // the same characters, so equal addresses mean that the data is held once. The pointers stay
    // usable as identities only while `value` or a copy of it is alive.
    switch (value.userType()) {
    case QMetaType::QString:
        // Reads through constData(), which does not detach. A detaching call would make a private
        // copy and hide the sharing being measured.
        strings->append(static_cast<const QString *>(value.constData())->constData());
        return;
    case QMetaType::QByteArray:
        strings->append(static_cast<const QByteArray *>(value.constData())->constData());
        return;
    case QMetaType::QStringList:
        for (const QString &text : value.toStringList())
            strings->append(text.constData());
        return;
    case QMetaType::QByteArrayList:
        for (const QByteArray &bytes : value.value<QByteArrayList>())
            strings->append(bytes.constData());
        return;
    case QMetaType::QVariantList:
        for (const QVariant &item : value.toList())
            collectStrings(item, strings);
        return;
    case QMetaType::QVariantMap:
        for (const QVariant &item : value.toMap())
            collectStrings(item, strings);
        return;
    case QMetaType::QVariantHash:
        for (const QVariant &item : value.toHash())
            collectStrings(item, strings);
        return;
    default:
        // An unexpected type fails the test instead of being passed over, which would make the
        // count of strings too low.
        QFAIL(value.typeName());
    }
}

void tst_Crossings::sharedStringsCrossOnce_data()
{
    // Lua source for the string, so that the test itself builds it inside the engine.
    QTest::addColumn<QString>("string");
    // Writes `t`, 400 references to the string `s`, or `m`, a map of 26, to the model.
    QTest::addColumn<QString>("write");
    QTest::addColumn<QString>("property");
    // How often the string has to turn up on the host, counted through all nested containers.
    QTest::addColumn<int>("references");

    // 524,288 characters take about 1 MB as UTF-16. Converting each of the 400 references on its
    // own would need about 400 MB, far above the 16 MB cap.
    const QString text = QStringLiteral("('x'):rep(512 * 1024)");
    const QString bytes = QStringLiteral("('\\255'):rep(512 * 1024)");
    QTest::newRow("list parameter") << text << "obj:setItems(t)" << "items" << 400;
    // `t` appears once directly and once inside an inner table, so 400 + 400 references have to
    // share one string across separate lists.
    QTest::newRow("nested lists") << text << "obj:setItems({t, {t}})" << "items" << 800;
    QTest::newRow("string list parameter") << text << "obj:setNames(t)" << "names" << 400;
    QTest::newRow("string list property") << text << "obj.names = t" << "names" << 400;
    QTest::newRow("bytes to a string list") << bytes << "obj:setNames(t)" << "names" << 400;
    QTest::newRow("bytes to a byte-array list") << bytes << "obj.chunks = t" << "chunks" << 400;
    QTest::newRow("map parameter") << text << "obj:setSettings(m)" << "settings" << 26;
    QTest::newRow("hash property") << text << "obj.hash = {m, m}" << "hash" << 52;
    // No script and no property: the test converts `t` itself with toVariant().
    QTest::newRow("toVariant") << text << "" << "" << 400;
}

// One QString (or QByteArray) per distinct Lua string: under a cap of 16 MB, 400 references to
// one string of 512 KB cross, and the host holds the characters once.
void tst_Crossings::sharedStringsCrossOnce()
{
    QFETCH(QString, string);
    QFETCH(QString, write);
    QFETCH(QString, property);
    QFETCH(int, references);
    LuaEngine engine;
    Model model;
    engine.globalTable().setProperty(QStringLiteral("obj"), engine.newQObject(&model));
    // Builds the string and both tables before the cap is set, so that the room left is there for
    // the conversion alone.
    engine.evaluate(QStringLiteral("s = %1 t = {} for i = 1, 400 do t[i] = s end "
                                   "m = {} for c in ('abcdefghijklmnopqrstuvwxyz'):gmatch('.') do m[c] = s end").arg(string));
    // The cap is set relative to what is in use already, so the test does not depend on how much
    // memory a new engine takes.
    engine.setMemoryLimit(engine.memoryUsage() + 16 * 1024 * 1024);
    engine.evaluate(write);
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    const QVariant host = property.isEmpty() ? engine.globalTable().property(QStringLiteral("t")).toVariant()
                                             : model.property(property.toLatin1());
    QVector<const void *> strings;
    collectStrings(host, &strings);
    QCOMPARE(strings.size(), references);
    // With the count above right, this says that every reference points at the same characters as
    // the first.
    QCOMPARE(strings.count(strings.first()), references);
}

// Distinct strings that the host would hold twice over (as UTF-16) pass the room the cap leaves.
void tst_Crossings::conversionsPastTheMemoryCapFail()
{
    LuaEngine engine;
    Model model;
    engine.globalTable().setProperty(QStringLiteral("obj"), engine.newQObject(&model));
    // The number at the end makes the six strings differ, so none can be shared. Each is about 1
    // MB in Lua and 2 MB as UTF-16: 12 MB in all, against the 8 MB left below.
    engine.evaluate(QStringLiteral("t = {} for i = 1, 6 do t[i] = ('x'):rep(1024 * 1024) .. i end"));
    engine.setMemoryLimit(engine.memoryUsage() + 8 * 1024 * 1024);
    const QString warning = QStringLiteral("Cannot convert a table: the host would hold more than the memory cap leaves");

    // The same table is refused on four paths, each with its own warning and its own outcome: the
    // call raises an error, the property write leaves the list empty, toVariant() gives an invalid
    // variant and toVariantList() an empty list.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    engine.evaluate(QStringLiteral("obj:setItems(t)"));
    QVERIFY(engine.uncaughtException().toString().endsWith(QLatin1String("Incompatible parameters.")));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    engine.evaluate(QStringLiteral("obj.names = t"));
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(model.names(), QStringList());
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    QVERIFY(!engine.globalTable().property(QStringLiteral("t")).toVariant().isValid());
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    QCOMPARE(engine.globalTable().property(QStringLiteral("t")).toVariantList(), QVariantList());
    // Without the cap, sharing is the only bound.
    engine.setMemoryLimit(0);
    engine.evaluate(QStringLiteral("obj:setItems(t)"));
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(model.items().size(), 6);
}

// Two pairs of slots that differ only in their parameter type. Each records its name in `last` and
// ignores its argument, since only the engine's choice is under test.
class Overloaded : public QObject
{
    Q_OBJECT
public:
    QString last;
public slots:
    void take(int) { last = QStringLiteral("int"); }
    void take(const QStringList &) { last = QStringLiteral("list"); }
    void put(const QString &) { last = QStringLiteral("string"); }
    void put(const QVariantMap &) { last = QStringLiteral("map"); }
};

void tst_Crossings::overloadsTellTablesApart()
{
    LuaEngine engine;
    Overloaded object;
    engine.globalTable().setProperty(QStringLiteral("o"), engine.newQObject(&object));
    const struct {
        const char *script;
        const char *chosen;
    } calls[] = {
        { "o:take({'a'})", "list" }, { "o:take(1)", "int" }, { "o:take('1')", "int" },
        { "o:put({a = 1})", "map" }, { "o:put('x')", "string" },
    };
    // `last` is cleared before each call, so a call that reached no overload shows as empty text
    // rather than as the result of the call before. The '1' row expects the int overload, as a
    // string is no list but this one reads as a number.
    for (const auto &call : calls) {
        object.last.clear();
        engine.evaluate(QString::fromLatin1(call.script));
        QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
        QCOMPARE(object.last, QString::fromLatin1(call.chosen));
    }
}

// Enumeration keys come after everything else: a child of that name hides one.
void tst_Crossings::enumKeysReadLast()
{
    LuaEngine engine;
    Model model;
    // Declared after the model, so it is destroyed first and takes itself out of its parent. In
    // the other order, the model would try to delete an object on the stack.
    QObject blue(&model);
    blue.setObjectName(QStringLiteral("Blue"));
    engine.globalTable().setProperty(QStringLiteral("obj"), engine.newQObject(&model));
    // setColor returns nothing, which counts as nil in an expression, so `or` goes on to read
    // obj.color after the write. One script thus passes obj.Green to a slot and reads back the
    // result.
    const QList<LuaValue> results = engine.evaluate(QStringLiteral(
        "return obj.Green, obj.Italic, type(obj.Blue), obj.Purple, obj:setColor(obj.Green) or obj.color"));
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(results.size(), 5);
    QCOMPARE(results.at(0).toDouble(), 1.0);
    QCOMPARE(results.at(1).toDouble(), 2.0);
    // Blue would be the number 2 as an enumeration key; getting userdata shows that the child
    // object of that name was found first.
    QCOMPARE(results.at(2).toString(), QStringLiteral("userdata"));
    // A name that is no property, child or key reads as nil and raises no error.
    QVERIFY(results.at(3).isNull());
    QCOMPARE(results.at(4).toDouble(), 1.0);
}

// A factory's object is deleted when the script drops its wrapper, and only then.
void tst_Crossings::factoryObjectsGoWithTheirWrapper()
{
    LuaEngine engine;
    Factory factory(&engine);
    engine.globalTable().setProperty(QStringLiteral("factory"), engine.newQObject(&factory));
    // Both objects come from the same call; the difference is that only the first wrapper is
    // stored in a global, so the second is garbage at once.
    engine.evaluate(QStringLiteral("kept = factory:make('kept') factory:make('dropped')"));
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(factory.made.size(), 2);
    QVERIFY(factory.made.at(0));
    QCOMPARE(engine.objectOwnership(factory.made.at(0)), LuaEngine::EngineOwnership);
    // Deletion is expected during the collection itself: the checks below run straight after it,
    // with no event loop in between.
    engine.collectGarbage();
    QVERIFY(factory.made.at(0));
    QVERIFY(factory.made.at(1).isNull());
    QCOMPARE(engine.evaluate(QStringLiteral("return kept.objectName")).value(0).toString(), QStringLiteral("kept"));
    // Removes the last reference, so that the next collection has to delete the object that
    // survived the first.
    engine.evaluate(QStringLiteral("kept = nil"));
    engine.collectGarbage();
    QVERIFY(factory.made.at(0).isNull());
}

// Without a word from the host, objects that reach scripts stay the host's.
void tst_Crossings::hostObjectsStayWithTheHost()
{
    // On the heap and without a parent, so a wrong deletion by the engine would show in `guard`
    // and not corrupt the stack.
    auto *object = new QObject;
    QPointer<QObject> guard(object);
    {
        // The inner block ends the engine's life before the last check, so the object has to
        // survive garbage collection and also the engine's destruction.
        LuaEngine engine;
        Model model;
        model.setChild(object);
        engine.globalTable().setProperty(QStringLiteral("obj"), engine.newQObject(&model));
        engine.evaluate(QStringLiteral("local a, b = obj.child, obj:child() a, b = nil, nil"));
        engine.collectGarbage();
        QVERIFY(guard);
        QCOMPARE(engine.objectOwnership(object), LuaEngine::HostOwnership);
        // Once the host has said so, an object deleted since leaves no ownership behind for
        // another object at its address.
        engine.setObjectOwnership(object, LuaEngine::EngineOwnership);
        QCOMPARE(engine.objectOwnership(object), LuaEngine::EngineOwnership);
        // Ownership has to go back to the host before the engine is destroyed, because the test
        // deletes the object itself at the end.
        engine.setObjectOwnership(object, LuaEngine::HostOwnership);
        QCOMPARE(engine.objectOwnership(object), LuaEngine::HostOwnership);
    }
    QVERIFY(guard);
    delete object;
}

void tst_Crossings::subclassPointersAreWrapped()
{
    // The slot returns Model *, not QObject *, and Qt finds a return type by its registered name
    // at run time. The registration has to come before the script calls self().
    qRegisterMetaType<Model *>();
    LuaEngine engine;
    Model model;
    model.setObjectName(QStringLiteral("model"));
    engine.globalTable().setProperty(QStringLiteral("obj"), engine.newQObject(&model));
    const QList<LuaValue> results = engine.evaluate(QStringLiteral("local s = obj:self() return s.objectName, s, s == obj"));
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    QCOMPARE(results.size(), 3);
    QCOMPARE(results.at(0).toString(), QStringLiteral("model"));
    // The wrapper has to lead back to the very same object, not merely to one of the same name.
    QCOMPARE(results.at(1).toQObject(), &model);
    // The object's one wrapper under the options of "this".
    QCOMPARE(results.at(2).toBool(), true);
}

// Runs the tests under a QCoreApplication, so no display is needed. The .moc file is included
// after it because the classes with Q_OBJECT are defined in a source file, not in a header.
QTEST_GUILESS_MAIN(tst_Crossings)
#include "tst_crossings.moc"
