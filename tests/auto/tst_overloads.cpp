/*
 * Checks which C++ method a Lua call reaches when several methods share a name. The overloads
 * return text that names the one that ran, often with the value it received, so the choice can be
 * read from the script's result. Data rows pair a one-line script with the text it must give. For
 * each row the test function builds a fresh engine, publishes its objects as globals, runs the
 * script through evalText and compares. A second, smaller table covers a subclass that declares a
 * method of its base again.
 */
#include <luaengine.h>

#include <QtCore/qpoint.h>
#include <QtTest/QtTest>

// Shape, Square and Tile form a chain of classes; Stamp stands apart, and Qt is never told of
// a pointer to it, so Qt 5 knows a const one only by name.
class Shape : public QObject
{
    Q_OBJECT
};

class Square : public Shape
{
    Q_OBJECT
};

// No overload takes a Tile pointer, so passing a Tile forces a choice among its bases.
class Tile : public Square
{
    Q_OBJECT
};

class Stamp : public QObject
{
    Q_OBJECT
public:
    // With no other overload to choose from, a wrong argument here gives "Incompatible
    // parameters." instead of the ambiguity error.
    Q_INVOKABLE QString compare(const Stamp *other) { return other ? other->objectName() : QStringLiteral("null"); }
};

// Turns a null pointer into the word "null", so a row can tell it from an object whose name is
// empty.
static QString nameOf(const QObject *object)
{
    return object ? object->objectName() : QStringLiteral("null");
}

// Overload sets that each name the overload they ran and what it received.
class Chooser : public QObject
{
    Q_OBJECT
public:
    enum Mode { Off, Low, High };
    // Puts the key names into the meta-object, where they can be looked up at run time. The row
    // that passes 'High' and expects 2 depends on this.
    Q_ENUM(Mode)

    Q_INVOKABLE QString f(double v) { return QStringLiteral("double ") + QString::number(v, 'g', 17); }
    Q_INVOKABLE QString f(int v) { return QStringLiteral("int ") + QString::number(v); }
    Q_INVOKABLE QString f(const QString &v) { return QStringLiteral("QString ") + v; }
    Q_INVOKABLE QString f(bool v) { return QStringLiteral("bool ") + (v ? QStringLiteral("true") : QStringLiteral("false")); }

    Q_INVOKABLE QString text(const QString &v) { return QStringLiteral("QString ") + v; }
    // Hex keeps bytes that are not valid text comparable: 'a' followed by byte 255 comes out as
    // 61ff.
    Q_INVOKABLE QString text(const QByteArray &v) { return QStringLiteral("QByteArray ") + QString::fromLatin1(v.toHex()); }

    Q_INVOKABLE QString wide(qint64 v) { return QStringLiteral("qint64 ") + QString::number(v); }
    // 17 significant digits are enough to tell any two doubles apart, so a value that lost
    // precision on the way would show. 0.25 is exact in binary and still prints as 0.25.
    Q_INVOKABLE QString wide(double v) { return QStringLiteral("double ") + QString::number(v, 'g', 17); }

    // Widening to double is exact, and nine digits expose the rounding into float: 0.1 arrives as
    // 0.100000001.
    Q_INVOKABLE QString narrow(float v) { return QStringLiteral("float ") + QString::number(double(v), 'g', 9); }
    Q_INVOKABLE QString narrow(const QString &v) { return QStringLiteral("QString ") + v; }

    Q_INVOKABLE QString pair(float, double) { return QStringLiteral("float,double"); }
    Q_INVOKABLE QString pair(double, float) { return QStringLiteral("double,float"); }

    Q_INVOKABLE QString mix(int, double) { return QStringLiteral("int,double"); }
    Q_INVOKABLE QString mix(double, int) { return QStringLiteral("double,int"); }

    Q_INVOKABLE QString holder(QObject *v) { return QStringLiteral("QObject* ") + nameOf(v); }
    Q_INVOKABLE QString holder(Shape *v) { return QStringLiteral("Shape* ") + nameOf(v); }
    // The parameter types of the holder overloads lie on one inheritance chain, so a Square fits
    // them all and only the distance between classes can decide.
    Q_INVOKABLE QString holder(Square *v) { return QStringLiteral("Square* ") + nameOf(v); }

