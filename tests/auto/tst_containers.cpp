/*
 * Checks how Lua tables turn into C++ sequential containers when a script calls a slot, and how
 * containers returned by slots come back as tables. A slot renders the container it received as
 * text, so one string comparison covers element values, order and type. Data-driven rows hold
 * script fragments, and the test functions run them in a fresh engine against objects on the
 * stack. Some rows feed a returned table straight back into a slot, which ties both directions
 * together. The last test follows wrapper options from the object called to the objects in its
 * result.
 */
#include <luaengine.h>

#include <QtTest/QtTest>

#include <list>
#include <type_traits>
#include <vector>

#include "bridgefixtures.h"

// Slots that take the sequential containers a table passes to and tell what arrived, one
// element after another: numbers as numbers, strings in quotes, objects by objectName.
class Shelf : public QObject
{
    Q_OBJECT
public:
    explicit Shelf(const QString &name = QString(), QObject *parent = nullptr) : QObject(parent)
    {
        setObjectName(name);
    }

    // The constraint keeps this template off pointers: a Shelf * would otherwise match T exactly
    // and beat the conversion to const QObject *. Signed and unsigned values widen separately, so
    // 2^63 in a quint64 prints as 9223372036854775808 and not as a negative number.
    template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
    static QString text(T v)
    {
        if constexpr (std::is_floating_point_v<T>)
            return QString::number(double(v));
        else if constexpr (std::is_signed_v<T>)
            return QString::number(qint64(v));
        else
            return QString::number(quint64(v));
    }
    static QString text(const QString &v) { return QLatin1Char('\'') + v + QLatin1Char('\''); }
    static QString text(const QByteArray &v) { return text(QString::fromUtf8(v)); }
    // The type name shows what the element became on the way in: a Lua 1 prints as double:1, not
    // as int:1.
    static QString text(const QVariant &v) { return v.typeName() + QStringLiteral(":") + v.toString(); }
    static QString text(const QObject *v) { return v ? v->objectName() : QStringLiteral("null"); }
    // Overload resolution on the element type picks the rendering. An empty container gives [],
    // and since a space separates the items, the quotes around strings keep 'b c' apart from two
    // elements.
    template <typename Container>
    static QString listText(const Container &items)
    {
        QStringList texts;
        for (const auto &item : items)
            texts << text(item);
        return QLatin1Char('[') + texts.join(QLatin1Char(' ')) + QLatin1Char(']');
    }

    // Borrowed pointers: the shelf never deletes them, and the give slots hand out copies of the
    // lists.
    QObjectList m_objects;
    QList<Shelf *> m_shelves;

public slots:
    QString ints(const QList<int> &v) { return listText(v); }
    QString uints(const QVector<uint> &v) { return listText(v); }
    QString longs(const std::vector<qint64> &v) { return listText(v); }
    QString ulongs(const QList<quint64> &v) { return listText(v); }
    QString shorts(const QVector<qint16> &v) { return listText(v); }
    QString ushorts(const std::vector<ushort> &v) { return listText(v); }
    QString bytes(const QList<uchar> &v) { return listText(v); }
    QString doubles(const std::vector<double> &v) { return listText(v); }
    QString floats(const QVector<float> &v) { return listText(v); }
    QString strings(const std::vector<QString> &v) { return listText(v); }
    QString byteArrays(const QVector<QByteArray> &v) { return listText(v); }
    QString variants(const std::vector<QVariant> &v) { return listText(v); }
    QString objects(const QObjectList &v) { return listText(v); }
    QString objectVector(const QVector<QObject *> &v) { return listText(v); }
    QString objectStdVector(const std::vector<QObject *> &v) { return listText(v); }
    QString shelves(const QList<Shelf *> &v) { return listText(v); }
    QString shelfVector(const QVector<Shelf *> &v) { return listText(v); }
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Reports the size because a QSet iterates in no specified order, so its elements could not be
    // compared as text.
    QString intSet(const QSet<int> &v) { return QString::number(v.size()); }
    QString stringStdList(const std::list<QString> &v) { return listText(v); }
    // Inner lists keep their own brackets, so an empty one stays visible: {{1, 2}, {}, {3}} gives
    // [1 2] [] [3].
    QString nested(const QList<QList<int>> &v)
    {
        QStringList texts;
        for (const QList<int> &items : v)
            texts << listText(items);
        return texts.join(QLatin1Char(' '));
    }
#endif

    QObjectList giveObjects() const { return m_objects; }
    QList<Shelf *> giveShelves() const { return m_shelves; }
    // Deliberately out of order, so sorting or reversing on the way through would change the
    // expected [3 1 2].
    std::vector<int> giveInts() const { return { 3, 1, 2 }; }
    QVector<QString> giveStrings() const { return { QStringLiteral("a"), QStringLiteral("b") }; }

};

