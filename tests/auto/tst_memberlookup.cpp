/*
 * Checks what Lua scripts find, read and write on wrapped QObjects: which of several holders of
 * one name answers, what the wrap options hide, and when two reads give the same wrapper. The work
 * is mostly done by pairs of functions: the _data one fills rows with a script and the text it
 * must produce, and its partner wraps host objects in an engine of its own, sets them as Lua
 * globals and compares what evalText returns. Tests of writes then read the C++ object as well,
 * since a script cannot tell a written property from a field that merely shadows it. The classes
 * and scenes at the top supply the name clashes those rows depend on.
 */
#include "bridgefixtures.h"

#include <luaengine.h>

#include <QtCore/qpointer.h>
#include <QtTest/QtTest>

// A Widget whose own members shadow, overload and collide with inherited ones and children.
class Panel : public Widget
{
    Q_OBJECT
    Q_PROPERTY(int shade READ shadeValue)
public:
    explicit Panel(QObject *parent = nullptr) : Widget(parent) {}

    // The property and the invokable called shade give different answers, 40 and "method", so a
    // result shows which of the two was chosen.
    int shadeValue() const { return 40; }
    Q_INVOKABLE QString shade() const { return QStringLiteral("method"); }

public slots:
    // Stands beside the poke that the base class offers. `w.poke.connect` therefore raises an
    // error unless HideInheritedMethods leaves this one as the only candidate.
    void poke(int times) { m_calls << QStringLiteral("poke(%1)").arg(times); }
    // Both overloads belong to Panel itself, so no option that hides inherited members makes the
    // name unique; only a key such as 'tint(int)' picks one. The bodies are empty because the
    // scripts look the slots up without calling them.
    void tint(int) {}
    void tint(const QString &) {}
};

// Reports a meta-object of its own, which the test turns into another class's in place: as a
// meta-object that is freed and rebuilt at the same address would.
class Shapeshifter : public QObject
{
public:
    // The address handed out is that of a member and stays the same for the life of the object,
    // whatever the member holds. Anything remembered by that address alone would go on answering
    // for the former class.
    const QMetaObject *metaObject() const override { return &m_shape; }
    // Copies the other class's description over the old one in place. The object itself stays a
    // plain QObject, so the test takes only the type of the members it finds and calls none of
    // them.
    void become(const QMetaObject &shape) { m_shape = shape; }

    QMetaObject m_shape = Widget::staticMetaObject;
};

// Properties that scripts must not see, or may only write: SCRIPTABLE false on a number, on a
// text beside an invokable of its name and on a number beside a child of its name; WRITE without
// READ on a number and on a text beside an invokable of its name. It has a dynamic property, so
// that reads of undeclared names ask QObject::property.
class Vault : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int secret MEMBER m_secret SCRIPTABLE false)
    Q_PROPERTY(QString code MEMBER m_code SCRIPTABLE false)
    Q_PROPERTY(int tag MEMBER m_tag SCRIPTABLE false)
    Q_PROPERTY(int pin WRITE setPin)
    Q_PROPERTY(QString motto WRITE setMotto)
    Q_PROPERTY(int level MEMBER m_level)
public:
    Vault()
    {
        (new QObject(this))->setObjectName(QStringLiteral("tag"));
        // No property of this name is declared, so Qt creates a dynamic one. It appears at the end
        // of state().
        setProperty("extra", 1);
    }

    // With no READ on pin and motto, a script cannot confirm its own write. The test sees what
    // these setters stored through state().
    void setPin(int pin) { m_pin = pin; }
    void setMotto(const QString &motto) { m_motto = motto; }
    // The two invokables tell the two kinds of property apart. `code` is hidden from scripts, so
    // `v:code()` reaches the method; `motto` is write-only and still occupies its name, so
    // `v.motto` is nil although a method exists.
    Q_INVOKABLE QString code() const { return QStringLiteral("method"); }
    Q_INVOKABLE QString motto() const { return QStringLiteral("method"); }

    // The declared values, then the names of the dynamic properties.
    QString state() const
    {
        QStringList names;
        for (const QByteArray &name : dynamicPropertyNames())
            names << QString::fromLatin1(name);
        // A new Vault gives "11 c0de 12 0 m extra". A dynamic property that a script's write
        // created by mistake would join the last part after a comma and fail the comparison. The
        // motto and the names go in with one arg call, so a percent sign in the motto is not taken
        // for a placeholder.
        return QStringLiteral("%1 %2 %3 %4 %5 %6").arg(m_secret).arg(m_code).arg(m_tag).arg(m_pin).arg(m_motto,
                                                                                                       names.join(QLatin1Char(',')));
    }

    int m_secret = 11;
    QString m_code = QStringLiteral("c0de");
    int m_tag = 12;
    int m_pin = 0;
    QString m_motto = QStringLiteral("m");
    // Left out of state(): it is the ordinary readable property that the pairs rows must list
    // beside the special ones.
    int m_level = 4;
};

// A class of its own findChild.
class Seeker : public QObject
{
    Q_OBJECT
public:
    // The prefix shows which function ran: "own x" can come only from this method, not from the
    // search the engine offers under the same name.
    Q_INVOKABLE QString findChild(const QString &name) const { return QStringLiteral("own ") + name; }
};

// Hands one object out every way a QObject * reaches scripts: as a child by name, a property, a
// method's result, a list's element and a signal's argument.
class Hub : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QObject *item READ item)
    Q_PROPERTY(QVariantList items READ items)
public:
    // The member initialiser has already created the item when this body runs. The name is what
    // makes `hub.kid` find it.
    Hub() { m_item->setObjectName(QStringLiteral("kid")); }

    QObject *item() const { return m_item; }
    QVariantList items() const { return { QVariant::fromValue(m_item) }; }
    Q_INVOKABLE QObject *itemOf() const { return m_item; }

public slots:
    void handOut() { emit handed(m_item); }

signals:
    void handed(QObject *item);

private:
    // The hub is the item's parent, which both makes it reachable as a child and deletes it with
    // the hub. A wrapper of it must therefore not own it.
    QObject *m_item = new QObject(this);
};

static LuaValue nothing(LuaContext *, LuaEngine *)
{
    return LuaValue();
}

// The new widget has no parent, so its wrapper is its only owner. The test that calls this relies
// on collection removing the widget and the wrapper together, to free memory for the next one.
static LuaValue makeWidget(LuaContext *, LuaEngine *engine)
{
    return engine->newQObject(new Widget, LuaEngine::EngineOwnership);
}

// Qt Test runs these slots in the order declared and calls each _data function before the test of
// that name. The tests share no state: each builds its own engine and host objects, so the order
// may change.
class tst_MemberLookup : public QObject
{
    Q_OBJECT
private slots:
    void lookupOrder_data();
    void lookupOrder();
    void wrapOptions_data();
    void wrapOptions();
    void hiddenPropertiesStayUnwritten_data();
    void hiddenPropertiesStayUnwritten();
    void inheritedPropertiesWritten_data();
    void inheritedPropertiesWritten();
    void propertiesAsDeclared_data();
    void propertiesAsDeclared();
    void oneClassUnderSeveralOptions();
    void metaObjectRebuiltInPlace();
    void namesBuiltAtRunTime();
    void propertyReadFollowsHost();
    void writes_data();
    void writes();
    void numberRanges_data();
    void numberRanges();
    void childObjects();
    void findChildren_data();
    void findChildren();
    void findChildrenWithinLimits();
    void findChildrenKeepOwnership();
    void oneWrapperPerObject_data();
    void oneWrapperPerObject();
    void goneObject();
    void methodObjectMembers_data();
    void methodObjectMembers();
    void oneMethodObjectPerMethod_data();
    void oneMethodObjectPerMethod();
    void fieldsOfOtherUserdata();
    void variantsKeepLuaErrors_data();
    void variantsKeepLuaErrors();
};

