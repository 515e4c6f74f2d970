/*
 * Checks how Lua scripts call methods of QObjects published through LuaEngine: which object a call
 * runs on, how arguments select an overload and convert to its parameters, what comes back, and
 * how refusals and C++ exceptions reach the script. Most tests are table driven: a _data function
 * supplies Lua text and the expected text, and the test publishes fixture objects as globals of a
 * new engine and compares what evalText returns. Errors are compared as text as well, so their
 * wording is part of the contract. Where text cannot show whether a method body ran, the tests
 * look at state the C++ objects record.
 */
#include "bridgefixtures.h"

#include <luaengine.h>

#include <QtCore/qpoint.h>
#include <QtCore/qpointer.h>
#include <QtTest/QtTest>

#include <stdexcept>

// Base and Derived both declare who(int) without virtual, so Derived's meta-object chain lists two
// methods with the same signature. The redeclaration test depends on that pair.
class Base : public QObject
{
    Q_OBJECT
public:
    Q_INVOKABLE QString who(int) const { return QStringLiteral("base"); }
    // Derived does not redeclare this, so a Derived object answers "base" as well; the rows
    // b.kind(d) and c:baseKind(d) rely on it.
    Q_INVOKABLE QString kind() const { return QStringLiteral("base"); }
};

class Derived : public Base
{
    Q_OBJECT
public:
    // Same parameter list as Base::who, which it stands for when looked up by name.
    Q_INVOKABLE QString who(int) const { return QStringLiteral("derived"); }
    // Has no counterpart in Base, so d.only(b) must be refused: the method would otherwise run on
    // an object that is not a Derived.
    Q_INVOKABLE QString only() const { return QStringLiteral("derived only"); }
};

// Shares just QObject with Base, so the two holder overloads can be told apart by the class of the
// object passed.
class Other : public QObject
{
    Q_OBJECT
};

// Unknown to moc, so a pointer to it has no meta-type id (Qt registers pointers to the QObject
// classes that moc saw when a method's parameter type is asked for).
class Unregistered;

// Receiver for most scripts. The overloads in the first group return the name of the parameter
// type or count that was chosen, so the result text shows which one ran; the methods after them
// report, store or combine their input, so a wrong conversion shows in the result.
class Calculator : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariant payload MEMBER m_payload)
public:
    Q_INVOKABLE QString pick(int) { return QStringLiteral("int"); }
    Q_INVOKABLE QString pick(const QString &) { return QStringLiteral("string"); }
    Q_INVOKABLE QString real(double) { return QStringLiteral("double"); }
    Q_INVOKABLE QString real(const QString &) { return QStringLiteral("string"); }
    Q_INVOKABLE QString flag(int) { return QStringLiteral("int"); }
    Q_INVOKABLE QString flag(bool) { return QStringLiteral("bool"); }
    // These three differ in parameter count alone, which lets a test separate choosing from
    // converting: arity('seven') settles on the one-parameter form and fails afterwards.
    Q_INVOKABLE QString arity() { return QStringLiteral("none"); }
    Q_INVOKABLE QString arity(int) { return QStringLiteral("one"); }
    Q_INVOKABLE QString arity(int, int) { return QStringLiteral("two"); }
    Q_INVOKABLE QString holder(Base *) { return QStringLiteral("base"); }
    Q_INVOKABLE QString holder(Other *) { return QStringLiteral("other"); }

    Q_INVOKABLE int twice(int value) { return 2 * value; }
    Q_INVOKABLE int add(int a, int b) { return a + b; }
    // With the return value's slot this call needs ten argument pointers. The row passes 1 to 9
    // and expects 45, so a dropped parameter changes the sum.
    Q_INVOKABLE int sum9(int a, int b, int c, int d, int e, int f, int g, int h, int i)
    {
        return a + b + c + d + e + f + g + h + i;
    }
    // Separates a null pointer from an object: a wrapper whose object has been deleted arrives
    // here as null and gives "null".
    Q_INVOKABLE QString name(QObject *object)
    {
        return object ? object->objectName() : QStringLiteral("null");
    }
    // Needs a non-null object. The rows pass d, which converts, and s, which is refused before the
    // body runs.
    Q_INVOKABLE QString baseKind(Base *base) { return base->kind(); }
    Q_INVOKABLE QString point(const QPoint &p) { return QStringLiteral("%1,%2").arg(p.x()).arg(p.y()); }
    // Validity is tested first because an invalid QVariant has no type name to report; nil arrives
    // that way and gives "invalid".
    Q_INVOKABLE QString typeOf(const QVariant &value)
    {
        return value.isValid() ? QString::fromLatin1(value.typeName()) : QStringLiteral("invalid");
    }
    Q_INVOKABLE QVariant echo(const QVariant &value) { return value; }
    Q_INVOKABLE void note(const QString &text) { m_notes << text; }
    // Stores into the member behind the payload property, so a test can inspect from C++ what a
    // table became, whether it came by argument or by assignment.
    Q_INVOKABLE void keep(const QVariant &value) { m_payload = value; }
    // The QVariant parameter accepts a table, so the call gets past conversion and the exception
    // really leaves a running method.
    Q_INVOKABLE int failWithText(const QVariant &) { throw std::runtime_error("slot failed"); }
    // An int has no what(), so the caller has to supply a message of its own.
    Q_INVOKABLE int failWithNumber(const QVariant &) { throw 7; }
    // The note is evidence that the body ran; the test expects the list to stay empty.
    Q_INVOKABLE QString takeUnregistered(Unregistered *) { m_notes << QStringLiteral("taken"); return QString(); }
    // Here the unknown type is the result and there are no arguments to refuse, so the return type
    // has to be checked before the call.
    Q_INVOKABLE Unregistered *makeUnregistered() { m_notes << QStringLiteral("made"); return nullptr; }
    // Valid just for an object made with new. The Calculator in CallScene is a member, so
    // slotDeletesItsObject allocates its own.
    Q_INVOKABLE void selfDestruct() { delete this; }

    QStringList m_notes;
    QVariant m_payload;