    Q_INVOKABLE QString nullable(QObject *v) { return QStringLiteral("QObject* ") + nameOf(v); }
    Q_INVOKABLE QString nullable(int) { return QStringLiteral("int"); }
    // A void pointer has no name to read, so the text only tells set from null.
    Q_INVOKABLE QString raw(void *v) { return QStringLiteral("void* ") + (v ? QStringLiteral("set") : QStringLiteral("null")); }
    Q_INVOKABLE QString raw(int) { return QStringLiteral("int"); }
    Q_INVOKABLE QString constant(const Shape *v) { return QStringLiteral("const Shape* ") + nameOf(v); }
    Q_INVOKABLE QString constant(int) { return QStringLiteral("int"); }
    Q_INVOKABLE QString stamp(const Stamp *v) { return QStringLiteral("const Stamp* ") + nameOf(v); }
    Q_INVOKABLE QString stamp(int) { return QStringLiteral("int"); }

    Q_INVOKABLE QString loose(const QVariant &v)
    {
        // An invalid variant has no type to name, so it gets a word of its own. Otherwise the type
        // name shows what the Lua value was converted to.
        return QStringLiteral("QVariant ") + (v.isValid() ? QString::fromLatin1(v.typeName()) : QStringLiteral("invalid"));
    }
    Q_INVOKABLE QString loose(int) { return QStringLiteral("int"); }

    Q_INVOKABLE QString list(const QVariantList &v) { return QStringLiteral("QVariantList ") + QString::number(v.size()); }
    Q_INVOKABLE QString list(const QVariant &) { return QStringLiteral("QVariant"); }

    Q_INVOKABLE QString point(const QPoint &) { return QStringLiteral("QPoint"); }
    Q_INVOKABLE QString point(const QVariant &) { return QStringLiteral("QVariant"); }

    Q_INVOKABLE QString mode(Mode v) { return QStringLiteral("Mode ") + QString::number(int(v)); }
    Q_INVOKABLE QString mode(const QString &v) { return QStringLiteral("QString ") + v; }
    Q_INVOKABLE QString level(Mode v) { return QStringLiteral("Mode ") + QString::number(int(v)); }
    Q_INVOKABLE QString letter(QChar v) { return QStringLiteral("QChar ") + v; }
    Q_INVOKABLE QString letter(int v) { return QStringLiteral("int ") + QString::number(v); }
    Q_INVOKABLE QString level(double v) { return QStringLiteral("double ") + QString::number(v); }

    // Single methods: nil passes to each as a null pointer.
    Q_INVOKABLE QString object(QObject *v) { return nameOf(v); }
    Q_INVOKABLE QString constObject(const QObject *v) { return nameOf(v); }
    Q_INVOKABLE QString pointer(void *v) { return v ? QStringLiteral("set") : QStringLiteral("null"); }
};

// A slot and a plain invokable that a subclass redeclares, and an overload that only it adds.
class Panel : public QObject
{
    Q_OBJECT
public:
    Q_INVOKABLE int level(int v) { return v; }
public slots:
    QString show(int) { return QStringLiteral("panel"); }
};

class Dialog : public Panel
{
    Q_OBJECT
public:
    // Gives a different number from the base version, so the result shows which one ran: 2 becomes
    // 20 here and stays 2 in Panel.
    Q_INVOKABLE int level(int v) { return 10 * v; }
public slots:
    // Hides the base slot without overriding it, since neither is virtual. Calling through the
    // base's method therefore still runs the base version, even on a Dialog.
    QString show(int) { return QStringLiteral("dialog"); }
    QString show(const QString &) { return QStringLiteral("dialog text"); }
};

static LuaValue nothing(LuaContext *, LuaEngine *)
{
    return LuaValue();
}