// A Panel named "panel" with an unnamed child and children "kid", "label" (a property name),
// "rename" (a slot name) and "odd(" (a name that looks like a signature), and a dynamic
// property "extra".
struct PanelScene
{
    // Gives label and extra values that no child of the scene could be mistaken for. `w.label`
    // must read "caption", while the child of that name would come back as a wrapper.
    PanelScene()
    {
        panel.setObjectName(QStringLiteral("panel"));
        panel.setLabel(QStringLiteral("caption"));
        panel.setProperty("extra", 5);
        // The child without a name is created first, so a lookup that let an empty name through to
        // the children would return it and fail the rows for nil and empty keys. The panel is the
        // parent and deletes them all.
        for (const char *name : { "", "kid", "label", "rename", "odd(" }) {
            auto *child = new Widget(&panel);
            child->setObjectName(QLatin1String(name));
        }
    }
    // A member of the scene and not a heap object, so the wrappers made of it must leave ownership
    // with the host.
    Panel panel;
};

// Together the rows fix the order: a property comes before a method and a child, a field before a
// method and a child, and a method before a child. Where one name has several holders, each would
// give a visibly different result.
void tst_MemberLookup::lookupOrder_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");

    QTest::newRow("declared property") << "return w.size" << "3";
    QTest::newRow("inherited property") << "return w.objectName" << "panel";
    QTest::newRow("dynamic property") << "return w.extra" << "5";
    QTest::newRow("property before method") << "return w.shade" << "40";
    QTest::newRow("property before child") << "return w.label" << "caption";
    // A method object answers objectName with nil, a child's wrapper with the child's name.
    QTest::newRow("method before child") << "return w.rename.objectName" << "nil";
    QTest::newRow("child") << "return w.kid.objectName" << "kid";
    QTest::newRow("field before method") << "w.tint = 'mine' return w.tint" << "mine";
    QTest::newRow("field before child") << "w.kid = 'mine' return w.kid" << "mine";
    // As in a Lua table, nil removes a field: what it hid shows again.
    QTest::newRow("nil removes a field") << "w.rename = 'mine' w.rename = nil return type(w.rename.connect)" << "function";
    QTest::newRow("nil removes a field over a child") << "w.kid = 'x' w.kid = nil return w.kid.objectName" << "kid";
    QTest::newRow("lua function in a slot's name replaces it for this userdata")
        << "w.poke = function() return 'lua' end return w.poke()" << "lua";
    // Fields are keyed by the key's text.
    QTest::newRow("number key and its text are one field") << "w[1] = 'one' return w['1'] .. w[1.0]" << "oneone";
    // The doubled backslashes reach Lua as the decimal escapes \195\188, the two UTF-8 bytes of u
    // with diaeresis. The key must survive the way into the field map and back without being read
    // as Latin-1.
    QTest::newRow("non-ASCII key") << "w['gr\\195\\188n'] = 'g' return w['gr\\195\\188n']" << "g";
    QTest::newRow("text up to a NUL byte is the key") << "w['a\\0b'] = 'x' return w.a" << "x";
    QTest::newRow("false is a field") << "w.kid = false return tostring(w.kid)" << "false";
    // Values are kept exactly, unlike keys: '10' stays a string and does not turn into a number,
    // and the text with a NUL in it still has length 3. Type and length joined give "string3".
    QTest::newRow("field keeps the very value") << "w.note = '10' w.text = 'a\\0b' return type(w.note) .. #w.text" << "string3";
    QTest::newRow("field holds its own wrapper") << "w.me = w return rawequal(w.me, w)" << "true";
    QTest::newRow("unknown name") << "return w.missing" << "nil";
    QTest::newRow("number key") << "return w[1]" << "nil";
    // An empty name names nothing, not the first child that has no name.
    QTest::newRow("nil key") << "return w[nil]" << "nil";
    QTest::newRow("empty key") << "return w['']" << "nil";
    QTest::newRow("inherited slot") << "return w.deleteLater ~= nil" << "true";
    // A signature key must match in normalised form. 'rename(QString,int)' finds the slot, while
    // the same text with a space after the comma gives nil. A key with a bracket that matches no
    // method still goes on to the children, which is how 'odd(' is found.
    QTest::newRow("signature") << "return w['rename(QString,int)'].connect ~= nil" << "true";
    QTest::newRow("signature picks one overload") << "return w['tint(int)'].connect ~= nil" << "true";
    QTest::newRow("signature with a space") << "return w['rename(QString, int)']" << "nil";
    QTest::newRow("signature of no method") << "return w['size(int)']" << "nil";
    QTest::newRow("'(' key that is a child's name") << "return w['odd('].objectName" << "odd(";
    // The debug library puts the object metatable on a file handle, whose memory is not laid out
    // as a wrapper. The metamethods must notice that before they use it: the write is dropped, the
    // read gives nil and the call returns no values, hence "nil" followed by 0.
    QTest::newRow("foreign userdata with the object metatable")
        << "local f = io.tmpfile() debug.setmetatable(f, debug.getmetatable(w)) f.size = 1 return tostring(f.size) .. select('#', f())"
        << "nil0";
}

void tst_MemberLookup::lookupOrder()
{
    QFETCH(QString, script);
    QFETCH(QString, expected);
    // Declared before the scene and so destroyed after it: the engine closes while it still holds
    // wrappers of objects that are already gone. Several tests below rely on the same order.
    LuaEngine engine;
    PanelScene scene;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&scene.panel));
    QCOMPARE(evalText(engine, script), expected);
}