signals:
    void fired(int value);
};

// Hands the object to deleteDoomed, whose signature has no room for it. The pointer turns null
// once the object is gone, so a second call would delete null, which does nothing.
static QPointer<QObject> doomed;

// Lets a script trigger a deletion by the host in mid-run, between two of its own statements.
static LuaValue deleteDoomed(LuaContext *, LuaEngine *)
{
    delete doomed.data();
    return LuaValue();
}

// The rows pass this as a value and do not call it; it stands for the kind of function that is
// neither a method object nor a Lua function.
static LuaValue nothing(LuaContext *, LuaEngine *)
{
    return LuaValue();
}

// QtTest runs initTestCase first and calls a _data slot before the test of the same name, so a
// pair must keep its names in step.
class tst_MethodCalls : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void thisObject_data();
    void thisObject();
    void arguments_data();
    void arguments();
    void overloads_data();
    void overloads();
    void returnValues_data();
    void returnValues();
    void redeclaredInvokableIsOneCandidate();
    void unknownTypesAreRefused();
    void callingSignalEmits();
    void throwingMethods_data();
    void throwingMethods();
    void unhandledCalls_data();
    void unhandledCalls();
    void sharedSubtablesConvertOnce_data();
    void sharedSubtablesConvertOnce();
    void variantTablesThatCannotCrossWhole_data();
    void variantTablesThatCannotCrossWhole();
    void slotDeletesItsObject();
    void hostDeletesObjectDuringScript();
    void numberRanges_data();
    void numberRanges();
    void hiddenMembersStayHidden_data();
    void hiddenMembersStayHidden();
    void convertedObjectsKeepOptions_data();
    void convertedObjectsKeepOptions();
};

// Globals: c (Calculator named "calc"), b (Base), d (Derived), o (Other), s (Stranger),
// pv (variant holding a QPoint), fn (native function).
struct CallScene
{
    // The options apply to c, b and d; o and s get the defaults. The tests declare the scene after
    // the engine, so it is destroyed first, and by then no script is running that could use the
    // wrappers.
    explicit CallScene(LuaEngine &engine, LuaEngine::QObjectWrapOptions options = {})
    {
        // The names are read back by scripts: c:name(d) must give "derived", and c.twice('calc',
        // 1) shows that an object's name does not stand in for the object.
        calculator.setObjectName(QStringLiteral("calc"));
        derived.setObjectName(QStringLiteral("derived"));
        LuaValue globals = engine.globalTable();
        globals.setProperty(QStringLiteral("c"), engine.newQObject(&calculator, LuaEngine::HostOwnership, options));
        globals.setProperty(QStringLiteral("b"), engine.newQObject(&base, LuaEngine::HostOwnership, options));
        globals.setProperty(QStringLiteral("d"), engine.newQObject(&derived, LuaEngine::HostOwnership, options));
        globals.setProperty(QStringLiteral("o"), engine.newQObject(&other));
        globals.setProperty(QStringLiteral("s"), engine.newQObject(&stranger));
        globals.setProperty(QStringLiteral("pv"), engine.newVariant(QVariant(QPoint(1, 2))));
        globals.setProperty(QStringLiteral("fn"), engine.newFunction(nothing));
    }
    Calculator calculator;
    Base base;
    Derived derived;
    Other other;
    Stranger stranger;
};

void tst_MethodCalls::initTestCase()
{
    // Gives both pointer types a meta-type id before any script runs, so the holder and baseKind
    // rows do not depend on which test runs first. Unregistered is left out on purpose.
    qRegisterMetaType<Base *>();
    qRegisterMetaType<Other *>();
}

// These are compared whole. The 'this' error of a method call has no position, while the two below
// start with the chunk name and line, "t:1:". A refused connection uses the 'this' wording with a
// position, so hiddenMembersStayHidden_data builds that text separately.
static const QString InvalidThis = QStringLiteral("error: Invalid 'this' object.");
static const QString Incompatible = QStringLiteral("error: t:1: Incompatible parameters.");
static const QString Ambiguous = QStringLiteral("error: t:1: Ambiguous method.");

void tst_MethodCalls::thisObject_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");

    QTest::newRow("colon syntax") << "return c:twice(4)" << "8";
    QTest::newRow("dot syntax, object first") << "return c.twice(c, 4)" << "8";
    // The method object remembers the object it was read from, so as first argument it resolves to
    // c, and 2 * 4 gives 8.
    QTest::newRow("method object stands for its object") << "return c.twice(c.twice, 4)" << "8";
    QTest::newRow("derived object, base method") << "return b.kind(d)" << "base";
    // With no arguments there is no object either, and that is reported before the missing int
    // parameter.
    QTest::newRow("dot syntax, no arguments") << "return c.twice()" << InvalidThis;
    // The dot passes no object, so 5 is taken as 'this' and not as the value to double.
    QTest::newRow("number") << "return c.twice(5)" << InvalidThis;
    QTest::newRow("string") << "return c.twice('calc', 1)" << InvalidThis;
    QTest::newRow("table") << "return c.twice({}, 1)" << InvalidThis;
    QTest::newRow("unrelated class") << "return c.twice(s, 4)" << InvalidThis;
    QTest::newRow("base object, derived method") << "return d.only(b)" << InvalidThis;
    // A variant and a native function are also values the engine made, so coming from the engine
    // is not enough to count as an object.
    QTest::newRow("variant") << "return c.twice(pv, 1)" << InvalidThis;
    QTest::newRow("native function") << "return c.twice(fn, 1)" << InvalidThis;
    QTest::newRow("io file") << "return c.twice(io.tmpfile(), 1)" << InvalidThis;
    // A record is known by its metatable and its size.
    QTest::newRow("io file with the object metatable")
        << "local f = io.tmpfile() debug.setmetatable(f, debug.getmetatable(c)) return c.twice(f, 1)" << InvalidThis;
}

