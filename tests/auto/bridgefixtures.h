#ifndef BRIDGEFIXTURES_H
#define BRIDGEFIXTURES_H

// Host objects shared by the object-bridge and signal tests. A test that uses the classes
// includes "moc_bridgefixtures.cpp" once, so that its target runs moc on this header.

#include <luaengine.h>

#include <QtCore/qobject.h>
#include <QtCore/qvariant.h>

// Counts its instances, so that a test sees which objects the engine deleted.
class Tracked : public QObject
{
    Q_OBJECT
public:
    explicit Tracked(QObject *parent = nullptr) : QObject(parent) { ++alive; }
    ~Tracked() override { --alive; ++destroyedCount; }

    static inline int alive = 0;
    static inline int destroyedCount = 0;
};

// Properties of every access kind, slots, an invokable and signals with and without arguments.
class Widget : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int size READ size WRITE setSize NOTIFY sizeChanged)
    Q_PROPERTY(QString label READ label WRITE setLabel)
    Q_PROPERTY(int area READ area)
public:
    explicit Widget(QObject *parent = nullptr) : QObject(parent) {}

    int size() const { return m_size; }
    QString label() const { return m_label; }
    void setLabel(const QString &label) { m_label = label; }
    int area() const { return m_size * m_size; }

    Q_INVOKABLE int twice(int value) const { return 2 * value; }

    int m_size = 3;
    QString m_label;
    QStringList m_calls;

public slots:
    void setSize(int size)
    {
        m_calls << QStringLiteral("setSize(%1)").arg(size);
        if (size != m_size) {
            m_size = size;
            emit sizeChanged(size);
        }
    }
    void rename(const QString &text, int code)
    {
        m_calls << QStringLiteral("rename(%1,%2)").arg(text).arg(code);
    }
    void poke() { m_calls << QStringLiteral("poke()"); }

signals:
    void sizeChanged(int size);
    void touched();
    void labelled(const QString &text, int code);
};

// Derives from Widget: inherits its members and adds its own.
class Gauge : public Widget
{
    Q_OBJECT
    Q_PROPERTY(int level READ level WRITE setLevel)
public:
    explicit Gauge(QObject *parent = nullptr) : Widget(parent) {}

    int level() const { return m_level; }
    void setLevel(int level) { m_level = level; }

    int m_level = 7;

public slots:
    void calibrate() { m_calls << QStringLiteral("calibrate()"); }

signals:
    void overflowed(int by);
};

// Unrelated to Widget: its method indexes mean other methods than Widget's.
class Stranger : public QObject
{
    Q_OBJECT
public:
    explicit Stranger(QObject *parent = nullptr) : QObject(parent) {}

    QStringList m_calls;

public slots:
    void wave() { m_calls << QStringLiteral("wave()"); }
    void greet(int times) { m_calls << QStringLiteral("greet(%1)").arg(times); }

signals:
    void waved(int times);
};

// An enumeration and a flags property with slots that take them, integer parameters of every
// width and float, an overload split between a slot and an invokable, and objects to hand out, for the
// tests of wrap options and of number ranges. Its calls are logged in m_calls.
class Dial : public QObject
{
    Q_OBJECT
    Q_PROPERTY(Mode mode MEMBER m_mode)
    Q_PROPERTY(Options options READ options WRITE setOptions)
    Q_PROPERTY(int count MEMBER m_count)
    Q_PROPERTY(qint64 big MEMBER m_big)
    Q_PROPERTY(float gain MEMBER m_gain)
    Q_PROPERTY(QObject *peer MEMBER m_peer)
    Q_PROPERTY(QVariantList peers READ peers)
public:
    enum Mode { Off, Low, High };
    Q_ENUM(Mode)
    enum Option { Loud = 1, Bright = 2 };
    Q_DECLARE_FLAGS(Options, Option)
    Q_FLAG(Options)

    explicit Dial(QObject *parent = nullptr) : QObject(parent) {}

    Options options() const { return m_options; }
    void setOptions(Options options) { m_options = options; }
    QVariantList peers() const { return { QVariant::fromValue(m_peer) }; }

    Q_INVOKABLE QString set(const QString &text) { return QStringLiteral("text ") + text; }
    Q_INVOKABLE QObject *peerOf() const { return m_peer; }
    Q_INVOKABLE QString takeInt(int v) { return QString::number(v); }
    Q_INVOKABLE QString takeUInt(uint v) { return QString::number(v); }
    Q_INVOKABLE QString takeShort(short v) { return QString::number(v); }
    Q_INVOKABLE QString takeUShort(ushort v) { return QString::number(v); }
    Q_INVOKABLE QString takeChar(char v) { return QString::number(int(v)); }
    Q_INVOKABLE QString takeSChar(signed char v) { return QString::number(int(v)); }
    Q_INVOKABLE QString takeUChar(uchar v) { return QString::number(int(v)); }
    Q_INVOKABLE QString takeLong(long v) { return QString::number(v); }
    Q_INVOKABLE QString takeULong(ulong v) { return QString::number(v); }
    Q_INVOKABLE QString takeLongLong(qint64 v) { return QString::number(v); }
    Q_INVOKABLE QString takeULongLong(quint64 v) { return QString::number(v); }
    Q_INVOKABLE QString takeInts(const QList<int> &v)
    {
        QStringList texts;
        for (int i : v)
            texts << QString::number(i);
        return texts.join(QLatin1Char(' '));
    }
    Q_INVOKABLE QString takeFloat(float v) { return QString::number(v); }
    Q_INVOKABLE QString takeFloats(const QList<float> &v)
    {
        QStringList texts;
        for (float f : v)
            texts << QString::number(f);
        return texts.join(QLatin1Char(' '));
    }
    Q_INVOKABLE QString span(short v) { return QStringLiteral("short ") + QString::number(v); }
    Q_INVOKABLE QString span(qint64 v) { return QStringLiteral("qint64 ") + QString::number(v); }

    Mode m_mode = High;
    Options m_options = Bright;
    int m_count = 7;
    qint64 m_big = 7;
    float m_gain = 7;
    QObject *m_peer = nullptr;
    QStringList m_calls;

public slots:
    QString set(int value) { return QStringLiteral("int ") + QString::number(value); }
    void add(int value) { m_calls << QStringLiteral("add(%1)").arg(value); }
    void fire() { m_calls << QStringLiteral("fire()"); }
    QString setModeTo(Mode mode) { return QString::number(int(mode)); }
    QString setOptionsTo(Options options) { return QString::number(int(options)); }

signals:
    void ping();
    void gainSent(float gain);
};
Q_DECLARE_OPERATORS_FOR_FLAGS(Dial::Options)

// The first result of `script` as text, or "error: " and the uncaught error value.
inline QString evalText(LuaEngine &engine, const QString &script)
{
    const QList<LuaValue> results = engine.evaluate(script, QStringLiteral("=t"));
    if (engine.hasUncaughtException())
        return QStringLiteral("error: ") + engine.uncaughtException().toString();
    if (results.isEmpty())
        return QStringLiteral("<none>");
    return results.first().isNull() ? QStringLiteral("nil") : results.first().toString();
}

#endif // BRIDGEFIXTURES_H