void tst_MemberLookup::wrapOptions_data()
{
    // Kept as an int, which QVariant holds without any registration, and cast back to the option
    // flags in the test.
    QTest::addColumn<int>("options");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");

    const int none = 0;
    const int children = LuaEngine::HideChildObjects;
    const int methods = LuaEngine::HideInheritedMethods;
    const int properties = LuaEngine::HideInheritedProperties;
    const int deleteLater = LuaEngine::HideDeleteLater;
    const int hideSlots = LuaEngine::HideSlots;
    // 0x8, 0x40 and 0x200 name no option.
    const int unknownBits = 0x8 | 0x40 | 0x200;

    // The placeholder takes a list of quoted names, and the script reports each as set or nil, so
    // one row shows everything an option leaves. It only compares with nil, because reading a
    // member of an overloaded method such as tint would raise an error.
    const QString members = QStringLiteral(
        "local r = {} for _, k in ipairs({%1}) do r[#r + 1] = k .. '=' .. (w[k] == nil and 'nil' or 'set') end "
        "return table.concat(r, ' ')");
    // The names mix origins and kinds, so hiding by class and hiding by kind give different
    // patterns: tint survives HideInheritedMethods but not HideSlots, and touched the other way
    // round.
    const QString methodNames = members.arg(QStringLiteral("'shade', 'poke', 'deleteLater', 'destroyed', 'touched', 'twice', 'tint'"));
    const QString propertyNames = QStringLiteral("return tostring(w.shade) .. ' ' .. tostring(w.size) .. ' ' .. tostring(w.objectName) .. ' ' .. tostring(w.extra)");

    QTest::newRow("methods, no options") << none << methodNames
        << "shade=set poke=set deleteLater=set destroyed=set touched=set twice=set tint=set";
    // The cast to the flags type lets undefined bits through, so the engine itself has to ignore
    // them: the text must equal that of the row without options.
    QTest::newRow("methods, unknown bits") << unknownBits << methodNames
        << "shade=set poke=set deleteLater=set destroyed=set touched=set twice=set tint=set";
    // Panel's own poke(int) stays; Widget's members and QObject's go.
    QTest::newRow("methods, HideInheritedMethods") << methods << methodNames
        << "shade=set poke=set deleteLater=nil destroyed=nil touched=nil twice=nil tint=set";
    QTest::newRow("methods, HideDeleteLater") << deleteLater << methodNames
        << "shade=set poke=set deleteLater=nil destroyed=set touched=set twice=set tint=set";
    // Signals and invokables stay; shade is a property.
    QTest::newRow("methods, HideSlots") << hideSlots << methodNames
        << "shade=set poke=nil deleteLater=nil destroyed=set touched=set twice=set tint=nil";

    QTest::newRow("properties, no options") << none << propertyNames << "40 3 panel 5";
    // Inherited and dynamic properties are not read; shade is still Panel's own.
    QTest::newRow("properties, HideInheritedProperties") << properties
        << "return tostring(w.shade) .. ' ' .. tostring(w.size) .. ' ' .. tostring(w.objectName) .. ' ' .. tostring(w.extra) .. ' ' .. type(w.setSize)"
        << "40 nil nil nil userdata";

    QTest::newRow("hidden slot uncovers a child of that name") << hideSlots << "return w.rename.objectName" << "rename";
    QTest::newRow("children, no options") << none << "return w.kid.objectName" << "kid";
    QTest::newRow("children, HideChildObjects") << children << "return w.kid" << "nil";
    QTest::newRow("children, HideChildObjects keeps properties") << children << "return w.size" << "3";
    // For the child, poke is a slot, so it is nil just when the wrapper made for `w.kid` took over
    // HideSlots from the wrapper it was read through. The next row shows that it is there
    // otherwise.
    QTest::newRow("child gets the parent's options") << hideSlots << "return w.kid.poke == nil" << "true";
    QTest::newRow("child gets the parent's options, none") << none << "return w.kid.poke == nil" << "false";

    // Base-class overloads join the candidates unless HideInheritedMethods is set.
    QTest::newRow("inherited overload makes poke ambiguous") << none << "return w.poke.connect" << "error: Ambiguous method.";
    QTest::newRow("own overload only") << methods << "return type(w.poke.connect)" << "function";
}

void tst_MemberLookup::wrapOptions()
{
    QFETCH(int, options);
    QFETCH(QString, script);
    QFETCH(QString, expected);
    LuaEngine engine;
    PanelScene scene;
    engine.globalTable().setProperty(
        QStringLiteral("w"),
        engine.newQObject(&scene.panel, LuaEngine::HostOwnership, LuaEngine::QObjectWrapOptions(options)));
    QCOMPARE(evalText(engine, script), expected);
}

// What HideInheritedProperties hides from reads is written as a field of the wrapper: no script
// renames the object or changes an inherited or dynamic property that the host set.
void tst_MemberLookup::hiddenPropertiesStayUnwritten_data()
{
    QTest::addColumn<int>("options");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");

    const int hidden = LuaEngine::HideInheritedProperties;
    const int dynamic = hidden | LuaEngine::CreateDynamicProperties;
    // Both sets of options must behave alike. If CreateDynamicProperties won over hiding, `w.extra
    // = 7` would replace the 5 that the host stored on the panel.
    for (const int options : { hidden, dynamic }) {
        const char *suffix = options == hidden ? "" : ", dynamic properties asked for";
        QTest::newRow(qPrintable(QStringLiteral("inherited number%1").arg(suffix))) << options
            << "w.size = 9 return w.size" << "9";
        // The first read finds nothing under the name. That answer must not stick: once the
        // assignment has made a field, the same key has to give 9.
        QTest::newRow(qPrintable(QStringLiteral("inherited number read first%1").arg(suffix))) << options
            << "local before = w.size w.size = 9 return tostring(before) .. ' ' .. w.size" << "nil 9";
        QTest::newRow(qPrintable(QStringLiteral("inherited text%1").arg(suffix))) << options
            << "w.label = 'forged' return w.label" << "forged";
        QTest::newRow(qPrintable(QStringLiteral("objectName%1").arg(suffix))) << options
            << "w.objectName = 'renamed' return w.objectName" << "renamed";
        QTest::newRow(qPrintable(QStringLiteral("dynamic property%1").arg(suffix))) << options
            << "w.extra = 7 return w.extra" << "7";
        // The script sees nil whether the write cleared a field or removed the panel's dynamic
        // property. Only the check of the host's value afterwards, still 5, tells the two apart.
        QTest::newRow(qPrintable(QStringLiteral("dynamic property removed%1").arg(suffix))) << options
            << "w.extra = nil return tostring(w.extra)" << "nil";
    }
    // objectName is inherited too, so it must not show through the wrapper's text either. With its
    // last argument true, find takes 'panel' as plain text, and it returns nil when the text is
    // absent.
    QTest::newRow("tostring leaves the name out") << hidden
        << "return tostring(tostring(w):find('panel', 1, true))" << "nil";
}

void tst_MemberLookup::hiddenPropertiesStayUnwritten()
{
    QFETCH(int, options);
    QFETCH(QString, script);
    QFETCH(QString, expected);
    LuaEngine engine;
    PanelScene scene;
    engine.globalTable().setProperty(
        QStringLiteral("w"),
        engine.newQObject(&scene.panel, LuaEngine::HostOwnership, LuaEngine::QObjectWrapOptions(options)));
    QCOMPARE(evalText(engine, script), expected);
    // These are the values the scene starts with. They are read from C++ because the script's own
    // result looks the same whether its write made a field or went through to the object.
    QCOMPARE(scene.panel.size(), 3);
    QCOMPARE(scene.panel.label(), QStringLiteral("caption"));
    QCOMPARE(scene.panel.objectName(), QStringLiteral("panel"));
    QCOMPARE(scene.panel.property("extra"), QVariant(5));
}

// Without HideInheritedProperties an assignment writes what the class inherits, objectName
// included, whether or not dynamic properties are asked for. Numbers are written twice: the
// second write takes the way of names the engine remembers.
void tst_MemberLookup::inheritedPropertiesWritten_data()
{
    QTest::addColumn<int>("options");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");
    // What the panel must hold afterwards, as size|label|objectName. An untouched scene is
    // "3|caption|panel", so each row also shows that the other two parts stayed as they were.
    QTest::addColumn<QString>("host");

    for (const int options : { 0, int(LuaEngine::CreateDynamicProperties) }) {
        const char *suffix = options ? ", dynamic properties asked for" : "";
        QTest::addRow("inherited number%s", suffix) << options
            << "w.size = 8 w.size = 9 return w.size" << "9" << "9|caption|panel";
        QTest::addRow("inherited text%s", suffix) << options
            << "w.label = 'new' return w.label" << "new" << "3|new|panel";
        QTest::addRow("objectName read first%s", suffix) << options
            << "local before = w.objectName w.objectName = 'renamed' return before .. ' ' .. w.objectName"
            << "panel renamed" << "3|caption|renamed";
        QTest::addRow("objectName from a number%s", suffix) << options
            << "w.objectName = 5 return w.objectName" << "5" << "3|caption|5";
        // For a declared text property nil means an empty text, not removal: the script reads back
        // "" and the host's name is empty, where a field would have read back as nil.
        QTest::addRow("nil clears objectName%s", suffix) << options
            << "w.objectName = nil return w.objectName" << "" << "3|caption|";
    }
}