void tst_MethodCalls::thisObject()
{
    QFETCH(QString, script);
    QFETCH(QString, expected);
    LuaEngine engine;
    CallScene scene(engine);
    QCOMPARE(evalText(engine, script), expected);
    // A refused call must not have reached the unrelated object, which the error text alone would
    // not prove.
    QCOMPARE(scene.stranger.m_calls, QStringList());
}

void tst_MethodCalls::arguments_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");

    QTest::newRow("number") << "return c:twice(21)" << "42";
    QTest::newRow("numeric string") << "return c:twice('21')" << "42";
    // Rounded as QVariant converts a double, also at and past the ends of int's range.
    // Qt 5 rounds halves up, Qt 6 away from zero.
    QTest::newRow("number rounds at .5") << "return c:add(2.5, 0) .. ' ' .. c:add(-2.5, 0)"
                                         << (QT_VERSION >= QT_VERSION_CHECK(6, 0, 0) ? "3 -3" : "3 -2");
    QTest::newRow("number rounds to nearest") << "return c:add(3.7, 0) .. ' ' .. c:add(-3.7, 0)" << "4 -4";
    // Rounding comes before the range check: 2147483647.4 becomes 2147483647 and fits, while
    // 2147483647.6 in the next row becomes 2147483648, one past the end, and is refused instead of
    // wrapped.
    QTest::newRow("number at int's ends")
        << "return c:add(2147483647.4, 0) .. ' ' .. c:add(-2147483648.4, 0)" << "2147483647 -2147483648";
    QTest::newRow("number past int's upper end") << "return c:add(2147483647.6, 0)" << Incompatible;
    QTest::newRow("number past int's lower end") << "return c:add(-2147483648.6, 0)" << Incompatible;
    // Keeping just the low 32 bits would turn this into 1, a plausible but wrong argument.
    QTest::newRow("number past int's range") << "return c:add(2^32 + 1, 0)" << Incompatible;
    QTest::newRow("NaN to int") << "return c:add(0/0, 0)" << Incompatible;
    QTest::newRow("infinity to int") << "return c:add(1/0, 0)" << Incompatible;
    // Surplus arguments are dropped when the name has a single candidate. With overloads the count
    // takes part in the choice, so arity(1, 2, 3) is an error.
    QTest::newRow("extra arguments ignored") << "return c:twice(2, 'x', {})" << "4";
    QTest::newRow("nine parameters") << "return c:sum9(1, 2, 3, 4, 5, 6, 7, 8, 9)" << "45";
    // The count leaves out 'this': the colon passes c as well, yet the message says 1 received.
    QTest::newRow("too few") << "return c:add(1)" << "error: t:1: Native function requires 2 parameters, received 1.";
    QTest::newRow("none") << "return c:add()" << "error: t:1: Native function requires 2 parameters, received 0.";
    QTest::newRow("word to int") << "return c:twice('many')" << Incompatible;
    QTest::newRow("nil to int") << "return c:twice(nil)" << Incompatible;
    QTest::newRow("table to int") << "return c:twice({})" << Incompatible;
    QTest::newRow("function to int") << "return c:twice(print)" << Incompatible;
    QTest::newRow("io file to int") << "return c:twice(io.tmpfile())" << Incompatible;

    // An object argument fits a pointer parameter when its class is the parameter's class or
    // derives from it; d passes for QObject* and Base*, s fails for Base*.
    QTest::newRow("object to QObject*") << "return c:name(d)" << "derived";
    QTest::newRow("derived object to Base*") << "return c:baseKind(d)" << "base";
    QTest::newRow("unrelated object to Base*") << "return c:baseKind(s)" << Incompatible;
    QTest::newRow("object to int") << "return c:twice(c)" << Incompatible;
    QTest::newRow("variant to its own type") << "return c:point(pv)" << "1,2";
    QTest::newRow("variant to another type") << "return c:twice(pv)" << Incompatible;
    QTest::newRow("native function to int") << "return c:twice(fn)" << Incompatible;
    QTest::newRow("method object to int") << "return c:twice(c.twice)" << Incompatible;

    // A QVariant parameter takes what the argument is, unconverted.
    QTest::newRow("QVariant: number") << "return c:typeOf(1)" << "double";
    QTest::newRow("QVariant: string") << "return c:typeOf('x')" << "QString";
    QTest::newRow("QVariant: boolean") << "return c:typeOf(true)" << "bool";
    QTest::newRow("QVariant: table") << "return c:typeOf({ a = 1 })" << "QVariantMap";
    QTest::newRow("QVariant: nil") << "return c:typeOf(nil)" << "invalid";
    // The variant holds the general QObject* type and not Calculator*, so code that unpacks it has
    // to cast to the class it wants.
    QTest::newRow("QVariant: object") << "return c:typeOf(c)" << "QObject*";
    QTest::newRow("QVariant: variant") << "return c:typeOf(pv)" << "QPoint";
    // Functions have no QVariant form here, so even this parameter type refuses them, whereas nil
    // passes as an invalid variant.
    QTest::newRow("QVariant: native function") << "return c:typeOf(fn)" << Incompatible;
    QTest::newRow("QVariant: method object") << "return c:typeOf(c.twice)" << Incompatible;
}

