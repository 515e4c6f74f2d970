#ifndef FUZZFIXTURE_H
#define FUZZFIXTURE_H

#include <QtCore/qobject.h>
#include <QtCore/qpointer.h>
#include <QtCore/qstringlist.h>
#include <QtCore/qvariant.h>

#include <algorithm>

// The host object the fuzz targets publish: properties of several types (one that scripts do not
// see, one they may only write), overloaded slots, signals, named children.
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
    Q_PROPERTY(int secret MEMBER m_secret SCRIPTABLE false)
    Q_PROPERTY(QString sink WRITE setSink)
public:
    enum Mode { Off, On, Blinking = 0x7fffffff };
    Q_ENUM(Mode)

    explicit FuzzFixture(QObject *parent = nullptr) : QObject(parent) {}
    int readOnly() const { return 7; }
    void setSink(const QString &text) { m_name = text; }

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

    // Overloads that compete for one argument, each naming itself; those taking objects run
    // handlers first, which may delete the object, the argument or the engine.
    QString pick(int) { return QStringLiteral("int"); }
    QString pick(double) { return QStringLiteral("double"); }
    QString pick(const QString &) { return QStringLiteral("QString"); }
    QString pick(bool) { return QStringLiteral("bool"); }
    QString pick(const QVariant &) { return QStringLiteral("QVariant"); }
    QString pick(QObject *object)
    {
        const QPointer<QObject> guard(object);
        emit pinged();
        return guard ? guard->objectName() : QStringLiteral("QObject");
    }
    QString pick(FuzzFixture *other)
    {
        const QPointer<FuzzFixture> guard(other);
        emit fired(2, QStringLiteral("pick"));
        return guard ? guard->objectName() : QStringLiteral("FuzzFixture");
    }
    // And for two, one a pointer to a const class.
    QString pick(const FuzzFixture *object, int) { return object ? object->objectName() : QStringLiteral("const"); }
    QString pick(QObject *, const QString &text) { return text; }
    // moc makes a clone for each default argument.
    void land(int value = 0, const QString &text = QString()) { emit landed(value, text); }
    // Chains of `depth` nested children named `name` make trees as deep or as wide as scripts
    // want to search. The engine's limits do not bound the host's memory: an object stops
    // growing at 256 children.
    QObject *grow(int depth, const QString &name)
    {
        QObject *top = nullptr;
        QObject *parent = this;
        if (children().size() >= 256)
            return top;
        for (int level = std::min(std::max(depth, 0), 512); level > 0; --level) {
            parent = new QObject(parent);
            parent->setObjectName(name);
            if (!top)
                top = parent;
        }
        return top;
    }

signals:
    void fired(int value, const QString &text);
    void pinged();
    void landed(int value, const QString &text = QString());

private:
    int m_count = 0;
    double m_ratio = 1.0;
    QString m_name;
    bool m_enabled = false;
    QStringList m_tags;
    QObject *m_peer = nullptr;
    Mode m_mode = Off;
    int m_secret = 5;
};

// The class of the published fixture's "child": it redeclares a slot, and one clone of another.
class FuzzDerived : public FuzzFixture
{
    Q_OBJECT
public:
    explicit FuzzDerived(QObject *parent = nullptr) : FuzzFixture(parent)
    {
        // A grandchild named as its parent, beside a plain one.
        (new QObject(this))->setObjectName(QStringLiteral("child"));
        (new QObject(this))->setObjectName(QStringLiteral("leaf"));
    }

public slots:
    QString pick(int) { return QStringLiteral("derived"); }
    void land(int value) { emit fired(value, objectName()); }
};

#endif // FUZZFIXTURE_H