void tst_MemberLookup::inheritedPropertiesWritten()
{
    QFETCH(int, options);
    QFETCH(QString, script);
    QFETCH(QString, expected);
    QFETCH(QString, host);
    LuaEngine engine;
    PanelScene scene;
    engine.globalTable().setProperty(
        QStringLiteral("w"),
        engine.newQObject(&scene.panel, LuaEngine::HostOwnership, LuaEngine::QObjectWrapOptions(options)));
    QCOMPARE(evalText(engine, script), expected);
    QCOMPARE(QStringLiteral("%1|%2|%3").arg(scene.panel.size()).arg(scene.panel.label(), scene.panel.objectName()), host);
}

// A property declared SCRIPTABLE false is no property to scripts: reads go on to what else has
// the name, writes make fields, pairs leaves it out. One without READ reads as nil, even over a
// method of its name, is written by assignment and is not listed. Every read and write is done
// twice: the second takes the way of names the engine remembers.
void tst_MemberLookup::propertiesAsDeclared_data()
{
    QTest::addColumn<int>("options");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("host");

    const int none = 0;
    const int dynamic = LuaEngine::CreateDynamicProperties;
    const int ownProperties = LuaEngine::HideInheritedProperties;
    const int ownMethods = LuaEngine::HideInheritedMethods;
    // What state() gives for a new Vault. Rows that use it claim that the script's writes never
    // reached the object.
    const QString untouched = QStringLiteral("11 c0de 12 0 m extra");
    // Lua gives no fixed order for pairs, so the keys are sorted before they are joined.
    const QString listed = QStringLiteral(
        "local seen = {} for k in pairs(v) do seen[#seen + 1] = k end table.sort(seen) return table.concat(seen, ' ')");

    QTest::newRow("unscriptable number reads nil") << none
        << "return tostring(v.secret) .. ' ' .. tostring(v.secret)" << "nil nil" << untouched;
    QTest::newRow("unscriptable, HideInheritedProperties") << ownProperties
        << "return tostring(v.secret) .. ' ' .. tostring(v.secret)" << "nil nil" << untouched;
    QTest::newRow("unscriptable text leaves its name to a method") << none
        << "return v:code() .. ' ' .. v:code()" << "method method" << untouched;
    QTest::newRow("unscriptable number leaves its name to a child") << none
        << "return v.tag.objectName .. ' ' .. v.tag.objectName" << "tag tag" << untouched;
    QTest::newRow("unscriptable number written as a field") << none
        << "v.secret = 5 v.secret = 6 return v.secret" << "6" << untouched;
    QTest::newRow("unscriptable text written as a field") << none
        << "v.code = 'x' return v.code" << "x" << untouched;
    QTest::newRow("unscriptable, CreateDynamicProperties") << dynamic
        << "v.secret = 5 v.secret = 6 v.code = 'x' return v.secret .. v.code" << "6x" << untouched;
    QTest::newRow("write-only reads nil") << none
        << "return tostring(v.pin) .. tostring(v.pin) .. ' ' .. tostring(v.motto) .. tostring(v.motto)"
        << "nilnil nilnil" << untouched;
    // Both assignments reach the setters, shown by 6 and hi in the host's text, yet the script
    // still reads nil. A field made along the way would show up as a value instead of nil.
    QTest::newRow("write-only written") << none
        << "v.pin = 5 v.pin = 6 v.motto = 'hi' return tostring(v.pin) .. tostring(v.motto)" << "nilnil"
        << "11 c0de 12 6 hi extra";
    QTest::newRow("write-only written, CreateDynamicProperties") << dynamic
        << "v.pin = 5 v.pin = 6 v.motto = 'hi' return tostring(v.pin) .. tostring(v.motto)" << "nilnil"
        << "11 c0de 12 6 hi extra";
    // HideInheritedMethods keeps QObject's methods out of the list. What remains is code, listed
    // as a method since its property is hidden, the dynamic extra, and the readable level and
    // objectName. Neither pin nor motto appears, although motto is also the name of a method.
    QTest::newRow("pairs") << ownMethods << listed << "code extra level objectName" << untouched;
    // Hiding inherited properties also removes the dynamic one, so extra goes together with
    // objectName.
    QTest::newRow("pairs, HideInheritedProperties") << (ownMethods | ownProperties) << listed << "code level"
                                                    << untouched;
}

void tst_MemberLookup::propertiesAsDeclared()
{
    QFETCH(int, options);
    QFETCH(QString, script);
    QFETCH(QString, expected);
    QFETCH(QString, host);
    LuaEngine engine;
    Vault vault;
    engine.globalTable().setProperty(
        QStringLiteral("v"), engine.newQObject(&vault, LuaEngine::HostOwnership, LuaEngine::QObjectWrapOptions(options)));
    QCOMPARE(evalText(engine, script), expected);
    QCOMPARE(vault.state(), host);
}

// The engine remembers what a class offers under a name; what it remembers for one set of
// options must not answer for another.
void tst_MemberLookup::oneClassUnderSeveralOptions()
{
    LuaEngine engine;
    PanelScene scene;
    const LuaEngine::QObjectWrapOptions options[] = { {}, LuaEngine::HideInheritedMethods, LuaEngine::HideSlots };
    // All three wrappers stand for one object and thus one class, so whatever is remembered per
    // class is shared by them. The script asks them in turn, which would expose an answer that
    // leaked from one to another.
    for (int i = 0; i < 3; ++i)
        engine.globalTable().setProperty(QStringLiteral("w%1").arg(i), engine.newQObject(&scene.panel, LuaEngine::HostOwnership, options[i]));
    const QString script = QStringLiteral(
        "local r = {} for round = 1, 2 do for _, w in ipairs({ w0, w1, w2 }) do "
        "for _, k in ipairs({ 'poke', 'deleteLater', 'twice', 'nothing' }) do "
        "r[#r + 1] = w[k] == nil and '-' or '+' end r[#r + 1] = ' ' end end "
        "return table.concat(r)");
    // Each group of four signs stands for poke, deleteLater, twice and nothing. Without options
    // the first three exist; HideInheritedMethods leaves only Panel's poke; HideSlots leaves only
    // twice. The second round repeats the first, now that the engine has seen every name.
    QCOMPARE(evalText(engine, script), QStringLiteral("+++- +--- --+- +++- +--- --+- "));
}

void tst_MemberLookup::metaObjectRebuiltInPlace()
{
    LuaEngine engine;
    Shapeshifter shifter;
    engine.globalTable().setProperty(QStringLiteral("s"), engine.newQObject(&shifter));
    const QString script = QStringLiteral("return type(s.twice) .. ' ' .. type(s.tint)");
    // Asked twice before the change, so that both the hit for twice and the miss for tint have
    // been remembered when the class changes under them.
    QCOMPARE(evalText(engine, script), QStringLiteral("userdata nil"));
    QCOMPARE(evalText(engine, script), QStringLiteral("userdata nil"));
    // The address is unchanged but the content is Panel's, so the remembered miss for tint must no
    // longer count. The step to QObject below tests the reverse: two remembered hits must turn
    // into nil.
    shifter.become(Panel::staticMetaObject);
    QCOMPARE(evalText(engine, script), QStringLiteral("userdata userdata"));
    shifter.become(QObject::staticMetaObject);
    QCOMPARE(evalText(engine, script), QStringLiteral("nil nil"));
}