void tst_MethodCalls::arguments()
{
    QFETCH(QString, script);
    QFETCH(QString, expected);
    LuaEngine engine;
    CallScene scene(engine);
    QCOMPARE(evalText(engine, script), expected);
}

void tst_MethodCalls::overloads_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");

    QTest::newRow("int or QString: number") << "return c:pick(5)" << "int";
    QTest::newRow("int or QString: word") << "return c:pick('five')" << "string";
    // twice('21') shows that a numeric string can become an int, but with a QString overload
    // present the string keeps its own type.
    QTest::newRow("int or QString: numeric string") << "return c:pick('5')" << "string";
    // When no overload fits, no candidate has been singled out, so the error is the ambiguous one
    // and not the incompatible one.
    QTest::newRow("int or QString: table") << "return c:pick({})" << Ambiguous;
    QTest::newRow("int or QString: variant") << "return c:pick(pv)" << Ambiguous;
    QTest::newRow("double or QString: number") << "return c:real(1.5)" << "double";
    QTest::newRow("double or QString: word") << "return c:real('half')" << "string";
    QTest::newRow("int or bool: true") << "return c:flag(true)" << "bool";
    QTest::newRow("int or bool: number") << "return c:flag(3)" << "int";
    QTest::newRow("int or bool: nil") << "return c:flag(nil)" << Ambiguous;
    QTest::newRow("by count: 0") << "return c:arity()" << "none";
    QTest::newRow("by count: 1") << "return c:arity(7)" << "one";
    // The count alone leaves one candidate, so the later failure to convert 'seven' is reported as
    // incompatible parameters.
    QTest::newRow("by count: chosen, then converted") << "return c:arity('seven')" << Incompatible;
    QTest::newRow("by count: 2") << "return c:arity(1, 2)" << "two";
    QTest::newRow("by count: 3") << "return c:arity(1, 2, 3)" << Ambiguous;
    QTest::newRow("pointer: derived of Base") << "return c:holder(d)" << "base";
    QTest::newRow("pointer: Other") << "return c:holder(o)" << "other";
    QTest::newRow("pointer: neither") << "return c:holder(s)" << Ambiguous;
    QTest::newRow("pointer: number") << "return c:holder(1)" << Ambiguous;
    // Indexing by the full signature fixes the overload and skips the choice. The bracket form
    // passes no object, so c is given explicitly.
    QTest::newRow("pointer: signature") << "return c['holder(Other*)'](c, o)" << "other";
    // nil has no class to choose by, so the signature selects the overload; the pointer parameter
    // then takes nil as null.
    QTest::newRow("pointer: nil") << "return c['holder(Other*)'](c, nil)" << "other";
}

void tst_MethodCalls::overloads()
{
    QFETCH(QString, script);
    QFETCH(QString, expected);
    LuaEngine engine;
    CallScene scene(engine);
    QCOMPARE(evalText(engine, script), expected);
}

void tst_MethodCalls::returnValues_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");

    // select('#') counts results, which tells a call that returns nothing from one that returns
    // nil.
    QTest::newRow("void gives nothing") << "return select('#', c:note('x'))" << "0";
    QTest::newRow("value gives one") << "return select('#', c:twice(1))" << "1";
    // The arithmetic shows that the script gets a plain number and not a wrapped variant: type(r)
    // is "number" and r + 1 is 6, joined to "number6".
    QTest::newRow("QVariant result is its content") << "local r = c:echo(5) return type(r) .. r + 1" << "number6";
    QTest::newRow("QVariant result, string") << "return c:echo('x')" << "x";
    // Calling the wrapper itself raises no error and returns no values.
    QTest::newRow("calling the object itself") << "return select('#', c(1, 2))" << "0";
}

void tst_MethodCalls::returnValues()
{
    QFETCH(QString, script);
    QFETCH(QString, expected);
    LuaEngine engine;
    CallScene scene(engine);
    QCOMPARE(evalText(engine, script), expected);
}

// If both declarations of who(int) counted as candidates, d:who(1) would have two equal matches
// and be ambiguous. The one in the object's most derived class must win, and b must still reach
// its own.
void tst_MethodCalls::redeclaredInvokableIsOneCandidate()
{
    {
        LuaEngine engine;
        CallScene scene(engine);
        QCOMPARE(evalText(engine, QStringLiteral("return d:who(1)")), QStringLiteral("derived"));
        QCOMPARE(evalText(engine, QStringLiteral("return b:who(1)")), QStringLiteral("base"));
    }
    LuaEngine engine;
    // Leaving out inherited methods removes Base::who from the candidates but must not take the
    // redeclared one with it.
    CallScene scene(engine, LuaEngine::HideInheritedMethods);
    QCOMPARE(evalText(engine, QStringLiteral("return d:who(1)")), QStringLiteral("derived"));
}

// Type id 0 must never be given storage: refused, and the method is not invoked.
void tst_MethodCalls::unknownTypesAreRefused()
{
    LuaEngine engine;
    CallScene scene(engine);

    QCOMPARE(evalText(engine, QStringLiteral("return c:takeUnregistered(c)")), Incompatible);
    // nil is tried too, because a pointer parameter of a known type accepts it; the refusal has to
    // come from the type and not from the value.
    QCOMPARE(evalText(engine, QStringLiteral("return c:takeUnregistered(nil)")), Incompatible);
    QCOMPARE(evalText(engine, QStringLiteral("return c:makeUnregistered()")), Incompatible);
    // Empty notes prove that neither body ran, which matters most for makeUnregistered, where an
    // error after the call would look the same to the script.
    QCOMPARE(scene.calculator.m_notes, QStringList());
}

