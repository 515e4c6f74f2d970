#include "demoobject.h"

#include <luaengine.h>

#include <QtCore/qcommandlineparser.h>
#include <QtCore/qcoreapplication.h>
#include <QtCore/qdebug.h>
#include <QtCore/qfile.h>
#include <QtCore/qtimer.h>

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>

namespace {

enum ExitStatus { Success = 0, ScriptFailed = 1, UsageError = 2 };

struct Chunk
{
    QString source;
    QString name;
};

// Lua's own print writes through C stdio; going through the same FILEs keeps the order.
void writeLine(std::FILE *stream, const QString &text)
{
    std::fputs(text.toUtf8().constData(), stream);
    std::fputc('\n', stream);
}

int usageError(const QString &message)
{
    writeLine(stderr, QStringLiteral("mirtalune-run: ") + message);
    return UsageError;
}

QString debugForm(const LuaValue &value)
{
    QString text;
    QDebug(&text) << value;
    return text;
}

bool parseLibraries(const QString &list, LuaEngine::StandardLibraries *libraries, QString *error)
{
    static const struct {
        const char *name;
        LuaEngine::StandardLibrary bit;
    } known[] = {
        { "base", LuaEngine::BaseLibrary },
        { "table", LuaEngine::TableLibrary },
        { "io", LuaEngine::IoLibrary },
        { "os", LuaEngine::OsLibrary },
        { "string", LuaEngine::StringLibrary },
        { "math", LuaEngine::MathLibrary },
        { "debug", LuaEngine::DebugLibrary },
        { "package", LuaEngine::PackageLibrary },
        { "coroutine", LuaEngine::CoroutineLibrary },
        { "bit32", LuaEngine::Bit32Library },
    };
    QStringList names;
    for (const QString &name : list.split(QLatin1Char(','))) {
        if (!name.trimmed().isEmpty())
            names.append(name.trimmed());
    }
    // The engine reads an empty set as "everything", which is not what an empty list asks for.
    if (names.isEmpty()) {
        *error = QStringLiteral("--libs needs at least one library name");
        return false;
    }
    *libraries = LuaEngine::StandardLibraries();
    for (const QString &trimmed : names) {
        bool found = false;
        for (const auto &library : known) {
            if (trimmed == QLatin1String(library.name)) {
                *libraries |= library.bit;
                found = true;
                break;
            }
        }
        if (!found) {
            *error = QStringLiteral("unknown library '%1' (known: base, table, io, os, string, math, "
                                    "debug, package, coroutine, bit32)").arg(trimmed);
            return false;
        }
    }
    return true;
}

bool readFile(const QString &path, Chunk *chunk, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read '%1': %2").arg(path, file.errorString());
        return false;
    }
    QByteArray source = file.readAll();
    // Skip a "#!" line as the lua interpreter does, keeping the line numbers.
    if (source.startsWith('#')) {
        const int end = source.indexOf('\n');
        source = end < 0 ? QByteArray() : source.mid(end);
    }
    chunk->source = QString::fromUtf8(source);
    chunk->name = path;
    return true;
}

