/*
 * Runs short scripts against one QObject, Typeface, and compares the text they return, to pin down
 * that flags and enum values reach Lua as plain numbers and may be given back as numbers or as
 * keys joined by "|". The data function pairs scripts with expected texts. The test then puts a
 * new Typeface into a new engine as the global f, runs the row's script there and compares.
 */
#include <luaengine.h>

#include <QtTest/QtTest>

#include "bridgefixtures.h"

// Enumeration and flags types declared the canonical way, and Qt's own, through every crossing:
// properties, parameters (by their short and their qualified names), results and signal
// arguments.
class Typeface : public QObject
{
    Q_OBJECT
    Q_PROPERTY(Styles styles READ styles WRITE setStyles)
    Q_PROPERTY(Weight weight MEMBER m_weight)
    Q_PROPERTY(Qt::Alignment alignment MEMBER m_alignment)
public:
    // The values are separate bits, so a number shows which keys made it: 'Bold|Underline' is 1 +
    // 4 = 5 and 'Italic|Underline' is 2 + 4 = 6.
    enum Style { Bold = 1, Italic = 2, Underline = 4 };
    Q_DECLARE_FLAGS(Styles, Style)
    Q_FLAG(Styles)
    enum Weight { Light, Regular, Heavy };
    // Puts the keys into the meta-object, where 'Light' can be looked up as 0 and 'Heavy' as 2.
    Q_ENUM(Weight)

    Styles styles() const { return m_styles; }
    void setStyles(Styles styles) { m_styles = styles; }

    Styles m_styles = Bold;
    Weight m_weight = Regular;
    // AlignRight is 2 and AlignBottom is 64, so a script that reads the default gets 66.
    Qt::Alignment m_alignment = Qt::AlignRight | Qt::AlignBottom;

public slots:
    int takeStyles(Styles styles) { return int(styles); }
    // moc records a parameter's type as it is spelled. This slot and takeStyles therefore name one
    // type in two ways, and both names have to lead to the same keys.
    int takeQualifiedStyles(Typeface::Styles styles) { return int(styles); }
    int takeWeight(Typeface::Weight weight) { return int(weight); }
    int takeModifiers(Qt::KeyboardModifiers modifiers) { return int(modifiers); }
    // Takes a single enumerator: 'AlignHCenter' passes, while the combination 'AlignLeft|AlignTop'
    // is refused here.
    int takeAlignmentFlag(Qt::AlignmentFlag flag) { return int(flag); }
    int takeAlignment(Qt::Alignment alignment) { return int(alignment); }
    Styles currentStyles() const { return m_styles; }
    Typeface::Styles qualifiedStyles() const { return m_styles; }
    Qt::Alignment currentAlignment() const { return m_alignment; }
    // 0x02000000 and 0x10000000 together make 301989888, which still fits an int.
    Qt::KeyboardModifiers modifiers() const { return Qt::ShiftModifier | Qt::MetaModifier; }

signals:
    // The scripts emit the signals themselves by calling them as methods, and read the argument
    // back in a connected function.
    void stylesSent(Styles styles);
    void alignmentSent(Qt::Alignment alignment);
};
Q_DECLARE_OPERATORS_FOR_FLAGS(Typeface::Styles)

class tst_Enumerations : public QObject
{
    Q_OBJECT
private slots:
    void enumerationsCross_data();
    void enumerationsCross();
};