void tst_MethodCalls::callingSignalEmits()
{
    LuaEngine engine;
    CallScene scene(engine);
    // The spy has to exist before the script runs. The script passes the string '7' and the spy
    // must see the int 7, so signal arguments are converted like those of slots.
    QSignalSpy spy(&scene.calculator, &Calculator::fired);
    QCOMPARE(evalText(engine, QStringLiteral("return select('#', c:fired('7'))")), QStringLiteral("0"));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.first().first(), QVariant(7));
}

void tst_MethodCalls::throwingMethods_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");
    // Before, the error value was whatever lay on the stack: "this", or the table.
    const QString caught = QStringLiteral("local t = {} local ok, e = pcall(%1, c, %2) "
                                          "return tostring(ok) .. ' ' .. (rawequal(e, t) and 't' or tostring(e))");
    QTest::newRow("std::exception") << caught.arg("c.failWithText", "t") << "false slot failed";
    QTest::newRow("other exception") << caught.arg("c.failWithNumber", "t") << "false Unknown C++ exception.";
    // Without pcall the same text reaches the host, with no chunk position, as it comes from
    // what() and not from a Lua error with a location.
    QTest::newRow("uncaught") << "c:failWithText({})" << "error: slot failed";
    QTest::newRow("slot of an emitted signal") << caught.arg("c.fired", "1") << "false receiver failed";
}

void tst_MethodCalls::throwingMethods()
{
    QFETCH(QString, script);
    QFETCH(QString, expected);
    LuaEngine engine;
    CallScene scene(engine);
    // A functor connected without a context object runs directly inside the emission, so its
    // exception travels back through the signal call that the script made. The rows that do not
    // call fired leave it idle.
    connect(&scene.calculator, &Calculator::fired, [] { throw std::runtime_error("receiver failed"); });
    QCOMPARE(evalText(engine, script), expected);
    // The engine goes on working.
    QCOMPARE(evalText(engine, QStringLiteral("return c:twice(2)")), QStringLiteral("4"));
}

// A class whose qt_metacall answers no method call, as one that rewires its dispatch may.
class RefusingCalculator : public Calculator
{
public:
    // By Qt's convention a negative result means the call was handled. Returning the id unchanged
    // reports it as not taken, while other kinds of meta-call still reach Calculator. The class
    // has no Q_OBJECT, so lookup finds Calculator's methods as usual.
    int qt_metacall(QMetaObject::Call call, int id, void **arguments) override
    {
        return call == QMetaObject::InvokeMetaMethod ? id : Calculator::qt_metacall(call, id, arguments);
    }
};

void tst_MethodCalls::unhandledCalls_data()
{
    QTest::addColumn<QString>("script");
    // The two rows differ in their types: plain int for parameter and result here, QVariant for
    // both in echo. Each way of passing values has to notice the refused call.
    QTest::newRow("int slot, in place") << "return r:twice(2)";
    QTest::newRow("through variants") << "return r:echo('x')";
}

void tst_MethodCalls::unhandledCalls()
{
    QFETCH(QString, script);
    LuaEngine engine;
    RefusingCalculator refusing;
    engine.globalTable().setProperty(QStringLiteral("r"), engine.newQObject(&refusing));
    // The result storage was not filled by any method, so its content must not be returned as if
    // it were an answer.
    QCOMPARE(evalText(engine, script), QStringLiteral("error: t:1: Failed to call function."));
}

void tst_MethodCalls::sharedSubtablesConvertOnce_data()
{
    QTest::addColumn<QString>("script");
    // An empty script leaves the table in the global t for the test to convert from C++; the other
    // rows make the engine convert it during the call or the assignment.
    QTest::newRow("toVariant") << "";
    QTest::newRow("QVariant parameter") << "c:keep(t)";
    QTest::newRow("property write") << "c.payload = t";
}

// Forty levels, each holding the level below twice: converted path by path, that would be
// 2^40 maps.
void tst_MethodCalls::sharedSubtablesConvertOnce()
{
    QFETCH(QString, script);
    LuaEngine engine;
    CallScene scene(engine);
    // t starts as nil, so the innermost table gets neither a nor b and holds just n = 1. Each
    // further round puts the same table under both keys and marks its level in n.
    const QString build = QStringLiteral("t = nil for i = 1, 40 do t = {a = t, b = t, n = i} end ");
    QCOMPARE(evalText(engine, build + script), QStringLiteral("<none>"));
    QVariant converted = script.isEmpty() ? engine.globalTable().property(QStringLiteral("t")).toVariant()
                                          : scene.calculator.m_payload;
    // Follows the a branch and checks at each level that b holds an equal map: level 40 must have
    // n = 40, and after level 2 the variable holds the innermost map.
    for (int level = 40; level > 1; --level) {
        const QVariantMap map = converted.toMap();
        QCOMPARE(map.value(QStringLiteral("n")).toInt(), level);
        QCOMPARE(map.value(QStringLiteral("b")), map.value(QStringLiteral("a")));
        converted = map.value(QStringLiteral("a"));
    }
    // The innermost map must contain nothing else. The value is 1.0 because Lua numbers arrive as
    // double.
    QCOMPARE(converted.toMap(), (QVariantMap{ { "n", 1.0 } }));
}

void tst_MethodCalls::variantTablesThatCannotCrossWhole_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("warning");

    // A QVariantMap has string keys, so the number 1 and the string '1' would land on one entry
    // and one of the values would be lost.
    QTest::newRow("keys that read alike") << "{[1] = 'number', ['1'] = 'string'}"
                                          << "Cannot convert a table with two keys that read '1'";
    // The function is called on the spot to make the table a single expression, which fits both as
    // an argument and on the right of an assignment.
    QTest::newRow("itself") << "(function() local t = {} t.t = t return t end)()"
                            << "Cannot convert a table that contains itself";
    // The loop wraps the first table 999 times, giving 1000 levels against a limit of 200. The 40
    // levels of the shared-table test stay within it.
    QTest::newRow("1000 deep") << "(function() local t = {} for i = 2, 1000 do t = {t} end return t end)()"
                               << "Cannot convert a table nested deeper than 200 levels";
}