void reportUncaughtError(const LuaEngine &engine)
{
    std::fflush(stdout);
    const LuaValue error = engine.uncaughtException();
    const QString message = error.isString() || error.isNumber() ? error.toString() : debugForm(error);
    writeLine(stderr, QStringLiteral("error: ") + message);
    if (engine.uncaughtExceptionLineNumber() > 0)
        writeLine(stderr, QStringLiteral("line %1").arg(engine.uncaughtExceptionLineNumber()));
    const QStringList backtrace = engine.uncaughtExceptionBacktrace();
    if (!backtrace.isEmpty()) {
        writeLine(stderr, QStringLiteral("backtrace:"));
        for (const QString &entry : backtrace)
            writeLine(stderr, QStringLiteral("  ") + entry);
    }
}

}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // QCoreApplication adopts the environment's locale, and Lua formats and reads numbers
    // with LC_NUMERIC: under a comma locale 0.5 would print as "0,5" and "0.5" stop parsing.
    std::setlocale(LC_NUMERIC, "C");
    QCoreApplication::setApplicationName(QStringLiteral("mirtalune-run"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MIRTALUNE_VERSION_STRING));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Evaluates Lua chunks in one Mirtalune engine and prints every value they return.\n"
        "Chunks given with -e run first, in order, then the files, in order."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption executeOption(
        { QStringLiteral("e"), QStringLiteral("execute") },
        QStringLiteral("Evaluates <chunk> (repeatable)."), QStringLiteral("chunk"));
    const QCommandLineOption libsOption(
        QStringLiteral("libs"),
        QStringLiteral("Opens only the named standard libraries: a comma-separated list of base, "
                       "table, io, os, string, math, debug, package, coroutine, bit32 "
                       "(default: all)."),
        QStringLiteral("names"));
    const QCommandLineOption demoOption(
        QStringLiteral("demo"), QStringLiteral("Publishes a demo object as the global 'demo'."));
    const QCommandLineOption runForOption(
        QStringLiteral("run-for"),
        QStringLiteral("After the chunks, runs the event loop for <ms> milliseconds, so that "
                       "timers and queued signals (such as demo.tick) are delivered."),
        QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption timeoutOption(
        QStringLiteral("timeout"),
        QStringLiteral("Interrupts the scripts after <ms> milliseconds, from a timer thread."),
        QStringLiteral("ms"));
    const QCommandLineOption instructionsOption(
        QStringLiteral("max-instructions"),
        QStringLiteral("Stops each chunk after <n> Lua VM instructions."), QStringLiteral("n"));
    const QCommandLineOption memoryOption(
        QStringLiteral("max-memory"),
        QStringLiteral("Caps the memory of the Lua state at <bytes> bytes."), QStringLiteral("bytes"));
    parser.addOptions({ executeOption, libsOption, demoOption, runForOption, timeoutOption,
                        instructionsOption, memoryOption });
    parser.addPositionalArgument(QStringLiteral("files"), QStringLiteral("Lua files to evaluate."),
                                 QStringLiteral("[FILE...]"));

    // process() would exit with status 1 on a bad command line, the status of a failed script.
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    // Answers --help, --help-all and --version.
    parser.process(app);

    LuaEngine::StandardLibraries libraries(QFlag(0x3FF));
    if (parser.isSet(libsOption)) {
        QString error;
        if (!parseLibraries(parser.value(libsOption), &libraries, &error))
            return usageError(error);
    }
    bool validDuration = false;
    const int runFor = parser.value(runForOption).toInt(&validDuration);
    if (!validDuration || runFor < 0)
        return usageError(QStringLiteral("--run-for needs a number of milliseconds"));

    qint64 limits[3] = { 0, 0, 0 };
    const QCommandLineOption *limitOptions[3] = { &timeoutOption, &instructionsOption, &memoryOption };
    for (int i = 0; i < 3; ++i) {
        if (!parser.isSet(*limitOptions[i]))
            continue;
        bool valid = false;
        limits[i] = parser.value(*limitOptions[i]).toLongLong(&valid);
        if (!valid || limits[i] <= 0)
            return usageError(QStringLiteral("--%1 needs a positive number").arg(limitOptions[i]->names().first()));
    }

    // Every file is read before anything runs, so that a typo does not leave half a job done.
    QList<Chunk> chunks;
    for (const QString &source : parser.values(executeOption))
        chunks.append({ source, QStringLiteral("=(command line)") });
    for (const QString &path : parser.positionalArguments()) {
        Chunk chunk;
        QString error;
        if (!readFile(path, &chunk, &error))
            return usageError(error);
        chunks.append(chunk);
    }
    if (chunks.isEmpty())
        return usageError(QStringLiteral("nothing to run: give a FILE or -e CHUNK (see --help)"));

    DemoObject demo;
    LuaEngine engine(libraries);
    if (parser.isSet(demoOption))
        engine.globalTable().setProperty(QStringLiteral("demo"), engine.newQObject(&demo));
    engine.setInstructionLimit(limits[1]);
    engine.setMemoryLimit(limits[2]);
    // The engine may only be interrupted from another thread while it runs; the watchdog
    // gives up as soon as the runner is done.
    std::mutex watchdogMutex;
    std::condition_variable watchdogDone;
    bool finished = false;
    std::thread watchdog;
    if (limits[0] > 0) {
        watchdog = std::thread([&] {
            std::unique_lock<std::mutex> lock(watchdogMutex);
            if (!watchdogDone.wait_for(lock, std::chrono::milliseconds(limits[0]), [&] { return finished; }))
                engine.setInterrupted(true);
        });
    }
    struct WatchdogStop
    {
        std::mutex &mutex;
        std::condition_variable &done;
        bool &finished;
        std::thread &thread;
        ~WatchdogStop()
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                finished = true;
            }
            done.notify_all();
            if (thread.joinable())
                thread.join();
        }
    } stopWatchdog { watchdogMutex, watchdogDone, finished, watchdog };

    for (const Chunk &chunk : chunks) {
        const QList<LuaValue> results = engine.evaluate(chunk.source, chunk.name);
        if (engine.hasUncaughtException()) {
            reportUncaughtError(engine);
            return ScriptFailed;
        }
        for (const LuaValue &value : results)
            writeLine(stdout, debugForm(value));
    }

    if (runFor > 0) {
        QTimer::singleShot(runFor, &app, &QCoreApplication::quit);
        app.exec();
        // A failing signal handler leaves its error in the engine's record.
        if (engine.hasUncaughtException()) {
            reportUncaughtError(engine);
            return ScriptFailed;
        }
    }
    return Success;
}
