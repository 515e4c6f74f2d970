#include "demoobject.h"

#include <luaengine.h>

#include <QtCore/qcommandlineparser.h>
#include <QtCore/qcoreapplication.h>
#include <QtCore/qdebug.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qtimer.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

enum ExitStatus { Success = 0, ScriptFailed = 1, UsageError = 2 };

// How long the runner waits, once --timeout has interrupted the engine, for the script to
// stop before it ends the process: a script blocked outside Lua never sees the interruption.
const int TimeoutGraceMilliseconds = 1000;
// The longest --timeout, as for --run-for: the watchdog's deadline must stay within its clock.
const qint64 MaxTimeoutMilliseconds = 2147483647;

struct Chunk
{
    enum Kind { Source, File, StandardInput };
    Kind kind;
    QString text; // the source of -e, or the file name
};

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

// A file that cannot be read is a usage error, found before anything runs. It is not opened
// here: a named pipe gives its data to whoever opens it first, and that must be the engine.
bool checkReadable(const QString &path, QString *error)
{
    QString reason;
    if (::access(QFile::encodeName(path).constData(), R_OK) != 0)
        reason = QString::fromLocal8Bit(std::strerror(errno));
    else if (QFileInfo(path).isDir())
        reason = QStringLiteral("Is a directory");
    else
        return true;
    *error = QStringLiteral("cannot read '%1': %2").arg(path, reason);
    return false;
}

// Standard input is held whole, as evaluateSource() takes it, and Qt 5's QByteArray holds less
// than 2 GB.
const qint64 MaxStandardInput = qint64(2047) << 20;