// A QVariant parameter refuses such a table and a QVariant property, declared or dynamic, keeps
// what it held.
void tst_MethodCalls::variantTablesThatCannotCrossWhole()
{
    QFETCH(QString, table);
    QFETCH(QString, warning);
    LuaEngine engine;
    CallScene scene(engine);
    QObject dynamic;
    // Setting an undeclared name creates a dynamic property, here holding 1, so the later check
    // can tell "kept" from "cleared".
    dynamic.setProperty("extra", 1);
    engine.globalTable().setProperty(QStringLiteral("dyn"), engine.newQObject(&dynamic, LuaEngine::HostOwnership,
                                                                              LuaEngine::CreateDynamicProperties));
    scene.calculator.m_payload = 1;

    // Each ignoreMessage covers one warning and fails the test if it does not arrive, so the call
    // is repeated before each of the three writes.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    QCOMPARE(evalText(engine, QStringLiteral("c:keep(%1)").arg(table)), Incompatible);
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    // Unlike the refused argument above, a refused property write raises no script error; the
    // warning is its sole sign.
    QCOMPARE(evalText(engine, QStringLiteral("c.payload = %1").arg(table)), QStringLiteral("<none>"));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    QCOMPARE(evalText(engine, QStringLiteral("dyn.extra = %1").arg(table)), QStringLiteral("<none>"));
    QCOMPARE(scene.calculator.m_payload, QVariant(1));
    QCOMPARE(dynamic.property("extra"), QVariant(1));
}

void tst_MethodCalls::slotDeletesItsObject()
{
    LuaEngine engine;
    // The QPointer shows that the deletion really happened, as the plain pointer would keep its
    // old address.
    QPointer<Calculator> calculator = new Calculator;
    engine.globalTable().setProperty(QStringLiteral("c"), engine.newQObject(calculator));
    // The global m keeps a method object beyond the life of its object. Counting the results shows
    // that the call returns normally although its receiver vanished during it.
    QCOMPARE(evalText(engine, QStringLiteral("m = c.twice return select('#', c:selfDestruct())")), QStringLiteral("0"));
    QVERIFY(calculator.isNull());
    // Reading a member through a wrapper whose object is gone gives nil and no error, for
    // properties and methods alike.
    QCOMPARE(evalText(engine, QStringLiteral("return c.objectName")), QStringLiteral("nil"));
    QCOMPARE(evalText(engine, QStringLiteral("return c.twice")), QStringLiteral("nil"));
    QCOMPARE(evalText(engine, QStringLiteral("return m(c, 1)")), QStringLiteral("error: Invalid 'this' object."));
}

void tst_MethodCalls::hostDeletesObjectDuringScript()
{
    LuaEngine engine;
    CallScene scene(engine);
    auto *victim = new Calculator;
    doomed = victim;
    // v and kill work on the same object: the script calls v while it lives and then has the host
    // delete it.
    engine.globalTable().setProperty(QStringLiteral("v"), engine.newQObject(victim));
    engine.globalTable().setProperty(QStringLiteral("kill"), engine.newFunction(deleteDoomed));

    // The assert proves the method worked before kill(), so the later failures come from the
    // deletion. Afterwards the dead wrapper is refused as 'this', by its own method object and by
    // one read from c, yet as an argument it converts to a null pointer, so name returns "null".
    const QString script = QStringLiteral(
        "local m = v.twice\n"
        "assert(m(v, 2) == 4)\n"
        "kill()\n"
        "local ok, err = pcall(m, v, 2)\n"
        "local ok2, err2 = pcall(c.twice, v, 2)\n"
        "return tostring(v.twice) .. '|' .. err .. '|' .. err2 .. '|' .. c:name(v)");
    QCOMPARE(evalText(engine, script),
             QStringLiteral("nil|Invalid 'this' object.|Invalid 'this' object.|null"));
}