// Qt Test runs a _data slot first, then the slot of the same name once per row it added. The last
// test has no data slot and runs once.
class tst_Containers : public QObject
{
    Q_OBJECT
private slots:
    void tablesPassToContainers_data();
    void tablesPassToContainers();
    void resultsPassBackUnchanged_data();
    void resultsPassBackUnchanged();
    void objectsInResultsCarryTheWrapperOptions();
};

// Each row calls a slot with a table; `expected` is what the slot saw, or the error raised.
// `a` and `b` are Shelf objects, `plain` a QObject that is no Shelf, `gone` a wrapper of a
// deleted object.
void tst_Containers::tablesPassToContainers_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("expected");

    // Shared by the rows that must be refused. One unfit element fails the whole call; the slot's
    // text for a partial list is never the result.
    const QString incompatible = QStringLiteral("error: t:1: Incompatible parameters.");
    // A string that reads as a number converts, so '7' arrives as 7, while 'many' further down is
    // refused.
    QTest::newRow("QList<int>") << "ints({3, -1, '7'})" << "[3 -1 7]";
    QTest::newRow("QVector<uint>") << "uints({4294967295})" << "[4294967295]";
    QTest::newRow("std::vector<qint64>") << "longs({2^40, -2^40})" << "[1099511627776 -1099511627776]";
    // 2^63 is one more than a qint64 can hold, so a detour through a signed integer would break
    // this row. As a power of two it is exact in a double.
    QTest::newRow("QList<quint64>") << "ulongs({2^63})" << "[9223372036854775808]";
    QTest::newRow("QVector<qint16>") << "shorts({-32768, 32767})" << "[-32768 32767]";
    QTest::newRow("std::vector<ushort>") << "ushorts({65535})" << "[65535]";
    QTest::newRow("QList<uchar>") << "bytes({0, 255})" << "[0 255]";
    QTest::newRow("std::vector<double>") << "doubles({0.5, 1e300})" << "[0.5 1e+300]";
    QTest::newRow("QVector<float>") << "floats({0.25})" << "[0.25]";
    QTest::newRow("std::vector<QString>") << "strings({'a', 'b c'})" << "['a' 'b c']";
    QTest::newRow("QVector<QByteArray>") << "byteArrays({'x'})" << "['x']";
    QTest::newRow("std::vector<QVariant>") << "variants({1, 'x', true})" << "[double:1 QString:x bool:true]";
    QTest::newRow("QObjectList") << "objects({a, plain, b})" << "[a plain b]";
    QTest::newRow("QVector<QObject *>") << "objectVector({plain})" << "[plain]";
    QTest::newRow("std::vector<QObject *>") << "objectStdVector({b, a})" << "[b a]";
    QTest::newRow("QList<Shelf *>") << "shelves({a, b})" << "[a b]";
    QTest::newRow("QVector<Shelf *>") << "shelfVector({b})" << "[b]";
    QTest::newRow("empty table") << "shelves({})" << "[]";
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QTest::newRow("QSet<int>") << "intSet({1, 2, 3})" << "3";
    QTest::newRow("std::list<QString>") << "stringStdList({'p', 'q'})" << "['p' 'q']";
    QTest::newRow("QList<QList<int>>") << "nested({{1, 2}, {}, {3}})" << "[1 2] [] [3]";
    // The set would keep one element of the two, so the table is refused instead of losing an
    // entry silently.
    QTest::newRow("set given equal numbers") << "intSet({1, 1})" << incompatible;
    QTest::newRow("nested list of words") << "nested({{'many'}})" << incompatible;
#endif
    QTest::newRow("word for an int") << "ints({1, 'many'})" << incompatible;
    QTest::newRow("number past short") << "shorts({32768})" << incompatible;
    QTest::newRow("number past uchar") << "bytes({256})" << incompatible;
    // 2^31 is 2147483648, one past the largest int.
    QTest::newRow("number past int") << "ints({2^31})" << incompatible;
    // The value is far above the largest float, about 3.4e38, though the same number passes as a
    // double above.
    QTest::newRow("finite number past float") << "floats({1e300})" << incompatible;
    QTest::newRow("table for a string") << "strings({{}})" << incompatible;
    QTest::newRow("number for an object") << "objects({a, 1})" << incompatible;
    QTest::newRow("object of another class") << "shelves({a, plain})" << incompatible;
    QTest::newRow("deleted object") << "objects({gone})" << incompatible;
    // Index 2 is empty between two filled ones. The call neither stops at [a] nor passes a null
    // pointer for the gap.
    QTest::newRow("hole") << "objects({a, nil, b})" << incompatible;
    // The entry under x has no place in a sequence, so passing just [a] would drop b unnoticed.
    QTest::newRow("name key") << "shelves({a, x = b})" << incompatible;
    QTest::newRow("object for a string") << "strings({a})" << incompatible;
}