// Reads standard input to its end. False, with `error`, when it fails to read or is longer
// than MaxStandardInput: a chunk that is not all of it must not run.
bool readStandardInput(QByteArray *bytes, QString *error)
{
    char buffer[4096];
    size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        if (bytes->size() > MaxStandardInput - qint64(count)) {
            *error = QStringLiteral("cannot read standard input: longer than %1 bytes").arg(MaxStandardInput);
            return false;
        }
        bytes->append(buffer, int(count));
    }
    if (std::ferror(stdin)) {
        *error = QStringLiteral("cannot read standard input: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

// A backtrace entry of the engine ("name at source:line.") as Lua's own tracebacks read:
// "source:line: in function 'name'", sources without the '@' of files and the '=' of literal
// names, native levels as "[C]".
QString luaStyleEntry(const QString &entry)
{
    const int at = entry.indexOf(QLatin1String(" at "));
    if (at < 0 || !entry.endsWith(QLatin1Char('.')))
        return entry;
    const QString name = entry.left(at);
    QString source = entry.mid(at + 4, entry.size() - at - 5);
    if (source == QLatin1String("<native>"))
        source = QStringLiteral("[C]");
    else if (source.startsWith(QLatin1Char('@')) || source.startsWith(QLatin1Char('=')))
        source.remove(0, 1);
    const QString what = name == QLatin1String("<unnamed>") ? QStringLiteral("?")
                                                            : QStringLiteral("function '%1'").arg(name);
    return source + QLatin1String(": in ") + what;
}

void reportUncaughtError(LuaEngine &engine)
{
    std::fflush(stdout);
    const LuaValue error = engine.uncaughtException();
    // Through tostring as Lua's interpreter reports errors, and a table's fields besides.
    const QString message = error.isString() || error.isNumber() ? error.toString() : engine.describe(error);
    writeLine(stderr, QStringLiteral("error: ") + message);
    if (engine.uncaughtExceptionLineNumber() > 0)
        writeLine(stderr, QStringLiteral("line %1").arg(engine.uncaughtExceptionLineNumber()));
    const QStringList backtrace = engine.uncaughtExceptionBacktrace();
    if (!backtrace.isEmpty()) {
        writeLine(stderr, QStringLiteral("backtrace:"));
        for (const QString &entry : backtrace)
            writeLine(stderr, QStringLiteral("  ") + luaStyleEntry(entry));
    }
}

// Whether `source` compiles, asked of `load` in an engine that runs no script of the session:
// the session's failures say nothing of whether the chunk ran (running out of memory leaves
// neither a line nor a backtrace, as a chunk that failed to load does). On failure `error` is
// Lua's message.
bool compiles(const LuaValue &load, const QByteArray &source, QString *error)
{
    const QList<LuaValue> results = load.call({ LuaValue(source), LuaValue("=stdin"), LuaValue("t") });
    if (results.value(0).isCallable())
        return true;
    *error = load.engine()->hasUncaughtException() ? load.engine()->uncaughtException().toString()
                                                   : results.value(1).toString();
    return false;
}

// Reads chunks from standard input until it ends, as Lua's own interpreter does: a line is
// first tried as an expression whose values are printed, a chunk that is not complete yet
// waits for more lines, and an error is reported without ending the session. Each chunk is
// compiled first and runs once at most.
void runInteractive(LuaEngine &engine)
{
    LuaEngine compiler(LuaEngine::BaseLibrary);
    const LuaValue load = compiler.globalTable().property(QStringLiteral("load"));
    QByteArray pending;
    char *line = nullptr;
    size_t capacity = 0;
    for (;;) {
        std::fputs(pending.isEmpty() ? "> " : ">> ", stdout);
        std::fflush(stdout);
        const ssize_t length = ::getline(&line, &capacity, stdin);
        if (length < 0)
            break;
        pending.append(line, int(length));
        QByteArray chunk = "return " + pending;
        QString error;
        bool compiled = compiles(load, chunk, &error);
        if (!compiled) {
            chunk = pending;
            compiled = compiles(load, chunk, &error);
            if (!compiled && error.endsWith(QLatin1String("<eof>")))
                continue;
        }
        pending.clear();
        if (!compiled) {
            std::fflush(stdout);
            writeLine(stderr, QStringLiteral("error: ") + error);
        } else {
            const QList<LuaValue> results = engine.evaluateSource(chunk, QStringLiteral("=stdin"));
            if (engine.hasUncaughtException()) {
                reportUncaughtError(engine);
            } else if (!results.isEmpty()) {
                QStringList texts;
                for (const LuaValue &value : results)
                    texts.append(engine.describe(value));
                writeLine(stdout, texts.join(QLatin1Char('\t')));
            }
        }
        // Timers and queued signals (demo.tick) are delivered between lines.
        QCoreApplication::processEvents();
    }
    std::free(line);
    std::fputc('\n', stdout);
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
        "Chunks given with -e run first, in order, then the files, in order; a FILE of - is\n"
        "standard input. Without chunks, and standard input a terminal, it reads chunks\n"
        "interactively, as -i does after the chunks."));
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
    const QCommandLineOption interactiveOption(
        { QStringLiteral("i"), QStringLiteral("interactive") },
        QStringLiteral("After the chunks, reads chunks from standard input, printing their values "
                       "and reporting errors without stopping."));
    const QCommandLineOption demoOption(
        QStringLiteral("demo"), QStringLiteral("Publishes a demo object as the global 'demo'."));
    const QCommandLineOption runForOption(
        QStringLiteral("run-for"),
        QStringLiteral("After the chunks, runs the event loop for <ms> milliseconds, so that "
                       "timers and queued signals (such as demo.tick) are delivered."),
        QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption timeoutOption(
        QStringLiteral("timeout"),
        QStringLiteral("Interrupts the scripts after <ms> milliseconds (at most 2147483647), from a "
                       "timer thread, and ends the process with status 1 if they have not stopped a "
                       "second later."),
        QStringLiteral("ms"));
    const QCommandLineOption instructionsOption(
        QStringLiteral("max-instructions"),
        QStringLiteral("Stops each chunk after <n> Lua VM instructions."), QStringLiteral("n"));
    const QCommandLineOption memoryOption(
        QStringLiteral("max-memory"),
        QStringLiteral("Caps the memory of the Lua state at <bytes> bytes."), QStringLiteral("bytes"));
    parser.addOptions({ executeOption, interactiveOption, libsOption, demoOption, runForOption, timeoutOption,
                        instructionsOption, memoryOption });
    parser.addPositionalArgument(QStringLiteral("files"), QStringLiteral("Lua files to evaluate (- for standard input)."),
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
        if (limitOptions[i] == &timeoutOption && limits[i] > MaxTimeoutMilliseconds)
            return usageError(QStringLiteral("--timeout takes at most %1 ms").arg(MaxTimeoutMilliseconds));
    }

    // Every file is checked before anything runs, so that a typo does not leave half a job done.
    QList<Chunk> chunks;
    for (const QString &source : parser.values(executeOption))
        chunks.append({ Chunk::Source, source });
    for (const QString &path : parser.positionalArguments()) {
        if (path == QLatin1String("-")) {
            chunks.append({ Chunk::StandardInput, path });
            continue;
        }
        QString error;
        if (!checkReadable(path, &error))
            return usageError(error);
        chunks.append({ Chunk::File, path });
    }
    const bool interactive = parser.isSet(interactiveOption) || (chunks.isEmpty() && ::isatty(STDIN_FILENO));
    if (chunks.isEmpty() && !interactive)
        return usageError(QStringLiteral("nothing to run: give a FILE, - or -e CHUNK (see --help)"));
    if (parser.isSet(demoOption) && runFor == 0 && !interactive) {
        writeLine(stderr, QStringLiteral("mirtalune-run: note: demo.tick is delivered only while the event "
                                         "loop runs: add --run-for MS"));
    }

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
    std::atomic<bool> timedOut(false);
    std::thread watchdog;
    if (limits[0] > 0) {
        watchdog = std::thread([&] {
            std::unique_lock<std::mutex> lock(watchdogMutex);
            if (watchdogDone.wait_for(lock, std::chrono::milliseconds(limits[0]), [&] { return finished; }))
                return;
            timedOut = true;
            engine.setInterrupted(true);
            // Posting is safe from any thread: an event loop running for --run-for ends too.
            QMetaObject::invokeMethod(&app, "quit", Qt::QueuedConnection);
            if (watchdogDone.wait_for(lock, std::chrono::milliseconds(TimeoutGraceMilliseconds),
                                      [&] { return finished; }))
                return;
            std::fflush(stdout);
            writeLine(stderr, QStringLiteral("mirtalune-run: the script did not stop within %1 ms of the "
                                             "timeout; exiting").arg(TimeoutGraceMilliseconds));
            std::_Exit(ScriptFailed);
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
        QList<LuaValue> results;
        switch (chunk.kind) {
        case Chunk::Source:
            results = engine.evaluate(chunk.text, QStringLiteral("=(command line)"));
            break;
        case Chunk::File:
            results = engine.evaluateFile(chunk.text);
            break;
        case Chunk::StandardInput: {
            QByteArray source;
            QString error;
            if (!readStandardInput(&source, &error)) {
                std::fflush(stdout);
                writeLine(stderr, QStringLiteral("error: ") + error);
                return ScriptFailed;
            }
            results = engine.evaluateSource(source, QStringLiteral("=stdin"));
            break;
        }
        }
        if (engine.hasUncaughtException()) {
            reportUncaughtError(engine);
            return ScriptFailed;
        }
        for (const LuaValue &value : results)
            writeLine(stdout, debugForm(value));
    }
    if (interactive)
        runInteractive(engine);

    if (runFor > 0 && !timedOut) {
        QTimer::singleShot(runFor, &app, &QCoreApplication::quit);
        app.exec();
        // A failing signal handler leaves its error in the engine's record.
        if (engine.hasUncaughtException()) {
            reportUncaughtError(engine);
            return ScriptFailed;
        }
    }
    if (timedOut) {
        writeLine(stderr, QStringLiteral("error: timed out after %1 ms").arg(limits[0]));
        return ScriptFailed;
    }
    return Success;
}
