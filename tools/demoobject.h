/*
 * Declares a QObject whose setters store values without emitting a change signal, together with a
 * timer-driven signal and a labelled child that the parent owns and deletes.
 */
#ifndef DEMOOBJECT_H
#define DEMOOBJECT_H

#include <QtCore/qobject.h>
#include <QtCore/qstring.h>
#include <QtCore/qtimer.h>

// The object that `mirtalune-run --demo` publishes as the global `demo`, so that scripts can
// try properties, overloads, children and signals without writing a host.
class DemoChild : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString label READ label WRITE setLabel)
public:
    explicit DemoChild(QObject *parent = nullptr);

    QString label() const { return m_label; }
    void setLabel(const QString &label) { m_label = label; }

private:
    QString m_label;
};

class DemoObject : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName)
    Q_PROPERTY(int count READ count WRITE setCount)
    Q_PROPERTY(double ratio READ ratio WRITE setRatio)
public:
    explicit DemoObject(QObject *parent = nullptr);

    QString name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }
    int count() const { return m_count; }
    // Writes the field that increment() raises, so after setCount(5) the next increment gives 6.
    void setCount(int count) { m_count = count; }
    double ratio() const { return m_ratio; }
    void setRatio(double ratio) { m_ratio = ratio; }

public slots:
    QString greet(const QString &whom) const;
    // greet(2) returns "hello hello".
    QString greet(int times) const;
    void increment();

signals:
    // n is 1 at the first timeout and rises by one at each later one.
    void tick(int n);

private:
    QString m_name;
    int m_count = 0;
    double m_ratio = 0.5;
    int m_ticks = 0;
    // Held by value, so it stops when the object is destroyed.
    QTimer m_timer;
};

#endif // DEMOOBJECT_H
