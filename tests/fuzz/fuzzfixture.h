#ifndef FUZZFIXTURE_H
#define FUZZFIXTURE_H

#include <QtCore/qobject.h>
#include <QtCore/qstringlist.h>
#include <QtCore/qvariant.h>

#include <algorithm>

// The host object the fuzz targets publish: properties of several types, overloaded slots,
// signals, named children.
class FuzzFixture : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int count MEMBER m_count)
    Q_PROPERTY(double ratio MEMBER m_ratio)
    Q_PROPERTY(QString name MEMBER m_name)
    Q_PROPERTY(bool enabled MEMBER m_enabled)
    Q_PROPERTY(QStringList tags MEMBER m_tags)
    Q_PROPERTY(QObject *peer MEMBER m_peer)
    Q_PROPERTY(int readOnly READ readOnly)
    Q_PROPERTY(Mode mode MEMBER m_mode)
public:
    enum Mode { Off, On, Blinking = 0x7fffffff };
    Q_ENUM(Mode)

    explicit FuzzFixture(QObject *parent = nullptr) : QObject(parent) {}
    int readOnly() const { return 7; }

public slots:
    // Scripts pass any int: the sums wrap around as unsigned arithmetic does, without the
    // undefined behaviour of signed overflow.
    int add(int value) { return m_count = int(uint(m_count) + uint(value)); }
    QString add(const QString &text) { return m_name += text; }
    double scale(double factor) { return m_ratio *= factor; }
    bool toggle(bool value) { return m_enabled = value; }
    QString describe(QObject *object) { return object ? object->objectName() : QString(); }
    QVariant echo(const QVariant &value) { return value; }
    int sum(int a, int b, int c) { return int(uint(a) + uint(b) + uint(c)); }
    void deleteMe() { delete this; }
    void fire(int value) { emit fired(value, m_name); }
    void setModeTo(Mode mode) { m_mode = mode; }
    // Containers in both directions: scripts hand over shared strings, colliding keys and deep
    // or cyclic tables, and ask for deep data back.
    int takeList(const QVariantList &list) { return list.size(); }
    QVariantMap takeMap(const QVariantMap &map) { return map; }
    QVariant nest(int depth)
    {
        QVariant value(depth);
        for (int level = std::min(std::max(depth, 0), 2000); level > 0; --level)
            value = level % 2 ? QVariant(QVariantMap{ { QStringLiteral("next"), value } }) : QVariant(QVariantList{ value });
        return value;
    }
    // Uses the object after its handlers ran, as many slots do.
    int relay(int value)
    {
        emit fired(value, m_name);
        return m_count = int(uint(m_count) + uint(value));
    }

signals:
    void fired(int value, const QString &text);
    void pinged();

private:
    int m_count = 0;
    double m_ratio = 1.0;
    QString m_name;
    bool m_enabled = false;
    QStringList m_tags;
    QObject *m_peer = nullptr;
    Mode m_mode = Off;
};

#endif // FUZZFIXTURE_H