void tst_Containers::tablesPassToContainers()
{
    QFETCH(QString, call);
    QFETCH(QString, expected);

    // Locals are destroyed in reverse order, so the wrapped objects die before the engine, which
    // still holds wrappers for them at that point.
    LuaEngine engine;
    Shelf shelf;
    Shelf a(QStringLiteral("a"));
    Shelf b(QStringLiteral("b"));
    QObject plain;
    plain.setObjectName(QStringLiteral("plain"));
    LuaValue globals = engine.globalTable();
    globals.setProperty(QStringLiteral("s"), engine.newQObject(&shelf));
    globals.setProperty(QStringLiteral("a"), engine.newQObject(&a));
    globals.setProperty(QStringLiteral("b"), engine.newQObject(&b));
    globals.setProperty(QStringLiteral("plain"), engine.newQObject(&plain));
    {
        // The inner scope ends the object's life before the script runs, while the global keeps
        // its wrapper.
        QObject deleted;
        globals.setProperty(QStringLiteral("gone"), engine.newQObject(&deleted));
    }
    QCOMPARE(evalText(engine, QStringLiteral("return s:") + call), expected);
}

// A result arrives as a sequence table, which the matching parameter takes back as it came.
void tst_Containers::resultsPassBackUnchanged_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");

    QTest::newRow("QObjectList") << "local t = s:giveObjects() return #t .. ' ' .. s:objects(t)" << "2 [a b]";
    // The list holds b before a, the reverse of the other one, so t[1], Lua's first index, must
    // name b.
    QTest::newRow("QList<Shelf *>") << "local t = s:giveShelves() return t[1].objectName .. ' ' .. s:shelves(t)"
                                    << "b [b a]";
    QTest::newRow("std::vector<int>") << "local t = s:giveInts() return type(t) .. ' ' .. s:ints(t)" << "table [3 1 2]";
    // A QVector comes out and a std::vector goes in: the two sides need not use the same
    // container, as the table between them carries just the elements.
    QTest::newRow("QVector<QString>") << "return s:strings(s:giveStrings())" << "['a' 'b']";
}

void tst_Containers::resultsPassBackUnchanged()
{
    QFETCH(QString, script);
    QFETCH(QString, expected);

    LuaEngine engine;
    Shelf shelf;
    Shelf a(QStringLiteral("a"));
    Shelf b(QStringLiteral("b"));
    shelf.m_objects = { &a, &b };
    shelf.m_shelves = { &b, &a };
    engine.globalTable().setProperty(QStringLiteral("s"), engine.newQObject(&shelf));
    QCOMPARE(evalText(engine, script), expected);
}

// The objects of a result are reached through the wrapper it was called on, and carry its
// options: hidden inherited properties stay hidden in them.
void tst_Containers::objectsInResultsCarryTheWrapperOptions()
{
    LuaEngine engine;
    Shelf shelf;
    Shelf a(QStringLiteral("a"));
    shelf.m_objects = { &a };
    shelf.m_shelves = { &a };
    LuaValue globals = engine.globalTable();
    // Both globals wrap the same shelf and differ in their options, so a difference in the results
    // can come from the wrapper alone.
    globals.setProperty(QStringLiteral("open"), engine.newQObject(&shelf));
    globals.setProperty(QStringLiteral("hiding"),
                        engine.newQObject(&shelf, LuaEngine::HostOwnership, LuaEngine::HideInheritedProperties));
    QCOMPARE(evalText(engine, QStringLiteral("return open:giveObjects()[1].objectName .. ' ' .. "
                                             "open:giveShelves()[1].objectName")),
             QStringLiteral("a a"));
    // The open wrapper has already reached the same object with its name visible, and that must
    // not leak into this call. objectName is declared by QObject and so counts as inherited here.
    // It reads as nil, which Lua cannot concatenate, hence tostring.
    QCOMPARE(evalText(engine, QStringLiteral("return tostring(hiding:giveObjects()[1].objectName) .. ' ' .. "
                                             "tostring(hiding:giveShelves()[1].objectName)")),
             QStringLiteral("nil nil"));
}

// Runs the tests under a QCoreApplication, without a GUI. The moc output is included afterwards
// because the Q_OBJECT classes are defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_Containers)
#include "tst_containers.moc"