// QtTest runs the private slots. A slot whose name ends in _data fills the table for the slot
// without that ending, which then runs once per row; initTestCase runs once before them all.
class tst_Overloads : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void bestMatch_data();
    void bestMatch();
    void redeclaredMethodIsOneCandidate_data();
    void redeclaredMethodIsOneCandidate();
};

// The "t:1:" part is the chunk name that evalText passes plus the line number, so the scripts must
// stay on one line. The same message is expected when no overload fits and when several fit
// equally well.
static const QString Ambiguous = QStringLiteral("error: t:1: Ambiguous method.");

void tst_Overloads::initTestCase()
{
    // Makes these pointer types known to Qt's meta-type system before any row runs, so that they
    // can be found by name.
    qRegisterMetaType<Shape *>();
    qRegisterMetaType<Square *>();
}

// The first result of `script` as text, or "error: " and the uncaught error value.
static QString evalText(LuaEngine &engine, const QString &script)
{
    // Lua shows a chunk name that starts with "=" as it stands, without that sign, which keeps the
    // error prefix short and fixed.
    const QList<LuaValue> results = engine.evaluate(script, QStringLiteral("=t"));
    if (engine.hasUncaughtException())
        return QStringLiteral("error: ") + engine.uncaughtException().toString();
    return results.isEmpty() ? QStringLiteral("<none>") : results.first().toString();
}

