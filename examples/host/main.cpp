// Publishes a host object to a script, lets the script subscribe to one of its signals, then
// emits that signal from C++ and prints what the script made of it.

#include <luaengine.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qobject.h>

#include <clocale>
#include <cstdio>

class Kettle : public QObject
{
    Q_OBJECT
    Q_PROPERTY(double temperature READ temperature)
public:
    double temperature() const { return m_temperature; }

    void heatTo(double temperature)
    {
        m_temperature = temperature;
        if (m_temperature >= 100)
            emit boiling(m_temperature);
    }

public slots:
    QString describe() const
    {
        return m_temperature < 100 ? QStringLiteral("a quiet kettle") : QStringLiteral("a boiling kettle");
    }

signals:
    void boiling(double temperature);

private:
    double m_temperature = 20;
};

static const char Script[] = R"lua(
    log = {}
    table.insert(log, "the kettle starts at " .. kettle.temperature .. " degrees")
    table.insert(log, "it says it is " .. kettle:describe())
    kettle.boiling:connect(function(temperature)
        table.insert(log, "it boiled at " .. temperature .. " degrees")
    end)
)lua";

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Lua reads and prints numbers with the C library's LC_NUMERIC, which QCoreApplication
    // has just taken from the environment.
    std::setlocale(LC_NUMERIC, "C");

    Kettle kettle;
    LuaEngine engine;
    engine.globalTable().setProperty(QStringLiteral("kettle"), engine.newQObject(&kettle));

    engine.evaluate(QString::fromUtf8(Script), QStringLiteral("kettle.lua"));
    if (engine.hasUncaughtException()) {
        std::fprintf(stderr, "script failed at line %d: %s\n", engine.uncaughtExceptionLineNumber(),
                     engine.uncaughtException().toString().toUtf8().constData());
        return 1;
    }

    // Same thread, so the connection delivers the emission at once, without an event loop.
    kettle.heatTo(100);

    const LuaValue log = engine.globalTable().property(QStringLiteral("log"));
    std::printf("The script recorded:\n");
    int entries = 0;
    for (;;) {
        const LuaValue entry = log.property(entries + 1);
        if (!entry.isString())
            break;
        std::printf("  %s\n", entry.toString().toUtf8().constData());
        ++entries;
    }
    return entries == 3 ? 0 : 1;
}

#include "main.moc"