// Names that scripts build are collected between reads, and new ones take their memory: each
// read still answers for its own name.
void tst_MemberLookup::namesBuiltAtRunTime()
{
    LuaEngine engine;
    PanelScene scene;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&scene.panel));
    // Remainder 0 builds "size", which must read 3; remainder 1 builds "poke", which must give a
    // method object; the rest build names such as "no2" that nothing answers. Collecting every 100
    // rounds frees old strings, so an answer tied only to a string's address would in time be
    // given for another name.
    const QString script = QStringLiteral(
        "local wrong = 0 "
        "for i = 1, 3000 do "
        "  local kind = i % 3 "
        "  local name = kind == 0 and ('si' .. 'ze') or kind == 1 and ('po' .. 'ke') or ('no' .. i) "
        "  local v = w[name] "
        "  local right = kind == 0 and v == 3 or kind == 1 and type(v) == 'userdata' or kind == 2 and v == nil "
        "  if not right then wrong = wrong + 1 end "
        "  if i % 100 == 0 then collectgarbage() end "
        "end "
        "return wrong");
    QCOMPARE(evalText(engine, script), QStringLiteral("0"));
}

void tst_MemberLookup::propertyReadFollowsHost()
{
    LuaEngine engine;
    Widget widget;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&widget));
    QCOMPARE(evalText(engine, QStringLiteral("return w.size")), QStringLiteral("3"));
    // The host changes both values between two reads of the same names. Remembering where a
    // property is found is fine, but a remembered value would still give 3 here.
    widget.setSize(8);
    widget.setLabel(QStringLiteral("changed"));
    QCOMPARE(evalText(engine, QStringLiteral("return w.size .. w.label")), QStringLiteral("8changed"));
}

void tst_MemberLookup::writes_data()
{
    QTest::addColumn<int>("options");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QByteArray>("property");
    // What property() must return on the C++ side after the script. An invalid QVariant means that
    // the object has no property of that name, declared or dynamic.
    QTest::addColumn<QVariant>("hostValue");
    QTest::addColumn<QString>("expected");

    const int dynamic = LuaEngine::CreateDynamicProperties;
    QTest::newRow("declared property") << 0 << "w.size = 9 return w.size" << QByteArray("size") << QVariant(9) << "9";
    QTest::newRow("numeric string to int property")
        << 0 << "w.size = '12' return w.size" << QByteArray("size") << QVariant(12) << "12";
    // Qt 5 rounds halves up, Qt 6 away from zero.
    const int minusTwoAndAHalf = QT_VERSION >= QT_VERSION_CHECK(6, 0, 0) ? -3 : -2;
    QTest::newRow("number rounds as QVariant converts it")
        << 0 << "w.size = -2.5 return w.size" << QByteArray("size") << QVariant(minusTwoAndAHalf)
        << QString::number(minusTwoAndAHalf);
    // 1e10 is beyond int's largest value, 2147483647, so the write is dropped whole: size keeps
    // its 3 and receives neither a clamped nor a wrapped number.
    QTest::newRow("number past int's range changes nothing")
        << 0 << "w.size = 1e10 return w.size" << QByteArray("size") << QVariant(3) << "3";
    // A declared property that cannot be written still owns its name. No field may be made for the
    // value, or the script would read back 100 while the host has 9.
    QTest::newRow("read-only property changes nothing")
        << 0 << "w.area = 100 return w.area" << QByteArray("area") << QVariant(9) << "9";
    QTest::newRow("objectName renames")
        << 0 << "w.objectName = 'renamed' return w.objectName" << QByteArray("objectName")
        << QVariant(QStringLiteral("renamed")) << "renamed";
    // Without CreateDynamicProperties the table stays on the Lua side as the very same table, and
    // the object gains no property.
    QTest::newRow("undeclared name goes to the field map")
        << 0 << "local t = {} w.stash = t return w.stash == t" << QByteArray("stash") << QVariant() << "true";
    QTest::newRow("CreateDynamicProperties, undeclared name")
        << dynamic << "w.stash = 'dyn' return w.stash" << QByteArray("stash") << QVariant(QStringLiteral("dyn")) << "dyn";
    // The test sets extra to 5 before the script runs. With this option nil removes it from the
    // object, as setting an invalid QVariant does in Qt.
    QTest::newRow("CreateDynamicProperties, nil removes")
        << dynamic << "w.extra = nil return w.extra" << QByteArray("extra") << QVariant() << "nil";
    QTest::newRow("CreateDynamicProperties, objectName renames")
        << dynamic << "w.objectName = 'renamed' return w.objectName" << QByteArray("objectName")
        << QVariant(QStringLiteral("renamed")) << "renamed";
}

void tst_MemberLookup::writes()
{
    QFETCH(int, options);
    QFETCH(QString, script);
    QFETCH(QByteArray, property);
    QFETCH(QVariant, hostValue);
    QFETCH(QString, expected);
    LuaEngine engine;
    Widget widget;
    widget.setObjectName(QStringLiteral("original"));
    widget.setProperty("extra", 5);
    engine.globalTable().setProperty(
        QStringLiteral("w"),
        engine.newQObject(&widget, LuaEngine::HostOwnership, LuaEngine::QObjectWrapOptions(options)));
    QCOMPARE(evalText(engine, script), expected);
    QCOMPARE(widget.property(property.constData()), hostValue);
}

void tst_MemberLookup::numberRanges_data()
{
    QTest::addColumn<QString>("property");
    // Lua source and not a number: the text is placed in the script, so that Lua itself works out
    // values such as 2^32 + 1 or 0/0.
    QTest::addColumn<QString>("value");
    QTest::addColumn<qint64>("expected");

    // Dial starts with mode High (2), options Bright (2), count 7, big 7 and gain 7.
    const auto row = [](const char *property, const char *value, qint64 expected) {
        QTest::addRow("%s = %s", property, value) << property << value << expected;
    };
    // The largest int must still pass. 2^32 + 1 cut to 32 bits would become 1, so a count that
    // stays at 7 shows that the range is checked before the number is converted, also when it
    // arrives as text.
    row("count", "2^31 - 1", 2147483647);
    row("count", "2^32 + 1", 7);
    row("count", "'4294967297'", 7);
    row("count", "0/0", 7);
    row("count", "-1/0", 7);
    // Even numbers just above 2^53 are exact in a double, so this one must arrive unchanged. The
    // lowest 64-bit value is exact too and passes, while 2^63 is one past the highest. That
    // highest value rounds up to 2^63 as a double, so a plain comparison with it would let 2^63
    // in.
    row("big", "2^53 + 2", 9007199254740994);
    row("big", "-2^63", std::numeric_limits<qint64>::min());
    row("big", "2^63", 7);
    // The mode takes a value's number or its name. The value 4, a fraction and NaN leave it at 2,
    // and so does 2^32 + 1, which cut to 32 bits would pass for Low.
    row("mode", "1", 1);
    row("mode", "'Low'", 1);
    row("mode", "4", 2);
    row("mode", "2^32 + 1", 2);
    row("mode", "1.5", 2);
    row("mode", "0/0", 2);
    // Options may be combined, so 3 is accepted. Cut to 32 bits, 2^32 + 1 would give 1 and 2^40
    // would give 0; both must leave the 2 in place.
    row("options", "3", 3);
    row("options", "2^32 + 1", 2);
    row("options", "2^40", 2);
    // -3e9 is below int's range and must still be stored, so gain is not squeezed through an int
    // on the way. 1e300 would fit a double but not a float, and changes nothing.
    row("gain", "-3e9", -3000000000);
    row("gain", "1e300", 7);
}