void tst_MethodCalls::numberRanges_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("expected");

    // The arguments are Lua expressions kept as text, so Lua computes 2^31 and not C++. Method and
    // argument also form the row name, so a failure names the call.
    const auto row = [](const char *method, const char *argument, const QString &expected) {
        QTest::addRow("%s(%s)", method, argument) << method << argument << expected;
    };
    const QString refused = Incompatible;
    row("takeInt", "2^31 - 1", "2147483647");
    row("takeInt", "-2^31", "-2147483648");
    row("takeInt", "2^31", refused);
    row("takeInt", "2^32 + 1", refused);
    // A numeric string goes through the same range check as a number; truncation would make this
    // one 1.
    row("takeInt", "'4294967297'", refused);
    row("takeInt", "2^64", refused);
    row("takeInt", "0/0", refused);
    row("takeInt", "-1/0", refused);
    row("takeUInt", "2^32 - 1", "4294967295");
    row("takeUInt", "2^32", refused);
    row("takeUInt", "-1", refused);
    row("takeShort", "-2^15", "-32768");
    row("takeShort", "2^15", refused);
    row("takeUShort", "2^16 - 1", "65535");
    row("takeUShort", "-1", refused);
    // Whether plain char is signed depends on the platform, so the rows use 127, which fits either
    // way, and 256, which fits neither.
    row("takeChar", "127", "127");
    row("takeChar", "256", refused);
    row("takeSChar", "-128", "-128");
    row("takeSChar", "-129", refused);
    row("takeUChar", "255", "255");
    row("takeUChar", "256", refused);
    // long has 64 bits on some platforms and 32 on others. In the narrow case the limits are those
    // of int and unsigned int.
    if (sizeof(long) == 8) {
        row("takeLong", "-2^63", "-9223372036854775808");
        row("takeLong", "2^63", refused);
        // Just below 2^64 doubles are 2048 apart, so this is the largest one an unsigned 64-bit
        // integer can hold; the next, 2^64 itself, is already out of range.
        row("takeULong", "2^64 - 2048", "18446744073709549568");
        row("takeULong", "2^64", refused);
    } else {
        row("takeLong", "2^31", refused);
        row("takeULong", "2^32", refused);
    }
    // Above 2^53 a double can hold just even integers at first, so 2^53 + 2 is exact while 2^53 +
    // 1 would not be.
    row("takeLongLong", "2^53 + 2", "9007199254740994");
    row("takeLongLong", "-2^63", "-9223372036854775808");
    row("takeLongLong", "2^63", refused);
    row("takeLongLong", "1e300", refused);
    row("takeLongLong", "0/0", refused);
    row("takeULongLong", "2^63", "9223372036854775808");
    row("takeULongLong", "2^64 - 2048", "18446744073709549568");
    row("takeULongLong", "2^64", refused);
    row("takeULongLong", "-1", refused);
    row("takeULongLong", "1/0", refused);
    // List elements are checked one by one: a single number out of range refuses the whole list.
    row("takeInts", "{1, 2^31 - 1}", "1 2147483647");
    row("takeInts", "{1, 2^32 + 1}", refused);
    // A float takes infinities and NaN, not the finite numbers past its range.
    row("takeFloat", "-3.4e38", "-3.4e+38");
    row("takeFloat", "1e300", refused);
    row("takeFloat", "-1e39", refused);
    row("takeFloat", "'1e300'", refused);
    row("takeFloat", "1/0", "inf");
    row("takeFloat", "-1/0", "-inf");
    row("takeFloat", "0/0", "nan");
    row("takeFloats", "{1/0, 1.5}", "inf 1.5");
    row("takeFloats", "{1e300, 1.5}", refused);
    // There is no result to compare, so the row checks acceptance alone: 2^100 is about 1.27e30
    // and within float's range, 1e300 is not.
    row("gainSent", "2^100", "<none>");
    row("gainSent", "1e300", refused);

    // Enumerations take whole numbers of the bits their keys need, flags those their storage
    // holds, signed or unsigned.
    row("setModeTo", "2", "2");
    row("setModeTo", "'2'", "2");
    row("setModeTo", "'High'", "2");
    // High is 2 and needs two bits, so 0 to 3 are accepted even where no key has the value; 4
    // needs a third bit and is refused.
    row("setModeTo", "3", "3");
    row("setModeTo", "4", refused);
    row("setModeTo", "-1", refused);
    // Its low 32 bits are 2, a valid mode, so truncation would go unnoticed.
    row("setModeTo", "2^32 + 2", refused);
    row("setModeTo", "'4294967298'", refused);
    row("setModeTo", "1.5", refused);
    row("setModeTo", "0/0", refused);
    row("setModeTo", "1/0", refused);
    row("setOptionsTo", "'Loud|Bright'", "3");
    // As an unsigned number this sets all 32 bits, which read back as a signed int are -1.
    row("setOptionsTo", "2^32 - 1", "-1");
    row("setOptionsTo", "-2^31", "-2147483648");
    row("setOptionsTo", "-2^31 - 1", refused);
    row("setOptionsTo", "2^32 + 1", refused);
    row("setOptionsTo", "0.5", refused);

    // A number passes only the overloads whose parameter holds it.
    row("span", "5", Ambiguous);
    row("span", "2^15", "qint64 32768");
    row("span", "'40000'", "qint64 40000");
    row("span", "2^63", Ambiguous);
}

void tst_MethodCalls::numberRanges()
{
    QFETCH(QString, method);
    QFETCH(QString, argument);
    QFETCH(QString, expected);
    LuaEngine engine;
    Dial dial;
    engine.globalTable().setProperty(QStringLiteral("d"), engine.newQObject(&dial));
    // The argument is pasted into the script as source, so strings in the table carry their own
    // quotes.
    QCOMPARE(evalText(engine, QStringLiteral("return d:%1(%2)").arg(method, argument)), expected);
}

