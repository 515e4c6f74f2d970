/*
 * Builds the parent and its named child, starts the repeating timer, and formats the greetings.
 */
#include "demoobject.h"

DemoChild::DemoChild(QObject *parent)
    : QObject(parent), m_label(QStringLiteral("I am the child"))
{
    setObjectName(QStringLiteral("child"));
}

DemoObject::DemoObject(QObject *parent)
    : QObject(parent), m_name(QStringLiteral("demo"))
{
    new DemoChild(this);
    // Ticks arrive only while the runner spins its event loop (--run-for).
    connect(&m_timer, &QTimer::timeout, this, [this] { emit tick(++m_ticks); });
    m_timer.start(100);
}

QString DemoObject::greet(const QString &whom) const
{
    // Both markers are filled in one pass, so a "%2" inside whom stays as typed.
    return QStringLiteral("Hello, %1, from %2!").arg(whom, m_name);
}

QString DemoObject::greet(int times) const
{
    // Zero or a negative count leaves the list empty and yields an empty string.
    QStringList hellos;
    for (int i = 0; i < times; ++i)
        hellos.append(QStringLiteral("hello"));
    return hellos.join(QLatin1Char(' '));
}

void DemoObject::increment()
{
    ++m_count;
}
