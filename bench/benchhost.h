#ifndef BENCHHOST_H
#define BENCHHOST_H

#include <QtCore/qobject.h>

// The host object that every workload talks to. Every executable publishes this very class, so
// each system that goes through the meta-object system resolves the same meta-object, and the
// direct-call floor calls the same members.
class BenchHost : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int value READ value WRITE setValue)
public:
    explicit BenchHost(QObject *parent = nullptr) : QObject(parent) {}

    int value() const { return m_value; }
    void setValue(int value) { m_value = value; }

    // Counted on the host side so a checksum proves that every call really arrived.
    qint64 calls() const { return m_calls; }
    void resetCalls() { m_calls = 0; }

public slots:
    int add(int x)
    {
        ++m_calls;
        return x + 1;
    }

signals:
    void ping(int x);

private:
    int m_value = 0;
    qint64 m_calls = 0;
};

#endif // BENCHHOST_H