// A number that the property's type cannot hold changes nothing, with a warning.
void tst_MemberLookup::numberRanges()
{
    QFETCH(QString, property);
    QFETCH(QString, value);
    QFETCH(qint64, expected);
    LuaEngine engine;
    Dial dial;
    engine.globalTable().setProperty(QStringLiteral("d"), engine.newQObject(&dial));
    // A row whose expected value equals the starting one is taken as a refused write and must
    // produce the warning; ignoreMessage fails the test if it does not come. A new row must
    // therefore not assign the value already there: `count = 7` would wait for a warning in vain.
    const qint64 before = dial.property(property.toLatin1()).toLongLong();
    if (expected == before) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Value does not fit property '%1' ")
                                                                   .arg(property)));
    }
    QCOMPARE(evalText(engine, QStringLiteral("d.%1 = %2").arg(property, value)), QStringLiteral("<none>"));
    QCOMPARE(dial.property(property.toLatin1()).toLongLong(), expected);
}

void tst_MemberLookup::childObjects()
{
    LuaEngine engine;
    Widget parent;
    QPointer<Widget> kid = new Widget(&parent);
    kid->setObjectName(QStringLiteral("kid"));
    // The parent lives on the stack although its wrapper owns it. The global `w` keeps that
    // wrapper from being collected during the test, and the parent is destroyed before the engine,
    // so do not clear the global here.
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&parent, LuaEngine::EngineOwnership));

    QCOMPARE(evalText(engine, QStringLiteral("return rawequal(w.kid, w.kid)")), QStringLiteral("true"));
    QCOMPARE(evalText(engine, QStringLiteral("w.kid.note = 1 return w.kid.note")), QStringLiteral("1"));
    QCOMPARE(evalText(engine, QStringLiteral("w.kid.size = 21 return w.kid.size")), QStringLiteral("21"));
    // The child's wrappers own nothing, whatever the parent's wrapper owns.
    // Without fields nothing holds the child's wrapper.
    engine.evaluate(QStringLiteral("w.kid.note = nil collectgarbage() collectgarbage()"));
    // The QPointer is null if collecting the wrapper deleted the child, so this check has to come
    // before the pointer is used below.
    QVERIFY(kid);
    QCOMPARE(kid->size(), 21);
}

// A Panel "root" with children "a" (with a child "b", whose child "twin" has size 2, and a
// child "findChild"), "twin" (size 1) and one without a name.
struct FamilyScene
{
    FamilyScene()
    {
        root.setObjectName(QStringLiteral("root"));
        Widget *a = child(&root, "a");
        // The inner call runs first, so "b" exists before its "twin" is put under it. Children are
        // searched in the order they were created, so moving these lines changes the sequences the
        // rows expect. The sizes 2 and 1 tell the deep twin from the near one.
        child(child(a, "b"), "twin")->setSize(2);
        child(a, "findChild");
        child(&root, "twin")->setSize(1);
        child(&root, "");
    }
    // The parent takes ownership, so callers may drop the returned pointer.
    static Widget *child(QObject *parent, const char *name)
    {
        auto *widget = new Widget(parent);
        widget->setObjectName(QLatin1String(name));
        return widget;
    }
    Panel root;
};

void tst_MemberLookup::findChildren_data()
{
    QTest::addColumn<int>("options");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");

    const int none = 0;
    const int children = LuaEngine::HideChildObjects;
    // The placeholder takes the argument of the search. In "a,b,twin,findChild,twin," the last
    // comma is followed by the empty name of the child without one, so that child is counted too.
    const QString names = QStringLiteral(
        "local r = {} for _, c in ipairs(w:findChildren(%1)) do r[#r + 1] = c.objectName end return table.concat(r, ',')");
    const QString invalidThis = QStringLiteral("error: Invalid 'this' object.");

    // Qt's order: findChild tries the children before their descendants, findChildren goes
    // depth first.
    QTest::newRow("findChild: children first") << none << "return w:findChild('twin').size" << "1";
    QTest::newRow("findChild: descendants") << none << "return w:findChild('b').objectName" << "b";
    QTest::newRow("findChild: no match") << none << "return w:findChild('none')" << "nil";
    QTest::newRow("findChild: no name") << none << "return w:findChild().objectName" << "a";
    QTest::newRow("findChild: nil name") << none << "return w:findChild(nil).objectName" << "a";
    QTest::newRow("findChildren: no name") << none << names.arg(QString()) << "a,b,twin,findChild,twin,";
    QTest::newRow("findChildren: nil name") << none << names.arg(QStringLiteral("nil")) << "a,b,twin,findChild,twin,";
    // The result is the count followed by both sizes. Depth first reaches the twin under "b"
    // before the root's own, hence "2 2 1", while findChild above returns the near one with size
    // 1.
    QTest::newRow("findChildren: depth first")
        << none << "local t = w:findChildren('twin') return #t .. ' ' .. t[1].size .. ' ' .. t[2].size" << "2 2 1";
    // An empty name is not the same as no name: it matches only the child whose name is empty. One
    // result, its empty name and the dot give "1.".
    QTest::newRow("findChildren: empty name") << none << "local t = w:findChildren('') return #t .. t[1].objectName .. '.'"
                                              << "1.";
    QTest::newRow("findChildren: no match") << none << "local t = w:findChildren('none') return type(t) .. #t" << "table0";
    QTest::newRow("findChild: name that is no text") << none << "return w:findChild({})" << "error: Incompatible parameters.";
    QTest::newRow("findChildren: name that is no text") << none << "return w:findChildren(print)"
                                                        << "error: Incompatible parameters.";

    // Called with a dot, the function receives 'twin' as its object and must refuse it, not search
    // for nothing.
    QTest::newRow("dot form") << none << "return w.findChild('twin')" << invalidThis;
    QTest::newRow("no self") << none << "local f = w.findChildren return f()" << invalidThis;
    QTest::newRow("self that is no wrapper") << none << "return w.findChild({}, 'a')" << invalidThis;
    QTest::newRow("deleted self") << none << "return w.findChildren(gone)" << invalidThis;
    // A method object stands for the object it was read from, so a search started from `w.twice`
    // covers the same descendants as one started from `w`.
    QTest::newRow("method object as self") << none << "return w.findChild(w.twice, 'b').objectName" << "b";

    QTest::newRow("results carry the options") << int(LuaEngine::HideSlots)
        << "return type(w:findChild('b').poke) .. ' ' .. type(w:findChildren('b')[1].poke)" << "nil nil";
    QTest::newRow("results carry the options, none")
        << none << "return type(w:findChild('b').poke) .. ' ' .. type(w:findChildren('b')[1].poke)"
        << "userdata userdata";
    QTest::newRow("HideChildObjects offers neither") << children
        << "return tostring(w.findChild) .. ' ' .. tostring(w.findChildren)" << "nil nil";
    // `open` wraps the same root without options, so a script can take the function from there and
    // pass the restricted `w` to it. What counts is the wrapper given as the object, not the one
    // the function was read from. The next row shows that a method object of `w` carries the
    // restriction too.
    QTest::newRow("HideChildObjects through another wrapper") << children << "return open.findChild(w, 'a')"
                                                              << invalidThis;
    QTest::newRow("HideChildObjects through a method object") << children << "return open.findChildren(w.twice)"
                                                              << invalidThis;

    QTest::newRow("field first") << none << "w.findChildren = 'mine' return w.findChildren" << "mine";
    // The search functions come last in the lookup: here a child called findChild wins, above a
    // field does and below a method. Code that already uses these names for members keeps working.
    QTest::newRow("child first") << none << "return w.a.findChild.objectName" << "findChild";
    QTest::newRow("method first") << none << "return s:findChild('x')" << "own x";
    // Seeker declares only findChild, so the engine's findChildren is still offered beside it. It
    // finds no children and returns an empty table.
    QTest::newRow("beside a method of the other name") << none << "return #s:findChildren()" << "0";
}