// Every row runs once before the host registers the types and once after: registering a type
// changes what Qt reports of it, and must change nothing that a script sees.
void tst_Enumerations::enumerationsCross_data()
{
    QTest::addColumn<bool>("registered");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");

    // Chunk name and line are part of the text. The rows expect it for a key of Weight given to
    // Styles, for the fraction 1.5 and for a combination given to a single flag.
    const QString incompatible = QStringLiteral("error: t:1: Incompatible parameters.");
    const struct {
        const char *name;
        const char *script;
        QString expected;
    } rows[] = {
        { "flags property reads as a number", "return type(f.styles) .. ' ' .. f.styles", "number 1" },
        { "flags property takes a number", "f.styles = 6 return f.styles", "6" },
        { "flags property takes keys", "f.styles = 'Bold|Underline' return f.styles", "5" },
        { "enum property takes a key", "f.weight = 'Heavy' return f.weight", "2" },
        { "Qt's flags property reads as a number", "return type(f.alignment) .. ' ' .. f.alignment", "number 66" },
        { "Qt's flags property takes keys", "f.alignment = 'AlignLeft|AlignTop' return f.alignment", "33" },
        { "flags parameter takes a number", "return f:takeStyles(3)", "3" },
        { "flags parameter takes keys", "return f:takeStyles('Italic|Underline')", "6" },
        { "qualified flags parameter takes a number", "return f:takeQualifiedStyles(5)", "5" },
        { "qualified flags parameter takes keys", "return f:takeQualifiedStyles('Bold|Italic')", "3" },
        { "enum parameter takes a key", "return f:takeWeight('Light')", "0" },
        { "Qt's modifiers take a number", "return f:takeModifiers(0x02000000)", "33554432" },
        { "Qt's modifiers take keys", "return f:takeModifiers('ShiftModifier|ControlModifier')", "100663296" },
        { "Qt's alignment flag takes a key", "return f:takeAlignmentFlag('AlignHCenter')", "4" },
        { "Qt's alignment takes keys", "return f:takeAlignment('AlignRight|AlignVCenter')", "130" },
        { "unknown flag key", "return f:takeStyles('Bold|Heavy')", incompatible },
        { "fraction for flags", "return f:takeQualifiedStyles(1.5)", incompatible },
        { "combination for one flag", "return f:takeAlignmentFlag('AlignLeft|AlignTop')", incompatible },
        { "flags result is a number", "local v = f:currentStyles() return type(v) .. ' ' .. v", "number 1" },
        { "qualified flags result is a number", "local v = f:qualifiedStyles() return type(v) .. ' ' .. v", "number 1" },
        { "Qt's alignment result is a number", "local v = f:currentAlignment() return type(v) .. ' ' .. v", "number 66" },
        { "Qt's modifiers result is a number", "local v = f:modifiers() return type(v) .. ' ' .. v", "number 301989888" },
        { "flags signal argument is a number",
          "local v f.stylesSent:connect(function(s) v = s end) f:stylesSent(7) return type(v) .. ' ' .. v", "number 7" },
        { "Qt's alignment signal argument is a number",
          "local v f.alignmentSent:connect(function(a) v = a end) f:alignmentSent('AlignJustify') return type(v) .. ' ' .. v",
          "number 8" },
    };
    // The unregistered round must come first: a metatype registration lasts for the rest of the
    // process, so after a registered row the plain rows would no longer test unregistered types.
    for (const bool registered : { false, true }) {
        for (const auto &row : rows) {
            QTest::addRow("%s%s", row.name, registered ? ", registered" : "")
                << registered << QString::fromLatin1(row.script) << row.expected;
        }
    }
}

void tst_Enumerations::enumerationsCross()
{
    QFETCH(bool, registered);
    QFETCH(QString, script);
    QFETCH(QString, expected);

    if (registered) {
        qRegisterMetaType<Typeface::Styles>();
        qRegisterMetaType<Typeface::Weight>();
        qRegisterMetaType<Qt::Alignment>();
        qRegisterMetaType<Qt::KeyboardModifiers>();
    }
    LuaEngine engine;
    // Built anew for each row, so that a script that writes f.styles or f.weight leaves the
    // defaults for the next row untouched.
    Typeface face;
    engine.globalTable().setProperty(QStringLiteral("f"), engine.newQObject(&face));
    QCOMPARE(evalText(engine, script), expected);
}

// The Qt types used here belong to QtCore, so the test needs no GUI application.
QTEST_GUILESS_MAIN(tst_Enumerations)
#include "tst_enumerations.moc"
