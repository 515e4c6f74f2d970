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