void tst_MethodCalls::hiddenMembersStayHidden_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");
    // Lists what the object behind obj and same must have recorded; an empty list means that no
    // recorded method ran on it.
    QTest::addColumn<QStringList>("calls");

    const QString connectError = QStringLiteral("error: t:1: Invalid 'this' object.");
    const QStringList none;
    QTest::newRow("deleteLater of another wrapper") << "other.deleteLater(obj)" << InvalidThis << none;
    QTest::newRow("slot of another wrapper") << "other.add(obj, 10)" << InvalidThis << none;
    QTest::newRow("signature of another wrapper") << "other['add(int)'](obj, 10)" << InvalidThis << none;
    QTest::newRow("own lookup") << "return tostring(obj.add) .. ' ' .. tostring(obj.deleteLater)" << "nil nil" << none;
    // HideSlots covers slots and leaves other invokables offered, so takeInt works on obj.
    QTest::newRow("invokable stays reachable") << "return other.takeInt(obj, 10)" << "10" << none;
    // A method object stands for its object with the options of the wrapper it was read from.
    QTest::newRow("method object as this") << "other.add(obj.takeInt, 10)" << InvalidThis << none;
    QTest::newRow("method object of an open wrapper as this") << "other.add(same.takeInt, 3)" << "<none>"
                                                              << QStringList{ "add(3)" };
    // Each call honours the options of the wrapper given as this, whichever the method object's.
    QTest::newRow("two wrappers: open this") << "other.add(same, 10)" << "<none>" << QStringList{ "add(10)" };
    QTest::newRow("two wrappers: hidden this") << "same.add(obj, 10)" << InvalidThis << none;
    // Only the offered overloads compete: the int one is a slot.
    QTest::newRow("overload, part hidden") << "return other.set(obj, 5)" << "text 5" << none;
    QTest::newRow("overload, all offered") << "return other.set(same, 5)" << "int 5" << none;
    QTest::newRow("inherited method under HideInheritedMethods") << "other.deleteLater(own)" << InvalidThis << none;
    QTest::newRow("inherited signal under HideInheritedMethods") << "other.destroyed(own)" << InvalidThis << none;
    QTest::newRow("own method under HideInheritedMethods") << "return other.takeInt(own, 4)" << "4" << none;
    QTest::newRow("signal of another wrapper emits") << "obj.ping:connect(same, same.fire) other.ping(obj)" << "<none>"
                                                     << QStringList{ "fire()" };
    // The receiver's wrapper decides here as well: reading fire from other, where it is offered,
    // must not get around the options of obj.
    QTest::newRow("direct connection to a hidden slot")
        << "obj.ping:connect(obj, other.fire)" << connectError << none;
    QTest::newRow("direct connection to hidden deleteLater")
        << "obj.ping:connect(own, other.deleteLater)" << connectError << none;
    // pcall swallows the refusal and the signal is emitted afterwards; the empty call list proves
    // that no connection was left behind.
    QTest::newRow("direct connection, refused, emits nothing")
        << "pcall(obj.ping.connect, obj.ping, obj, other.fire) obj:ping()" << "<none>" << none;
    QTest::newRow("direct connection through an open wrapper")
        << "obj.ping:connect(same, other.fire) obj:ping()" << "<none>" << QStringList{ "fire()" };
}

// obj is published with HideDeleteLater | HideSlots, same is a wrapper of that object with the
// default options, other another object with them, own a third one under HideInheritedMethods.
void tst_MethodCalls::hiddenMembersStayHidden()
{
    QFETCH(QString, script);
    QFETCH(QString, expected);
    QFETCH(QStringList, calls);
    LuaEngine engine;
    QPointer<Dial> dial = new Dial;
    QPointer<Dial> other = new Dial;
    QPointer<Dial> own = new Dial;
    LuaValue globals = engine.globalTable();
    globals.setProperty(QStringLiteral("obj"), engine.newQObject(dial, LuaEngine::HostOwnership,
                                                                 LuaEngine::HideDeleteLater | LuaEngine::HideSlots));
    globals.setProperty(QStringLiteral("same"), engine.newQObject(dial));
    globals.setProperty(QStringLiteral("other"), engine.newQObject(other));
    globals.setProperty(QStringLiteral("own"), engine.newQObject(own, LuaEngine::HostOwnership,
                                                                 LuaEngine::HideInheritedMethods));
    // Watches for two things at once: the inherited signal being called from the script, and the
    // object actually being destroyed.
    QSignalSpy destroyed(own.data(), &QObject::destroyed);
    QCOMPARE(evalText(engine, script), expected);
    // deleteLater merely posts an event. Without delivering it here, the objects would still be
    // alive at the next check even if a hidden deleteLater had been reached.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(dial && other && own);
    QCOMPARE(dial->m_calls, calls);
    QCOMPARE(destroyed.count(), 0);
    delete dial;
    delete other;
    delete own;
}

void tst_MethodCalls::convertedObjectsKeepOptions_data()
{
    QTest::addColumn<QString>("path");
    // These paths are appended to the name of a wrapper in the script, and each is a different way
    // for an object to enter Lua.
    QTest::newRow("child by name") << ".kid";
    QTest::newRow("QObject* property") << ".peer";
    QTest::newRow("method result") << ":peerOf()";
    QTest::newRow("list element") << ".peers[1]";
}

// An object reached through a wrapper carries that wrapper's options.
void tst_MethodCalls::convertedObjectsKeepOptions()
{
    QFETCH(QString, path);
    LuaEngine engine;
    Dial dial;
    // Declared after its parent, the child is destroyed first and detaches itself; in the other
    // order the parent would try to delete an object on the stack.
    Dial kid(&dial);
    kid.setObjectName(QStringLiteral("kid"));
    // The object is both the child and the peer, so the name lookup and the peer property lead to
    // the same one.
    dial.m_peer = &kid;
    LuaValue globals = engine.globalTable();
    globals.setProperty(QStringLiteral("obj"), engine.newQObject(&dial, LuaEngine::HostOwnership,
                                                                 LuaEngine::HideDeleteLater | LuaEngine::HideSlots));
    globals.setProperty(QStringLiteral("open"), engine.newQObject(&dial));
    // The first placeholder is the wrapper's name, the second the path. The closing takeInt(1)
    // shows that an invokable stays usable on the object reached.
    const QString script = QStringLiteral("local p = %1%2 return tostring(p.deleteLater == nil) .. ' ' .. "
                                          "tostring(p.add == nil) .. ' ' .. p:takeInt(1)");
    QCOMPARE(evalText(engine, script.arg("obj", path)), QStringLiteral("true true 1"));
    // The same objects reached through the open wrapper do show both members, so the hiding above
    // comes from the wrapper that was the starting point.
    QCOMPARE(evalText(engine, script.arg("open", path)), QStringLiteral("false false 1"));
}

// Supplies a QCoreApplication without a GUI, which is enough for delivering posted events. The
// classes with Q_OBJECT are defined in a .cpp file, so moc's output has to be included after them.
QTEST_GUILESS_MAIN(tst_MethodCalls)
#include "tst_methodcalls.moc"
#include "moc_bridgefixtures.cpp"