void tst_Overloads::bestMatch_data()
{
    // Column names and types must match the QFETCH lines in bestMatch, and each row streams its
    // values in this order. Plain string literals are stored as QString.
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");

    // f(double), f(int), f(QString), f(bool)
    QTest::newRow("fraction to double") << "return c:f(10.5)" << "double 10.5";
    QTest::newRow("whole number to int") << "return c:f(10)" << "int 10";
    // 2^31 is 2147483648, one more than the largest 32-bit int, so only the double can hold it.
    QTest::newRow("whole number past int to double") << "return c:f(2^31)" << "double 2147483648";
    // Conversion to a number would drop the zeros, so the text 007 proves that the string overload
    // ran.
    QTest::newRow("numeric string stays a string") << "return c:f('007')" << "QString 007";
    QTest::newRow("boolean to bool") << "return c:f(true)" << "bool true";
    QTest::newRow("nil fits none") << "return c:f(nil)" << Ambiguous;
    QTest::newRow("table fits none") << "return c:f({})" << Ambiguous;

    QTest::newRow("text to QString") << "return c:text('abc')" << "QString abc";
    QTest::newRow("bytes to QByteArray") << "return c:text('a\\255')" << "QByteArray 61ff";

    // 2^53 + 2 is even and therefore exact in a double as well. Both overloads hold the value, and
    // the row pins down that the integer wins.
    QTest::newRow("whole number: integer before double") << "return c:wide(2^53 + 2)" << "qint64 9007199254740994";
    QTest::newRow("fraction: double only") << "return c:wide(0.25)" << "double 0.25";
    QTest::newRow("numeric string: integer before double") << "return c:wide('12')" << "qint64 12";
    QTest::newRow("fractional string: double") << "return c:wide('1.5')" << "double 1.5";
    QTest::newRow("a float, rounding, before a string") << "return c:narrow(0.1)" << "float 0.100000001";
    // The largest float is about 3.4e38, so 1e300 cannot be rounded into one and the string
    // overload is what remains.
    QTest::newRow("number to string past a float's range") << "return c:narrow(1e300)" << "QString 1e+300";
    // The worst fit decides: rounding into a float is worse than holding the number exactly.
    QTest::newRow("worst fit first: float holds 0.5") << "return c:pair(0.5, 0.1)" << "float,double";
    // 0.5 is a power of two and exact in a float, while 0.1 is not. Here (float, double) would
    // have to round 0.1, but (double, float) holds both values exactly and wins.
    QTest::newRow("worst fit first: swapped") << "return c:pair(0.1, 0.5)" << "double,float";
    // Each candidate takes one argument as int and the other as double, so their fits are the same
    // in mirror order and neither is better.
    QTest::newRow("tie of two candidates") << "return c:mix(1, 2)" << Ambiguous;
    QTest::newRow("fraction rules out the int") << "return c:mix(1, 2.5)" << "int,double";

    // Tile derives from Square, Square from Shape.
    QTest::newRow("object to its own class") << "return c:holder(square)" << "Square* square";
    // Square is one step up from Tile, Shape two and QObject three, so the nearest one wins.
    QTest::newRow("object to its nearest base") << "return c:holder(tile)" << "Square* tile";
    QTest::newRow("object to a farther base") << "return c:holder(shape)" << "Shape* shape";
    QTest::newRow("object to QObject*") << "return c:holder(st)" << "QObject* stamp";
    QTest::newRow("nil to several pointers is a tie") << "return c:holder(nil)" << Ambiguous;
    QTest::newRow("object to a const base") << "return c:constant(tile)" << "const Shape* tile";
    QTest::newRow("object to a const class known by name") << "return c:stamp(st)" << "const Stamp* stamp";

    QTest::newRow("nil to QObject*") << "return c:nullable(nil)" << "QObject* null";
    QTest::newRow("nil to void*") << "return c:raw(nil)" << "void* null";
    QTest::newRow("nil to a const pointer") << "return c:constant(nil)" << "const Shape* null";
    QTest::newRow("nil to QVariant") << "return c:loose(nil)" << "QVariant invalid";
    QTest::newRow("missing argument is no nil") << "return c:nullable()" << Ambiguous;
    // The script still holds a wrapper for gone, but its object was deleted before the script ran.
    // It is passed as a null pointer, just like nil.
    QTest::newRow("deleted object as nil") << "return c:nullable(gone)" << "QObject* null";

    // QVariant takes what no other parameter fits, after any conversion.
    QTest::newRow("QVariant: after int") << "return c:loose(5)" << "int";
    QTest::newRow("QVariant: numeric string converts") << "return c:loose('5')" << "int";
    QTest::newRow("QVariant: fraction") << "return c:loose(5.5)" << "QVariant double";
    QTest::newRow("QVariant: word") << "return c:loose('five')" << "QVariant QString";
    QTest::newRow("QVariant: boolean") << "return c:loose(true)" << "QVariant bool";
    // The variant carries the general QObject pointer type, not the object's own class.
    QTest::newRow("QVariant: object") << "return c:loose(square)" << "QVariant QObject*";
    QTest::newRow("QVariant: function") << "return c:loose(print)" << "QVariant invalid";
    QTest::newRow("QVariant: native function") << "return c:loose(fn)" << Ambiguous;
    QTest::newRow("table to a list before QVariant") << "return c:list({1, 2})" << "QVariantList 2";
    QTest::newRow("number to QVariant, no list") << "return c:list(3)" << "QVariant";
    QTest::newRow("variant to its own type") << "return c:point(pv)" << "QPoint";
    QTest::newRow("number to QVariant, not QPoint") << "return c:point(3)" << "QVariant";
    QTest::newRow("number to an enumeration") << "return c:mode(2)" << "Mode 2";
    QTest::newRow("numeric string to QString, not the enumeration") << "return c:mode('2')" << "QString 2";
    // Bytes 195 and 169 are the UTF-8 form of U+00E9, so two bytes in Lua count as one character.
    QTest::newRow("one character to QChar") << "return c:letter('\\195\\169')" << "QChar \u00e9";
    QTest::newRow("a digit stays a character") << "return c:letter('7')" << "QChar 7";
    QTest::newRow("number to int, not QChar") << "return c:letter(7)" << "int 7";
    QTest::newRow("two characters fit no QChar") << "return c:letter('ab')" << Ambiguous;
    QTest::newRow("key name to its enumeration") << "return c:level('High')" << "Mode 2";
    QTest::newRow("key name of no key") << "return c:level('Loud')" << Ambiguous;
    QTest::newRow("fraction to double, not the enumeration") << "return c:level(2.5)" << "double 2.5";

    QTest::newRow("single: nil to QObject*") << "return c:object(nil)" << "null";
    QTest::newRow("single: nil to const QObject*") << "return c:constObject(nil)" << "null";
    QTest::newRow("single: object to const QObject*") << "return c:constObject(st)" << "stamp";
    QTest::newRow("single: nil to void*") << "return c:pointer(nil)" << "null";
    QTest::newRow("single: nil to a pointer of its own class") << "return st:compare(nil)" << "null";
    QTest::newRow("single: object to a pointer of its own class") << "return st:compare(st)" << "stamp";
    QTest::newRow("single: other object refused") << "return st:compare(square)"
                                                  << "error: t:1: Incompatible parameters.";
}