void tst_MemberLookup::findChildren()
{
    QFETCH(int, options);
    QFETCH(QString, script);
    QFETCH(QString, expected);
    LuaEngine engine;
    FamilyScene scene;
    Seeker seeker;
    LuaValue globals = engine.globalTable();
    globals.setProperty(QStringLiteral("w"),
                        engine.newQObject(&scene.root, LuaEngine::HostOwnership, LuaEngine::QObjectWrapOptions(options)));
    globals.setProperty(QStringLiteral("open"), engine.newQObject(&scene.root));
    globals.setProperty(QStringLiteral("s"), engine.newQObject(&seeker));
    auto *gone = new Widget;
    globals.setProperty(QStringLiteral("gone"), engine.newQObject(gone));
    // Deleted after it was wrapped, so the script holds a wrapper whose object is gone.
    delete gone;
    QCOMPARE(evalText(engine, script), expected);
}

// Many results cost the run's budget as a converted container's elements do, and a result that
// the memory cap leaves no room for fails whole, never cut short.
// Searching hands out the objects' own wrappers: it sets no ownership of its own.
void tst_MemberLookup::findChildrenKeepOwnership()
{
    LuaEngine engine;
    QObject root;
    auto *kid = new QObject(&root);
    kid->setObjectName(QStringLiteral("k"));
    engine.setObjectOwnership(kid, LuaEngine::EngineOwnership);
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&root));
    QCOMPARE(evalText(engine, QStringLiteral("return w:findChild('k') == w:findChildren('k')[1]")), QStringLiteral("true"));
    // Had the search wrapped its results under an ownership of its own, the choice made before the
    // script ran would be overwritten here.
    QCOMPARE(engine.objectOwnership(kid), LuaEngine::EngineOwnership);
}

void tst_MemberLookup::findChildrenWithinLimits()
{
    LuaEngine engine;
    QObject root;
    for (int i = 0; i < 3000; ++i)
        new QObject(&root);
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&root));
    const QString count = QStringLiteral("return #w:findChildren()");
    // The script itself takes only a few instructions, so the 3000 results must use up the budget.
    // Failing at 10000 and passing at 100000 means that one result costs roughly between 3 and 33
    // instructions; a charge outside that range needs other limits here.
    engine.setInstructionLimit(10000);
    QVERIFY(evalText(engine, count).contains(QLatin1String("Instruction limit exceeded.")));
    engine.setInstructionLimit(100000);
    QCOMPARE(evalText(engine, count), QStringLiteral("3000"));
    engine.setInstructionLimit(0);

    QObject small;
    for (int i = 0; i < 40; ++i)
        new QObject(&small);
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&small));
    // Compiled before any cap is set, so in the loop below the memory goes to the call and its
    // search and not to parsing.
    const LuaValue function = engine.evaluate(QStringLiteral("return function() return #w:findChildren() end")).value(0);
    int failures = 0;
    int successes = 0;
    // Raises the room in 128 steps of 128 bytes, so that the cap is met at many different points
    // of the search: creating the table, the wrappers or the growing stack.
    for (int room = 0; room < 16384; room += 128) {
        // Garbage from the previous round is removed before the usage is measured, since the
        // search could otherwise reclaim it and have more room than intended. The old exception is
        // cleared so that the one read below belongs to this round.
        engine.collectGarbage();
        engine.clearExceptions();
        engine.setMemoryLimit(engine.memoryUsage() + room);
        const QList<LuaValue> results = function.call();
        // The cap is lifted before the outcome is examined, because reading the exception or the
        // result may itself need memory.
        engine.setMemoryLimit(0);
        if (results.isEmpty()) {
            ++failures;
            // Lua names a stack that cannot grow under the cap "stack overflow".
            const QString error = engine.uncaughtException().toString();
            QVERIFY2(error.contains(QLatin1String("not enough memory")) || error.contains(QLatin1String("stack overflow")),
                     qPrintable(error));
        } else {
            ++successes;
            // A call that succeeds must return all 40 objects. A shorter list would mean that
            // running out of memory had been swallowed halfway.
            QCOMPARE(results.first().toInteger(), 40);
        }
    }
    // Both outcomes must occur. If the search came to need much more or less memory, the loop
    // would see only one of them and prove nothing, and its range would have to be moved.
    QVERIFY(failures > 0);
    QVERIFY(successes > 0);
}

void tst_MemberLookup::oneWrapperPerObject_data()
{
    // A script that leaves a wrapper of the hub's item in `v`.
    QTest::addColumn<QString>("script");
    // Whether `v` must be the very wrapper that the test first made of the item, or a separate one
    // because the options differ.
    QTest::addColumn<bool>("same");
    QTest::newRow("newQObject again") << "v = again" << true;
    QTest::newRow("child by name") << "v = hub.kid" << true;
    QTest::newRow("QObject * property") << "v = hub.item" << true;
    QTest::newRow("method result") << "v = hub:itemOf()" << true;
    QTest::newRow("element of a list") << "v = hub.items[1]" << true;
    QTest::newRow("signal argument") << "hub.handed:connect(function(item) v = item end) hub:handOut()" << true;
    QTest::newRow("toLuaValue") << "v = converted" << true;
    QTest::newRow("other options") << "v = hidden" << false;
    QTest::newRow("child of a wrapper with other options") << "v = hiddenHub.kid" << false;
}

// Every way an object reaches scripts gives its one wrapper under the same options: it is equal
// to itself, keys tables and keeps its fields; other options give a wrapper of their own.
void tst_MemberLookup::oneWrapperPerObject()
{
    QFETCH(QString, script);
    QFETCH(bool, same);
    LuaEngine engine;
    Hub hub;
    const LuaValue kid = engine.newQObject(hub.item());
    LuaValue globals = engine.globalTable();
    globals.setProperty(QStringLiteral("kid"), kid);
    globals.setProperty(QStringLiteral("hub"), engine.newQObject(&hub));
    globals.setProperty(QStringLiteral("again"), engine.newQObject(hub.item()));
    globals.setProperty(QStringLiteral("converted"), engine.toLuaValue(QVariant::fromValue(hub.item())));
    globals.setProperty(QStringLiteral("hidden"),
                        engine.newQObject(hub.item(), LuaEngine::HostOwnership, LuaEngine::HideSlots));
    globals.setProperty(QStringLiteral("hiddenHub"), engine.newQObject(&hub, LuaEngine::HostOwnership, LuaEngine::HideSlots));
    // The wrapper is used as a table key and given a field, then a collection runs before the
    // row's script fetches the object again. The four texts compare by identity, by ==, as a table
    // key and by the field.
    const QString check = QStringLiteral(
        "local seen = { [kid] = true } kid.note = 'noted' collectgarbage() %1 "
        "return table.concat({ tostring(rawequal(v, kid)), tostring(v == kid), tostring(seen[v]), tostring(v.note) }, ' ')");
    // A wrapper with other options shares nothing with the first: it finds no entry under the
    // table key and does not see the note, although both stand for one object.
    QCOMPARE(evalText(engine, check.arg(script)), same ? QStringLiteral("true true true noted")
                                                       : QStringLiteral("false false nil nil"));
    // The same question asked from C++, so that equals() agrees with what Lua says.
    QCOMPARE(globals.property(QStringLiteral("v")).equals(kid), same);
}