// Globals: c (Chooser), shape, square, tile, st (Stamp) named after themselves, gone (a wrapper
// whose Square is deleted), pv (a QPoint variant), fn (a native function).
void tst_Overloads::bestMatch()
{
    QFETCH(QString, script);
    QFETCH(QString, expected);
    // Declared before the objects, so it is destroyed after them; the globals handle below goes
    // before the engine it belongs to.
    LuaEngine engine;
    Chooser chooser;
    Shape shape;
    Square square;
    Tile tile;
    Stamp stamp;
    // The object names are what nameOf returns, so they must match the expected texts in the
    // table.
    shape.setObjectName(QStringLiteral("shape"));
    square.setObjectName(QStringLiteral("square"));
    tile.setObjectName(QStringLiteral("tile"));
    stamp.setObjectName(QStringLiteral("stamp"));
    LuaValue globals = engine.globalTable();
    globals.setProperty(QStringLiteral("c"), engine.newQObject(&chooser));
    globals.setProperty(QStringLiteral("shape"), engine.newQObject(&shape));
    globals.setProperty(QStringLiteral("square"), engine.newQObject(&square));
    globals.setProperty(QStringLiteral("tile"), engine.newQObject(&tile));
    globals.setProperty(QStringLiteral("st"), engine.newQObject(&stamp));
    // Host ownership leaves deleting the object to this function, which the next line does. The
    // global stays behind as a wrapper without an object.
    globals.setProperty(QStringLiteral("gone"), engine.newQObject(new Square, LuaEngine::HostOwnership));
    delete globals.property(QStringLiteral("gone")).toQObject();
    globals.setProperty(QStringLiteral("pv"), engine.newVariant(QVariant(QPoint(1, 2))));
    globals.setProperty(QStringLiteral("fn"), engine.newFunction(nothing));
    QCOMPARE(evalText(engine, script), expected);
}

void tst_Overloads::redeclaredMethodIsOneCandidate_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");

    // If the base slot counted as a second candidate, two equal show(int) fits would tie and give
    // the ambiguity error.
    QTest::newRow("redeclared slot") << "return d:show(1)" << "dialog";
    QTest::newRow("overload the subclass adds") << "return d:show('x')" << "dialog text";
    // The full signature as key picks one overload directly. Without the colon syntax, the object
    // has to be passed by hand as the first argument.
    QTest::newRow("by signature") << "return d['show(int)'](d, 1)" << "dialog";
    QTest::newRow("base object keeps its own") << "return p:show(1)" << "panel";
    QTest::newRow("base method object on a subclass object") << "return p.show(d, 1)" << "panel";
    QTest::newRow("redeclared plain invokable") << "return d:level(2)" << "20";
    // One candidate is a method object with members of its own.
    QTest::newRow("one candidate left") << "return type(d.level.connect)" << "function";
}

// Globals: p (Panel), d (Dialog).
void tst_Overloads::redeclaredMethodIsOneCandidate()
{
    QFETCH(QString, script);
    QFETCH(QString, expected);
    LuaEngine engine;
    Panel panel;
    Dialog dialog;
    engine.globalTable().setProperty(QStringLiteral("p"), engine.newQObject(&panel));
    engine.globalTable().setProperty(QStringLiteral("d"), engine.newQObject(&dialog));
    QCOMPARE(evalText(engine, script), expected);
}

// Supplies main with a QCoreApplication and no GUI. The include after it brings in the moc output,
// which classes that use Q_OBJECT inside a .cpp file need.
QTEST_GUILESS_MAIN(tst_Overloads)
#include "tst_overloads.moc"