// Once the host deletes the object, reads give nil and writes stay in that userdata.
void tst_MemberLookup::goneObject()
{
    LuaEngine engine;
    auto *widget = new Widget;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(widget));
    // While the object lives, the script stores a field and keeps a method object in the global
    // `m`, so that both can be examined after the deletion.
    QCOMPARE(evalText(engine, QStringLiteral("w.note = 'kept' m = w.poke return w.size")), QStringLiteral("3"));
    delete widget;

    QCOMPARE(evalText(engine, QStringLiteral("return w.size")), QStringLiteral("nil"));
    QCOMPARE(evalText(engine, QStringLiteral("return w.poke")), QStringLiteral("nil"));
    QCOMPARE(evalText(engine, QStringLiteral("return w.note")), QStringLiteral("kept"));
    // With the object gone no property claims the name any more, so the value becomes a field and
    // reads back as 50.
    QCOMPARE(evalText(engine, QStringLiteral("w.size = 50 return w.size")), QStringLiteral("50"));
    // A method object whose target is gone offers no connect, and reading it gives nil, not an
    // error. It still takes fields of its own, as the next check shows.
    QCOMPARE(evalText(engine, QStringLiteral("return m.connect")), QStringLiteral("nil"));
    QCOMPARE(evalText(engine, QStringLiteral("m.tag = 'mine' return m.tag")), QStringLiteral("mine"));
}

void tst_MemberLookup::methodObjectMembers_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");

    QTest::newRow("connect") << "return type(w.touched.connect)" << "function";
    QTest::newRow("disconnect") << "return type(w.touched.disconnect)" << "function";
    QTest::newRow("on a slot too") << "return type(w.setSize.connect)" << "function";
    QTest::newRow("other key") << "return w.touched.emit" << "nil";
    // The connect function is made anew at each read, so scripts cannot compare or key tables by
    // it. The method object itself is the same each time, as the next row shows.
    QTest::newRow("new closure per read") << "local m = w.touched return m.connect ~= m.connect" << "true";
    QTest::newRow("one method object per read") << "return rawequal(w.touched, w.touched)" << "true";
    QTest::newRow("field") << "local m = w.touched m.tag = 'x' return m.tag" << "x";
    QTest::newRow("field shadows connect") << "local m = w.touched m.connect = 1 return m.connect" << "1";
    QTest::newRow("field stays with the method object") << "w.touched.tag = 'x' return w.touched.tag" << "x";
    // The choice among overloads is made when a member is read, so unknown keys fail in the same
    // way. Fields are looked at first, which is why the last row may store and read a tag on an
    // ambiguous method.
    QTest::newRow("overloaded: connect") << "return w.tint.connect" << "error: Ambiguous method.";
    QTest::newRow("overloaded: any key") << "return w.tint.whatever" << "error: Ambiguous method.";
    QTest::newRow("overloaded: field first") << "local m = w.tint m.tag = 'x' return m.tag" << "x";
}

void tst_MemberLookup::methodObjectMembers()
{
    QFETCH(QString, script);
    QFETCH(QString, expected);
    LuaEngine engine;
    Panel panel;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&panel));
    QCOMPARE(evalText(engine, script), expected);
}

void tst_MemberLookup::oneMethodObjectPerMethod_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");
    QTest::newRow("overloads") << "return rawequal(w.tint, w.tint)" << "true";
    // The name and the full signature lead to the same method, so they must share one object;
    // otherwise a field set through one would be missing through the other.
    QTest::newRow("a name and its signature") << "return rawequal(w.setSize, w['setSize(int)'])" << "true";
    QTest::newRow("two methods") << "return w.setSize == w.twice" << "false";
    QTest::newRow("wrappers with other options") << "return w.twice == other.twice" << "false";
    // Both wrappers stand for the same panel. Reading them alternately makes sure that the method
    // object remembered for one is never handed out for the other.
    QTest::newRow("two wrappers in turn")
        << "local a, b = w.twice, other.twice local same = true "
           "for i = 1, 3 do same = same and rawequal(w.twice, a) and rawequal(other.twice, b) end return same"
        << "true";
    QTest::newRow("table key") << "local t = { [w.twice] = 'kept' } return t[w.twice]" << "kept";
    // The weak table does not keep its key alive and the script holds no other reference. The
    // entry survives two collections only because the wrapper itself holds on to the method
    // object.
    QTest::newRow("kept while its wrapper lives")
        << "local weak = setmetatable({}, { __mode = 'k' }) weak[w.twice] = true collectgarbage() collectgarbage() "
           "return weak[w.twice]"
        << "true";
    // Assigning nil removes the field, and the method object that shows again must be the one from
    // before, not a new copy.
    QTest::newRow("a field hides it, and uncovers it again")
        << "local f = w.twice w.twice = 'mine' local hidden = w.twice w.twice = nil "
           "return hidden .. ' ' .. tostring(rawequal(w.twice, f))"
        << "mine true";
    // The last method read is remembered by its wrapper's block, which a new wrapper may take
    // once Lua has freed it: the new wrapper's method calls its own object.
    QTest::newRow("read through a wrapper made after one is freed")
        << "local sum = 0 for i = 1, 20 do local gone = make() local m = gone.twice gone, m = nil, nil "
           "collectgarbage() collectgarbage() local fresh = make() local n = fresh.twice sum = sum + n(n, 1) end "
           "return sum"
        << "40";
}

void tst_MemberLookup::oneMethodObjectPerMethod()
{
    QFETCH(QString, script);
    QFETCH(QString, expected);
    LuaEngine engine;
    Panel panel;
    LuaValue globals = engine.globalTable();
    globals.setProperty(QStringLiteral("w"), engine.newQObject(&panel));
    globals.setProperty(QStringLiteral("other"), engine.newQObject(&panel, LuaEngine::HostOwnership, LuaEngine::HideSlots));
    // In each of 20 rounds the script makes a widget, drops it, collects, and calls `twice` with 1
    // on a new one. Each call adds 2, so the sum is 40.
    globals.setProperty(QStringLiteral("make"), engine.newFunction(makeWidget));
    QCOMPARE(evalText(engine, script), expected);
}

void tst_MemberLookup::fieldsOfOtherUserdata()
{
    LuaEngine engine;
    engine.globalTable().setProperty(QStringLiteral("fn"), engine.newFunction(nothing));
    // A function made in C++ is a userdata as well and has fields of its own: nil before the
    // write, the stored value after it.
    QCOMPARE(evalText(engine, QStringLiteral("return fn.tag")), QStringLiteral("nil"));
    QCOMPARE(evalText(engine, QStringLiteral("fn.tag = 'x' return fn.tag")), QStringLiteral("x"));
}

void tst_MemberLookup::variantsKeepLuaErrors_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("error");
    // The wording is Lua's own for a userdata without such metamethods. Giving variants an index,
    // assignment or call handler would change it, and these rows would fail.
    QTest::newRow("read") << "return v.x" << "attempt to index global 'v' (a userdata value)";
    QTest::newRow("write") << "v.x = 1" << "attempt to index global 'v' (a userdata value)";
    QTest::newRow("call") << "v()" << "attempt to call global 'v' (a userdata value)";
}

// Variants carry only a finaliser: scripts may hold and pass them but not reach into them.
void tst_MemberLookup::variantsKeepLuaErrors()
{
    QFETCH(QString, script);
    QFETCH(QString, error);
    LuaEngine engine;
    engine.globalTable().setProperty(QStringLiteral("v"), engine.newVariant(QVariant(QPoint(1, 2))));
    // The scripts have one line and evalText names the chunk "t", so the errors start with "t:1:".
    // That position shows that the error was raised in the script.
    QCOMPARE(evalText(engine, script), QStringLiteral("error: t:1: ") + error);
}

// Runs the tests under a QCoreApplication. The fixtures are plain QObjects, so no window system is
// needed.
QTEST_GUILESS_MAIN(tst_MemberLookup)
#include "tst_memberlookup.moc"
#include "moc_bridgefixtures.cpp"
