/*
 * Checks what a host gets from LuaEngine around plain evaluation: running files and raw bytes,
 * environments for plugins, a print handler, module search paths, values shown as text, logged
 * errors of signal handlers, and the command-line runner. Tests with a _data function run once per
 * row; they build their own engine or start the runner as a child process, reduce the outcome to
 * text and compare it with a whole text, a part or a pattern. One temporary folder serves the
 * whole run, and captured log messages pass through one static list.
 */
#include "bridgefixtures.h"

#include <luaengine.h>

#include <QtCore/qpoint.h>
#include <QtCore/qprocess.h>
#include <QtCore/qregularexpression.h>
#include <QtCore/qtemporarydir.h>
#include <QtTest/QtTest>

#include <stdexcept>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

// Lets test columns carry the library sets. It has to stand at global scope, before the first
// addColumn or QFETCH that names the type.
Q_DECLARE_METATYPE(LuaEngine::StandardLibraries)

// What the message log received while a test captured it.
struct LoggedMessage
{
    // The fields are copies: the strings of a message context need not outlive the handler's call.
    QtMsgType type;
    QString category;
    QString text;
};

// A Qt message handler is a plain function pointer without user data, so what it receives has to
// go into a static. There is no lock, so messages must come from one thread while a capture runs.
static QList<LoggedMessage> logged;

// Keeps the message and passes nothing on to the previous handler, so captured messages do not
// show up in the test's output.
static void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    logged.append({ type, QString::fromLatin1(context.category), text });
}

// Routes the message log into `logged` for its scope.
class LogCapture
{
public:
    // Clearing happens on entry and not on exit: each capture starts from an empty list, and a
    // capture nested in another would wipe the outer one's messages.
    LogCapture() : m_previous(qInstallMessageHandler(captureMessage)) { logged.clear(); }
    // Restoring on destruction also covers the early return of a failed QCOMPARE or QVERIFY, after
    // which later tests would otherwise log into the list.
    ~LogCapture() { qInstallMessageHandler(m_previous); }

    // The messages of the script category.
    static QList<LoggedMessage> scriptMessages()
    {
        // Filtering by category keeps the counts exact when Qt or something else logs during the
        // capture.
        QList<LoggedMessage> messages;
        for (const LoggedMessage &message : logged) {
            if (message.category == QLatin1String("mirtalune.script"))
                messages.append(message);
        }
        return messages;
    }

private:
    // The handler that was in place before, which under Qt Test is normally the test framework's
    // own.
    QtMessageHandler m_previous;
};

// A native function that returns a default value. It exists to be wrapped, so that tostring has a
// NativeFunction to show.
static LuaValue nothing(LuaContext *, LuaEngine *)
{
    return LuaValue();
}

class tst_HostFeatures : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this before the other tests. If it fails, they do not run, so they may rely on
    // the folder.
    void initTestCase();

    void evaluateFile_data();
    void evaluateFile();
    void evaluateFileFailures_data();
    void evaluateFileFailures();
    void evaluateSourceKeepsBytes();
    void filesPastWhatMemoryHolds_data();
    void filesPastWhatMemoryHolds();

    void pluginsInSandboxesKeepTheirGlobals();
    void environmentErrors_data();
    void environmentErrors();
    void restrictedLibraryRecipe();
    void environmentRequire_data();
    void environmentRequire();
    void environmentsShareNoLibraryOrModule_data();
    void environmentsShareNoLibraryOrModule();
    void environmentRequireFollowsSearchPaths();
    void environmentUnderMemoryCap();
    void engineRequireGivesNoGlobals_data();
    void engineRequireGivesNoGlobals();

    void printHandlerReceivesLines_data();
    void printHandlerReceivesLines();
    void printHandlerThatThrows_data();
    void printHandlerThatThrows();
    void printHandlerLinesUnderMemoryCap_data();
    void printHandlerLinesUnderMemoryCap();
    void printToMessageLog();
    void printWithoutBaseLibrary();

    void requireFindsHostModules_data();
    void requireFindsHostModules();
    void hostPathsFollowPreload_data();
    void hostPathsFollowPreload();
    void luaSearchersStay();

    void tostringOfWrappers_data();
    void tostringOfWrappers();
    void pairsOverWrappers_data();
    void pairsOverWrappers();
    void describe_data();
    void describe();
    void signalHandlerErrorsAreLogged_data();
    void signalHandlerErrorsAreLogged();

    void runner_data();
    void runner();
    void runnerReadsPipesAndDevices_data();
    void runnerReadsPipesAndDevices();

private:
    // Writes the file, replacing one of the same name, and returns its full path. Folders in the
    // name must exist already.
    QString file(const QString &name, const QByteArray &contents);
    // The text with "{dir}" replaced by the temporary folder.
    QString inFolder(QString text) const { return text.replace(QLatin1String("{dir}"), m_dir.path()); }

    // Shared by the tests and removed with the test object. Some names are used twice with
    // different contents, such as latin1.lua and stray.lua, so each test writes its files itself
    // before it reads them. No test may create missing.lua, which two of them expect to be absent.
    QTemporaryDir m_dir;
};

void tst_HostFeatures::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

QString tst_HostFeatures::file(const QString &name, const QByteArray &contents)
{
    const QString path = m_dir.filePath(name);
    QFile out(path);
    // The macros of Qt Test return without a value and cannot be used in a function that returns a
    // string, so a failed write ends the whole program.
    if (!out.open(QIODevice::WriteOnly) || out.write(contents) != contents.size())
        qFatal("cannot write %s", qPrintable(path));
    // The QFile closes as the function returns, so the bytes are written out before the caller
    // uses the path.
    return path;
}

// The first result as text, or "error: " and the error value.
static QString firstResult(LuaEngine &engine, const QList<LuaValue> &results)
{
    // Callers pass the evaluation itself as the second argument. It has finished by the time this
    // body runs, so the engine already holds the error of that very call.
    if (engine.hasUncaughtException())
        return QStringLiteral("error: ") + engine.uncaughtException().toString();
    return results.isEmpty() ? QStringLiteral("<none>") : results.first().toString();
}

// The rows cover how a file's bytes reach Lua: first lines and marks that are skipped, bytes that
// must survive unchanged, and files that do not fit one read.
void tst_HostFeatures::evaluateFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("contents"); // written to the temporary folder unless the name is a resource
    QTest::addColumn<QString>("expected");   // a prefix; {file} is the file's path

    QTest::newRow("resource") << ":/hostfeatures/answer.lua" << QByteArray() << "42";
    // The chunk is named after its path without decoration, so that the message starts with path
    // and line.
    QTest::newRow("error names the file as Lua does")
        << ":/hostfeatures/fails.lua" << QByteArray() << "error: {file}:3: boom";
    QTest::newRow("disk") << "plain.lua" << QByteArray("return 'disk'") << "disk";
    QTest::newRow("#! line skipped, line numbers kept")
        << "shebang.lua" << QByteArray("#!/usr/bin/env lua\nerror('second')") << "error: {file}:2: second";
    // The three bytes of the mark are no Lua source. Left in place, they would be a syntax error
    // instead of giving 1.
    QTest::newRow("byte-order mark") << "bom.lua" << QByteArray("\xEF\xBB\xBFreturn 1") << "1";
    // The length operator counts bytes. Decoding the source as UTF-8 and encoding it again would
    // turn each of the two bytes into a three-byte replacement character and give 6.
    QTest::newRow("bytes that are no UTF-8") << "latin1.lua" << QByteArray("return #'\xff\xfe'") << "2";
    // The size is given because the constructor would otherwise stop at the NUL byte. The 13 bytes
    // include it, and the literal is a, NUL, b: length 3.
    QTest::newRow("NUL byte in a literal") << "nul.lua" << QByteArray("return #'a\0b'", 13) << "3";
    QTest::newRow("NUL byte outside a literal is no end")
        << "stray.lua" << QByteArray("x = 1\0x = 2", 11) << "error: {file}:1: unexpected symbol";
    // 30000 lines of 11 bytes make 330000 bytes before the last statement. Its line number, 30001,
    // shows that no line was lost or counted twice where blocks meet.
    QTest::newRow("many blocks")
        << "long.lua" << QByteArray("-- padding\n").repeated(30000) + "error('last')" << "error: {file}:30001: last";
    // The line to skip is 200002 bytes long, so skipping has to go on from one block to the next
    // and stop right at the newline.
    QTest::newRow("#! line of many blocks")
        << "longshebang.lua" << "#!" + QByteArray(200000, 'x') + "\nerror('second')" << "error: {file}:2: second";
    // An escape byte followed by "Lua" is the signature of a precompiled chunk. The refusal comes
    // before the rest is looked at as code, so eight bytes are enough.
    QTest::newRow("precompiled chunk refused")
        << "binary.lua" << QByteArray("\x1bLuaR\0\1\4", 8) << "error: attempt to load a binary chunk";
}

void tst_HostFeatures::evaluateFile()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, contents);
    QFETCH(QString, expected);
    // A leading colon marks a Qt resource, which is built into the program and cannot be written.
    const QString path = name.startsWith(QLatin1Char(':')) ? name : file(name, contents);
    LuaEngine engine;
    const QString result = firstResult(engine, engine.evaluateFile(path));
    // Comparing the start alone lets a row leave out what Lua appends, such as the token near a
    // syntax error.
    QVERIFY2(result.startsWith(QString(expected).replace(QLatin1String("{file}"), path)), qPrintable(result));
}

// The messages end where the system's own reason begins, since its wording differs between
// platforms. The folder is the exception and is compared with its reason.
void tst_HostFeatures::evaluateFileFailures_data()
{
    QTest::addColumn<QString>("path");  // {dir} is the temporary folder
    QTest::addColumn<QString>("message");

    QTest::newRow("missing file") << "{dir}/missing.lua" << "cannot open {dir}/missing.lua: ";
    QTest::newRow("missing resource") << ":/hostfeatures/missing.lua" << "cannot open :/hostfeatures/missing.lua: ";
    // A folder is expected to fail at reading, not at opening, hence the other verb.
    QTest::newRow("folder") << "{dir}" << "cannot read {dir}: Is a directory";
#ifdef Q_OS_LINUX
    // Its first page is never mapped.
    QTest::newRow("read error") << "/proc/self/mem" << "cannot read /proc/self/mem: ";
#endif
}

void tst_HostFeatures::evaluateFileFailures()
{
    QFETCH(QString, path);
    QFETCH(QString, message);
    LuaEngine engine;
    engine.evaluate(QStringLiteral("error('earlier')"));
    QVERIFY(engine.evaluateFile(inFolder(path)).isEmpty());
    QVERIFY(engine.hasUncaughtException());
    const QString recorded = engine.uncaughtException().toString();
    QVERIFY2(recorded.startsWith(inFolder(message)), qPrintable(recorded));
    QCOMPARE(engine.uncaughtExceptionLineNumber(), 0);
    QVERIFY(engine.uncaughtExceptionBacktrace().isEmpty());
}

// The same byte rules as for files, but for source handed over in memory: a byte that is no UTF-8,
// a NUL byte and another such byte count as 3.
void tst_HostFeatures::evaluateSourceKeepsBytes()
{
    LuaEngine engine;
    // The leading "=" makes Lua use the rest as the chunk's name as it stands, so the error below
    // reads "bytes:1:" and not [string "..."].
    const QList<LuaValue> results =
        engine.evaluateSource(QByteArray("return #'\xff\0\xfe'", 13), QStringLiteral("=bytes"));
    QCOMPARE(firstResult(engine, results), QStringLiteral("3"));
    const QList<LuaValue> failed = engine.evaluateSource(QByteArray("error('x')"), QStringLiteral("=bytes"));
    QCOMPARE(firstResult(engine, failed), QStringLiteral("error: bytes:1: x"));
}

void tst_HostFeatures::filesPastWhatMemoryHolds_data()
{
    QTest::addColumn<QString>("path");    // "sparse" makes a sparse file of 2.5 GB for the row
    QTest::addColumn<bool>("required");   // loaded by require rather than evaluateFile
    QTest::addColumn<QString>("message"); // contained in the error; {file} is the path

    // Lua's lexer stops at the first NUL byte outside a literal: the sparse file's zeros after its
    // first line give a syntax error on line 2, which shows that its bytes reached Lua, and
    // /dev/zero fails at once.
    QTest::newRow("over 2 GB") << "sparse" << false << "{file}:2: unexpected symbol";
    QTest::newRow("over 2 GB, required")
        << "sparse" << true << "error loading module 'm' from file '{file}':\n\t{file}:2: unexpected symbol";
    QTest::newRow("endless") << "/dev/zero" << false << "/dev/zero:1: unexpected symbol";
    QTest::newRow("endless, required")
        << "/dev/zero" << true << "error loading module 'm' from file '/dev/zero':\n\t/dev/zero:1: unexpected symbol";
}

void tst_HostFeatures::filesPastWhatMemoryHolds()
{
    QFETCH(QString, path);
    QFETCH(bool, required);
    QFETCH(QString, message);
    // A folder of its own, so that the huge file goes away at the end of its row and not at the
    // end of the run.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (path == QLatin1String("sparse")) {
        path = dir.filePath(QStringLiteral("sparse.lua"));
        QFile sparse(path);
        QVERIFY(sparse.open(QIODevice::WriteOnly));
        QCOMPARE(sparse.write("error('x')\n"), qint64(11));
        // 2500 << 20 is 2621440000 bytes, more than the 2147483647 that a signed 32-bit size can
        // hold. The shift has to be done in 64 bits for the same reason.
        if (!sparse.resize(qint64(2500) << 20))
            QSKIP("The file system refuses a sparse file of 2.5 GB.");
    }
    // Systems without /dev/zero skip its rows.
    if (!QFile::exists(path))
        QSKIP("No such file here.");
    LuaEngine engine;
    QList<LuaValue> results;
    if (required) {
        // The path holds no "?", so nothing is replaced in it and require('m') opens exactly this
        // file.
        engine.setModuleSearchPaths({ path });
        results = engine.evaluate(QStringLiteral("return require('m')"));
    } else {
        results = engine.evaluateFile(path);
    }
    // No result and a recorded error: neither a truncated read that succeeds nor a silent failure
    // passes.
    QVERIFY(results.isEmpty());
    QVERIFY(engine.hasUncaughtException());
    const QString recorded = engine.uncaughtException().toString();
    QVERIFY2(recorded.contains(QString(message).replace(QLatin1String("{file}"), path)), qPrintable(recorded));
}

// Runs one plugin file twice in two tables that differ in their id, and checks that neither run
// sees or changes the other's globals, nor the host's.
void tst_HostFeatures::pluginsInSandboxesKeepTheirGlobals()
{
    LuaEngine engine;
    // Plain empty tables serve as environments here, so the plugin can use nothing but its own id
    // and what it defines itself.
    LuaValue first = engine.newObject();
    LuaValue second = engine.newObject();
    first.setProperty(QStringLiteral("id"), LuaValue("one"));
    second.setProperty(QStringLiteral("id"), LuaValue("two"));
    const QString plugin = QStringLiteral(":/hostfeatures/plugin.lua");
    QCOMPARE(firstResult(engine, engine.evaluateFile(plugin, first)), QStringLiteral("plugin one"));
    QCOMPARE(firstResult(engine, engine.evaluateFile(plugin, second)), QStringLiteral("plugin two"));

    // Each plugin's functions still see their own globals once the other has run.
    QCOMPARE(first.property(QStringLiteral("whoami")).call().value(0).toString(), QStringLiteral("plugin one"));
    // Evaluating in the second table also finds the function that the file left there, so a later
    // chunk shares the environment with an earlier one.
    QCOMPARE(firstResult(engine, engine.evaluate(QStringLiteral("return whoami()"), QStringLiteral("=p"), second)),
             QStringLiteral("plugin two"));
    // Assignments to globals in the plugin must end up in its table. Had they reached the engine's
    // globals, name and whoami would be found here.
    QVERIFY(engine.globalTable().property(QStringLiteral("name")).isNull());
    QVERIFY(engine.globalTable().property(QStringLiteral("whoami")).isNull());
    // An empty environment offers nothing, the base library included.
    const QString failed = firstResult(engine, engine.evaluate(QStringLiteral("print('x')"), QStringLiteral("=p"),
                                                                  engine.newObject()));
    QVERIFY2(failed.contains(QLatin1String("attempt to call global 'print'")), qPrintable(failed));
}

void tst_HostFeatures::environmentErrors_data()
{
    // The row carries an index, because the values themselves belong to engines that exist only
    // inside the test function.
    QTest::addColumn<int>("environment");
    // The order must match the array in environmentErrors, which is indexed with these numbers.
    enum { Plain, Null, OtherEngine };
    QTest::newRow("plain value") << int(Plain);
    QTest::newRow("null value") << int(Null);
    QTest::newRow("table of another engine") << int(OtherEngine);
}

void tst_HostFeatures::environmentErrors()
{
    QFETCH(int, environment);
    LuaEngine engine;
    // Declared before the values, so that this engine is still alive when the table taken from it
    // is destroyed.
    LuaEngine other;
    const LuaValue environments[] = { LuaValue(1), engine.nullValue(), other.newObject() };
    const LuaValue given = environments[environment];
    // The script would set a global. That ran is still null at the end proves that the chunk was
    // refused before it started and did not fall back to the globals.
    QVERIFY(engine.evaluate(QStringLiteral("ran = true"), QStringLiteral("=p"), given).isEmpty());
    QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("The environment is no table of this engine."));
    // Evaluating a file takes an environment as well and has to refuse the same values.
    QVERIFY(engine.evaluateFile(QStringLiteral(":/hostfeatures/answer.lua"), given).isEmpty());
    QVERIFY(engine.hasUncaughtException());
    QVERIFY(engine.globalTable().property(QStringLiteral("ran")).isNull());
}

// The first result of `script` run in `environment` as text, or "error: " and the error value.
static QString textIn(LuaEngine &engine, const QString &script, const LuaValue &environment)
{
    // Errors start with "p:1:" because of the chunk name "=p". Unlike firstResult, this tells a
    // nil result from a missing one.
    const QList<LuaValue> results = engine.evaluate(script, QStringLiteral("=p"), environment);
    if (engine.hasUncaughtException())
        return QStringLiteral("error: ") + engine.uncaughtException().toString();
    if (results.isEmpty())
        return QStringLiteral("<none>");
    return results.first().isNull() ? QStringLiteral("nil") : results.first().toString();
}

// Serves both as the set an engine opens and as the set an environment is given. Rows that need
// less or more name their own set.
static const LuaEngine::StandardLibraries PluginLibraries = LuaEngine::BaseLibrary | LuaEngine::StringLibrary
    | LuaEngine::TableLibrary | LuaEngine::MathLibrary | LuaEngine::CoroutineLibrary | LuaEngine::Bit32Library;

// The plugin host of the guide: an engine without io, os, debug and package, and an environment
// of its own per plugin.
void tst_HostFeatures::restrictedLibraryRecipe()
{
    // The engine opens the same restricted set, so the environments cannot reach the left-out
    // libraries through the host either.
    LuaEngine engine(PluginLibraries);
    engine.setModuleSearchPaths({ QStringLiteral(":/hostfeatures/modules/?.lua") });
    const LuaValue first = engine.newEnvironment();
    const LuaValue second = engine.newEnvironment();
    QVERIFY(first.isTable());
    // The script first removes string.upper from its own library and then returns eleven values.
    // load, dofile, getmetatable and collectgarbage are nil although the base library is open,
    // since an environment does not hand them out.
    const QList<LuaValue> results = engine.evaluate(QStringLiteral(
        "string.upper = nil "
        "return type(io), type(os), type(load), type(dofile), type(getmetatable), type(collectgarbage), "
        "type(package), require('greeting').text, tostring(_G == _ENV), bit32.band(6, 3), "
        "select('#', coroutine.running())"),
        QStringLiteral("=untrusted"), first);
    QStringList texts;
    for (const LuaValue &value : results)
        texts << value.toString();
    // 6 and 3 share the bit of value 2, and coroutine.running returns two values, the coroutine
    // and a boolean, hence the two last texts. The extra parentheses keep the commas in the braces
    // from splitting the macro's arguments.
    QCOMPARE(texts, (QStringList{ "nil", "nil", "nil", "nil", "nil", "nil", "nil", "from resources", "true", "2", "2" }));
    // The other sandbox and the host keep their string library.
    QCOMPARE(textIn(engine, QStringLiteral("return string.upper('a')"), second), QStringLiteral("A"));
    // The first plugin removed upper from its copy. The host's own table has to be a different one
    // for this to work.
    QCOMPARE(evalText(engine, QStringLiteral("return string.upper('b')")), QStringLiteral("B"));
}

// The same rows run on an engine with the package library and on one without it, because require
// must behave alike on both.
void tst_HostFeatures::environmentRequire_data()
{
    QTest::addColumn<LuaEngine::StandardLibraries>("engineLibraries");
    QTest::addColumn<LuaEngine::StandardLibraries>("libraries");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected"); // a prefix
    QTest::addColumn<QString>("contained");

    // The empty set means two things: given to the engine it stands for the libraries including
    // package, while newEnvironment takes it as no library, as the row "no libraries" shows.
    const LuaEngine::StandardLibraries all;
    const struct {
        const char *name;
        LuaEngine::StandardLibraries libraries;
    } engines[] = {
        { "package library", all },
        { "no package library", PluginLibraries },
    };
    for (const auto &engine : engines) {
        // Fills the two library columns and returns the row, so that each use below streams the
        // three columns that are left. The engine's name goes into the row's name to keep the
        // names of the two rounds apart.
        const auto row = [&](const char *name, LuaEngine::StandardLibraries libraries) -> QTestData & {
            QTestData &data = QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(engine.name),
                                                                                    QLatin1String(name))));
            data << engine.libraries << libraries;
            return data;
        };
        // Were the globals registered under this name, require would return them and rawget would
        // find the host's secret, which environmentRequire puts there.
        row("globals by the empty name", PluginLibraries)
            << "return rawget(require(''), 'secret')" << "error: p:1: module '' not found:" << "";
        // Lua's package library itself keeps the globals as the loaded module _G, so this name
        // needs to be held back.
        row("globals by _G", PluginLibraries)
            << "return rawget(require('_G'), 'secret')" << "error: p:1: module '_G' not found:" << "";
        // require and the global give the same table, the environment's copy, so a plugin sees one
        // string library and not two.
        row("own copy of a library", PluginLibraries)
            << "return tostring(require('string') == string and string.rep ~= nil)" << "true" << "";
        // A library held back is searched like an unknown module. The listed file name shows the
        // "?" of the search path replaced by the name.
        row("library not given", LuaEngine::BaseLibrary)
            << "return tostring(string) .. ' ' .. select(2, pcall(require, 'string'))"
            << "nil module 'string' not found:" << "\n\tno file ':/hostfeatures/modules/string.lua'";
        // Makes sense only for the restricted engine, since the other has io open. The condition
        // covers this one row and not those after it.
        if (engine.libraries)
            row("library the engine did not open", PluginLibraries | LuaEngine::IoLibrary)
                << "return tostring(io) .. ' ' .. select(2, pcall(require, 'io'))" << "nil module 'io' not found:" << "";
        // Asking for the package library is not refused but has no effect, even on an engine that
        // has it open: it would open the way to the loaded modules.
        row("package library never given", LuaEngine::BaseLibrary | LuaEngine::PackageLibrary)
            << "return tostring(package) .. ' ' .. select(2, pcall(require, 'package'))"
            << "nil module 'package' not found:" << "";
        // The call reaches string.upper only if print, pairs and _G are all nil. Any of them would
        // give something else than "X".
        row("no base library", LuaEngine::StringLibrary)
            << "return (print or pairs or _G or string.upper)('x')" << "X" << "";
        // require is present even in an environment that was given no library at all.
        row("no libraries", LuaEngine::StandardLibraries())
            << "return string == nil and _G == nil and require ~= nil and 'require alone'" << "require alone" << "";
        // greeting counts its runs in the global loads. A 1 read here means that it ran once and
        // counted in the environment, and environmentRequire checks that the host's globals have
        // no such count.
        row("module runs in the environment, once", PluginLibraries)
            << "require('greeting') require('greeting') return loads" << "1" << "";
        row("module that raises while loading", PluginLibraries)
            << "local ok, e = pcall(require, 'broken') return e"
            << ":/hostfeatures/modules/broken.lua:2: broken on purpose" << "";
        row("module that does not compile", PluginLibraries)
            << "local ok, e = pcall(require, 'unfinished') return e"
            << "error loading module 'unfinished' from file ':/hostfeatures/modules/unfinished.lua':" << "";
        // The module is not yet registered while it loads, so each require starts it again until
        // Lua's limit on nested C calls ends this with an error that pcall can catch.
        row("module that requires itself", PluginLibraries)
            << "local ok, e = pcall(require, 'recursive') return tostring(ok) .. ' ' .. e" << "false " << "too many C levels";
        // A module without a result counts as loaded with the value true, and the second require
        // returns the same.
        row("module giving nothing", PluginLibraries)
            << "return tostring(require('nested.empty')) .. tostring(require('nested.empty'))" << "truetrue" << "";
        // pcall calls require directly, so Lua knows no name for the function and writes '?'.
        row("name that is no string", PluginLibraries)
            << "local ok, e = pcall(require, {}) return e" << "bad argument #1 to '?' (string expected" << "";
        // Searched, each pattern would cost the host copies of the name past the memory cap.
        row("name longer than any path", PluginLibraries)
            << "local ok, e = pcall(require, ('a'):rep(4097)) return tostring(ok) .. ' ' .. e:match('\\n\\t.*$')"
            << "false \n\tno file for a name longer than 4096 bytes" << "";
    }
}

// What a sandbox's require reaches: the host's paths and its own libraries, never the globals.
void tst_HostFeatures::environmentRequire()
{
    QFETCH(LuaEngine::StandardLibraries, engineLibraries);
    QFETCH(LuaEngine::StandardLibraries, libraries);
    QFETCH(QString, script);
    QFETCH(QString, expected);
    QFETCH(QString, contained);
    LuaEngine engine(engineLibraries);
    engine.setModuleSearchPaths({ QStringLiteral(":/hostfeatures/modules/?.lua") });
    // The bait for the rows that try to reach the globals through require.
    engine.globalTable().setProperty(QStringLiteral("secret"), LuaValue("host secret"));
    const LuaValue environment = engine.newEnvironment(libraries);
    QVERIFY(environment.isTable());
    const QString result = textIn(engine, script, environment);
    QVERIFY2(result.startsWith(expected), qPrintable(result));
    QVERIFY2(result.contains(contained), qPrintable(result));
    // The module greeting would leave loads here if it ran with the host's globals instead of the
    // environment.
    QVERIFY(engine.globalTable().property(QStringLiteral("loads")).isNull());
}

void tst_HostFeatures::environmentsShareNoLibraryOrModule_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("check");
    QTest::addColumn<QString>("expected");

    // Completes a row's left side to an assignment, so that string.rep becomes a function whose
    // result no check expects.
    const QString hijack = QStringLiteral(" = function() return 'hijacked' end");
    QTest::newRow("library through require") << "require('string').rep" + hijack << "('ab'):rep(2)" << "abab";
    QTest::newRow("library function") << "string.rep" + hijack << "string.rep('ab', 2)" << "abab";
    QTest::newRow("library through _G") << "_G.table.concat" + hijack << "table.concat({ 'a', 'b' })" << "ab";
    // Modules are kept per environment too: the second one loads its own table and does not get
    // the changed one.
    QTest::newRow("helper module") << "require('greeting').text = 'hijacked'" << "require('greeting').text"
                                   << "from resources";
    QTest::newRow("base function through _G") << "_G.tostring" + hijack << "tostring(1)" << "1";
    // Methods on strings go through one metatable that all strings of a Lua state share, so
    // ('ab'):rep must not depend on the table that the first plugin changes.
    QTest::newRow("library function removed") << "string.rep = nil" << "('ab'):rep(2)" << "abab";
}

// What one plugin changes of its libraries or modules, no other plugin and not the host sees.
void tst_HostFeatures::environmentsShareNoLibraryOrModule()
{
    QFETCH(QString, change);
    QFETCH(QString, check);
    QFETCH(QString, expected);
    LuaEngine engine(PluginLibraries);
    engine.setModuleSearchPaths({ QStringLiteral(":/hostfeatures/modules/?.lua") });
    const LuaValue first = engine.newEnvironment();
    const LuaValue second = engine.newEnvironment();
    // The second has loaded its module before the first changes its own.
    QCOMPARE(textIn(engine, QStringLiteral("require('greeting') return 1"), second), QStringLiteral("1"));
    // The appended return makes success visible: a change that raised an error would give "error:
    // ..." and not "1".
    QCOMPARE(textIn(engine, change + QStringLiteral(" return 1"), first), QStringLiteral("1"));
    QCOMPARE(textIn(engine, QStringLiteral("return ") + check, second), expected);
    // An environment created after the change must be as unspoiled as the one created before, so
    // the copies cannot be taken from a plugin's table.
    QCOMPARE(textIn(engine, QStringLiteral("return ") + check, engine.newEnvironment()), expected);
    // The check on the host itself, whose require must still give the very table that is its
    // global string.
    QCOMPARE(evalText(engine, QStringLiteral("return require('string') == string and ") + check), expected);
}

void tst_HostFeatures::environmentRequireFollowsSearchPaths()
{
    LuaEngine engine(PluginLibraries);
    const LuaValue environment = engine.newEnvironment();
    // Without search paths only the environment's own libraries are found.
    QCOMPARE(textIn(engine, QStringLiteral("return select(2, pcall(require, 'greeting'))"), environment),
             QStringLiteral("module 'greeting' not found:"));
    QCOMPARE(textIn(engine, QStringLiteral("return require('table') == table"), environment), QStringLiteral("true"));
    // The paths are set after the environment was made. The next line shows that its require reads
    // them at each call and did not keep the earlier, empty list.
    engine.setModuleSearchPaths({ QStringLiteral(":/hostfeatures/modules/?.lua") });
    QCOMPARE(textIn(engine, QStringLiteral("return require('greeting').text"), environment),
             QStringLiteral("from resources"));
}

void tst_HostFeatures::environmentUnderMemoryCap()
{
    LuaEngine engine(PluginLibraries);
    // Garbage collected during newEnvironment could make room under the cap and let it succeed, so
    // it is cleared away before the usage is measured.
    engine.collectGarbage();
    // 256 bytes are too few for the tables and functions of an environment, so its creation fails
    // part of the way.
    engine.setMemoryLimit(engine.memoryUsage() + 256);
    // Running out of memory shows as an invalid value, which a host has to test for before it runs
    // a plugin.
    QVERIFY(!engine.newEnvironment().isValid());
    // 0 takes the cap away. The next environment works, so the failed attempt left the engine in
    // order.
    engine.setMemoryLimit(0);
    const LuaValue environment = engine.newEnvironment();
    QCOMPARE(textIn(engine, QStringLiteral("return string.rep('a', 2)"), environment), QStringLiteral("aa"));
}

void tst_HostFeatures::engineRequireGivesNoGlobals_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("empty name") << "";
    QTest::newRow("_G") << "_G";
}

// The engine's own require (no package library) answers no module with the globals, so a sandbox
// that was handed it by an older recipe does not reach them through it.
void tst_HostFeatures::engineRequireGivesNoGlobals()
{
    QFETCH(QString, name);
    LuaEngine engine(PluginLibraries);
    engine.setModuleSearchPaths({ QStringLiteral(":/hostfeatures/modules/?.lua") });
    engine.globalTable().setProperty(QStringLiteral("secret"), LuaValue("host secret"));
    LuaValue sandbox = engine.newObject();
    // Hands the host's own function to the sandbox, where it still belongs to the engine and not
    // to the environment.
    sandbox.setProperty(QStringLiteral("require"), engine.globalTable().property(QStringLiteral("require")));
    // The name goes in as a variable, so that one script serves both rows.
    sandbox.setProperty(QStringLiteral("name"), LuaValue(name));
    const QString result = textIn(engine, QStringLiteral("return rawget(require(name), 'secret')"), sandbox);
    // arg replaces both places of %1. For the empty name the path becomes
    // ":/hostfeatures/modules/.lua".
    QCOMPARE(result, QStringLiteral("error: p:1: module '%1' not found:\n\tno file ':/hostfeatures/modules/%1.lua'").arg(name));
    // The libraries are still found where the engine registered them.
    QCOMPARE(evalText(engine, QStringLiteral("return require('string') == string")), QStringLiteral("true"));
}

void tst_HostFeatures::printHandlerReceivesLines_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("values joined by tabs") << "print(1, 'a', nil, true)" << QStringList{ "1\ta\tnil\ttrue" };
    // A print without values still makes one line, an empty one. It is not skipped.
    QTest::newRow("no values") << "print()" << QStringList{ "" };
    QTest::newRow("through tostring")
        << "print(setmetatable({}, { __tostring = function() return 'custom' end }))" << QStringList{ "custom" };
    QTest::newRow("UTF-8") << "print('\xc3\xa9t\xc3\xa9')" << QStringList{ QString::fromUtf8("\xc3\xa9t\xc3\xa9") };
    QTest::newRow("each call one line") << "print(1) print(2)" << QStringList{ "1", "2" };
    // marker is set before print runs, so the handler can read it and append it to the line.
    QTest::newRow("handler calls into the engine") << "marker = 'seen' print(1)" << QStringList{ "1 seen" };
}

void tst_HostFeatures::printHandlerReceivesLines()
{
    QFETCH(QString, script);
    QFETCH(QStringList, lines);
    LuaEngine engine;
    QStringList received;
    // The handler runs in the middle of a script and calls back into the same engine. In rows
    // without a marker the property is no string and the line is kept as it came.
    engine.setPrintHandler([&](const QString &line) {
        const LuaValue marker = engine.globalTable().property(QStringLiteral("marker"));
        received << (marker.isString() ? line + QLatin1Char(' ') + marker.toString() : line);
    });
    engine.evaluate(script);
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
    // Comparing the lists also fixes the number of calls and that lines arrive without a newline
    // at the end.
    QCOMPARE(received, lines);
}

void tst_HostFeatures::printHandlerThatThrows_data()
{
    // Chooses between an exception with a text to pass on and one of another type, an int, for
    // which a fixed text stands in.
    QTest::addColumn<bool>("standard");
    QTest::addColumn<QString>("message");
    QTest::newRow("std::exception") << true << "handler refused";
    QTest::newRow("other exception") << false << "Unknown C++ exception.";
}

void tst_HostFeatures::printHandlerThatThrows()
{
    QFETCH(bool, standard);
    QFETCH(QString, message);
    LuaEngine engine;
    // The exception is thrown below a running script, so it has to become a Lua error on the way
    // instead of unwinding through Lua's frames.
    engine.setPrintHandler([standard](const QString &) {
        if (standard)
            throw std::runtime_error("handler refused");
        throw 42;
    });
    // Inside a script pcall catches it like any other error, and the message gets no position in
    // front.
    QCOMPARE(evalText(engine, QStringLiteral("local ok, e = pcall(print, 'x') return tostring(ok) .. ' ' .. e")),
             QStringLiteral("false ") + message);
    // Without pcall the same message ends the chunk and is recorded as its uncaught exception.
    engine.evaluate(QStringLiteral("print('x')"));
    QCOMPARE(engine.uncaughtException().toString(), message);
    // The engine stays usable.
    QCOMPARE(evalText(engine, QStringLiteral("return 1 + 1")), QStringLiteral("2"));
}

void tst_HostFeatures::printHandlerLinesUnderMemoryCap_data()
{
    QTest::addColumn<int>("pieceSize"); // bytes of the one string that is printed
    QTest::addColumn<int>("copies");    // so many times
    QTest::addColumn<QString>("error");
    // The cap leaves 1 MB: the host's line and the handler's copy of it weigh three times its bytes.
    QTest::newRow("fits whole") << 16 * 1024 << 8 << QString();
    // 32 pieces of 65536 bytes are 2 MB in one line, past the cap before any copy is made.
    QTest::newRow("past what the cap leaves") << 64 * 1024 << 32 << "not enough memory";
}

void tst_HostFeatures::printHandlerLinesUnderMemoryCap()
{
    QFETCH(int, pieceSize);
    QFETCH(int, copies);
    QFETCH(QString, error);
    LuaEngine engine;
    QList<int> received;
    engine.setPrintHandler([&](const QString &line) { received << line.size(); });
    // Set after the engine and its handler exist and counted from the present usage, so the 1 MB
    // is what the script and its line may add.
    engine.setMemoryLimit(engine.memoryUsage() + 1024 * 1024);
    // The table holds the same string many times and so costs little. The large allocation comes
    // only when print joins the pieces into one line.
    engine.evaluate(QStringLiteral("local s = ('x'):rep(%1) local t = {} for i = 1, %2 do t[i] = s end "
                                   "print(table.unpack(t))").arg(pieceSize).arg(copies));
    if (error.isEmpty()) {
        QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
        // Each piece brings its own length and a tab, except that no tab follows the last one: 8 *
        // 16385 - 1 = 131079.
        QCOMPARE(received, QList<int>{ copies * (pieceSize + 1) - 1 });
    } else {
        QCOMPARE(engine.uncaughtException().toString(), error);
        // A line that does not fit is not delivered in part: the handler is not called at all.
        QVERIFY(received.isEmpty());
    }
    // The engine stays usable.
    QCOMPARE(evalText(engine, QStringLiteral("print('x') return 1 + 1")), QStringLiteral("2"));
    // The handler still receives lines after the failure, here the single x.
    QCOMPARE(received.last(), 1);
}

void tst_HostFeatures::printToMessageLog()
{
    LuaEngine engine;
    // Sends each line to the script category at info level, which the two blocks below check
    // through the message log.
    engine.setPrintHandler(LuaEngine::messageLogPrintHandler());
    {
        LogCapture capture;
        engine.evaluate(QStringLiteral("print('hello', 2)"));
        const QList<LoggedMessage> messages = LogCapture::scriptMessages();
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages.first().type, QtInfoMsg);
        QCOMPARE(messages.first().text, QStringLiteral("hello\t2"));
    }
    // Filter rules hold for the whole process. With info switched off for this category, the same
    // handler must leave no message.
    QLoggingCategory::setFilterRules(QStringLiteral("mirtalune.script.info=false"));
    {
        LogCapture capture;
        engine.evaluate(QStringLiteral("print('filtered')"));
        QVERIFY(LogCapture::scriptMessages().isEmpty());
    }
    // Takes the rules back, so that later tests log under the default ones.
    QLoggingCategory::setFilterRules(QString());
}

// Setting a handler must not bring print into an engine that was opened without the base library.
void tst_HostFeatures::printWithoutBaseLibrary()
{
    LuaEngine engine(LuaEngine::StringLibrary);
    engine.setPrintHandler([](const QString &) {});
    QVERIFY(engine.globalTable().property(QStringLiteral("print")).isNull());
}

// The engine's require has to find modules both through Lua's package library and without it, so
// the rows run on one engine of each kind.
void tst_HostFeatures::requireFindsHostModules_data()
{
    QTest::addColumn<LuaEngine::StandardLibraries>("libraries");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected"); // a prefix
    QTest::addColumn<QString>("contained");

    const struct {
        const char *name;
        LuaEngine::StandardLibraries libraries;
    } engines[] = {
        { "package library", LuaEngine::StandardLibraries() },
        { "no package library", LuaEngine::BaseLibrary | LuaEngine::StringLibrary },
    };
    for (const auto &engine : engines) {
        // Fills the first column and returns the row for the other three, with the engine's name
        // in front to keep the names distinct.
        const auto row = [&](const char *name) -> QTestData & {
            QTestData &data = QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(engine.name),
                                                                                    QLatin1String(name))));
            data << engine.libraries;
            return data;
        };
        row("resource") << "return require('greeting').text" << "from resources" << "";
        // The dot in nested.deep becomes a folder separator before it replaces the "?".
        row("dots become folders") << "return require('nested.deep')" << "deep" << "";
        // This module is not among the resources, so it is found through the second search path,
        // the temporary folder.
        row("disk") << "return require('ondisk')" << "on disk" << "";
        // Here the module runs with the engine's globals, so its count loads is read from there.
        row("loaded once") << "require('greeting') require('greeting') return loads" << "1" << "";
        row("opened library") << "return tostring(require('string') == string)" << "true" << "";
        row("module that raises while loading")
            << "local ok, e = pcall(require, 'broken') return e"
            << ":/hostfeatures/modules/broken.lua:2: broken on purpose" << "";
        row("module that does not compile")
            << "local ok, e = pcall(require, 'unfinished') return e"
            << "error loading module 'unfinished' from file ':/hostfeatures/modules/unfinished.lua':" << "";
        row("missing module")
            << "local ok, e = pcall(require, 'nope') return e"
            << "module 'nope' not found:" << "\n\tno file ':/hostfeatures/modules/nope.lua'";
    }
}

void tst_HostFeatures::requireFindsHostModules()
{
    QFETCH(LuaEngine::StandardLibraries, libraries);
    QFETCH(QString, script);
    QFETCH(QString, expected);
    QFETCH(QString, contained);
    // Written before each row, though only the row "disk" reads it.
    file(QStringLiteral("ondisk.lua"), "return 'on disk'");
    LuaEngine engine(libraries);
    const QStringList paths{ QStringLiteral(":/hostfeatures/modules/?.lua"), m_dir.filePath(QStringLiteral("?.lua")) };
    engine.setModuleSearchPaths(paths);
    // The list is returned as it was set, in the same order.
    QCOMPARE(engine.moduleSearchPaths(), paths);
    const QString result = evalText(engine, script);
    QVERIFY2(result.startsWith(expected), qPrintable(result));
    QVERIFY2(result.contains(contained), qPrintable(result));
}

// Fixes the place of the host's paths in the search: behind package.preload and ahead of
// package.path.
void tst_HostFeatures::hostPathsFollowPreload_data()
{
    QTest::addColumn<QString>("setup"); // {dir} is the temporary folder
    QTest::addColumn<QString>("expected");
    QTest::newRow("before package.path") << "package.path = '{dir}/shadow/?.lua'" << "from resources";
    QTest::newRow("after package.preload")
        << "package.preload.greeting = function() return { text = 'preloaded' } end" << "preloaded";
}

void tst_HostFeatures::hostPathsFollowPreload()
{
    QFETCH(QString, setup);
    QFETCH(QString, expected);
    // file() creates no folders, so this one has to exist first.
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("shadow")));
    // A second module of the same name. Its text tells which of the two was loaded.
    file(QStringLiteral("shadow/greeting.lua"), "return { text = 'from disk' }");
    LuaEngine engine;
    engine.setModuleSearchPaths({ QStringLiteral(":/hostfeatures/modules/?.lua") });
    // Runs after the host's paths were set. In the first row they still win, so the order of the
    // searchers decides and not which setting came last.
    engine.evaluate(inFolder(setup));
    QCOMPARE(evalText(engine, QStringLiteral("return require('greeting').text")), expected);
}

// Lua 5.2 starts with four searchers. The host's one goes in second, so the old second, third and
// fourth move up by one and keep their identity.
void tst_HostFeatures::luaSearchersStay()
{
    LuaEngine engine;
    engine.evaluate(QStringLiteral("saved = {} for i, s in ipairs(package.searchers) do saved[i] = s end"));
    engine.setModuleSearchPaths({ QStringLiteral("/nowhere/?.lua") });
    // The second call must replace the paths of the first and not add another searcher: the count
    // below is 5 and would be 6 otherwise.
    engine.setModuleSearchPaths({ QStringLiteral(":/hostfeatures/modules/?.lua") });
    QCOMPARE(evalText(engine, QStringLiteral(
        "local s = package.searchers "
        "return table.concat({ #s, tostring(s[1] == saved[1]), tostring(s[3] == saved[2]), "
        "tostring(s[4] == saved[3]), tostring(s[5] == saved[4]), type(package.loadlib) }, ' ')")),
        QStringLiteral("5 true true true true function"));
    // Shows that the later paths are the ones in use.
    QCOMPARE(evalText(engine, QStringLiteral("return require('nested.deep')")), QStringLiteral("deep"));
}

void tst_HostFeatures::tostringOfWrappers_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("pattern"); // {knob} and {gauge}: the addresses of the two objects
    QTest::newRow("object with a name") << "knob" << "^Widget\\(0x{knob}, name = \"knob\"\\)$";
    QTest::newRow("object without a name") << "gauge" << "^Gauge\\(0x{gauge}\\)$";
    QTest::newRow("deleted object") << "gone" << "^QObject\\(0x0\\)$";
    QTest::newRow("method object") << "knob.setSize" << "^Method\\(setSize\\(int\\)\\)$";
    // A signal with a default argument exists twice in the meta-object, with and without it, and
    // both signatures are listed.
    QTest::newRow("overloads") << "knob.destroyed" << "^Method\\(destroyed\\(QObject\\*\\), destroyed\\(\\)\\)$";
    QTest::newRow("variant") << "point" << "^QVariant\\(QPoint, QPoint\\(1,2\\)\\)$";
    QTest::newRow("native function") << "nothing" << "^NativeFunction\\(0x[0-9a-f]+\\)$";
}

void tst_HostFeatures::tostringOfWrappers()
{
    QFETCH(QString, expression);
    QFETCH(QString, pattern);
    LuaEngine engine;
    Widget knob;
    knob.setObjectName(QStringLiteral("knob"));
    Gauge gauge;
    // On the heap, because it is deleted while its wrapper lives on. The wrapper must then show a
    // null address and not touch the object.
    auto *gone = new Widget;
    LuaValue globals = engine.globalTable();
    globals.setProperty(QStringLiteral("knob"), engine.newQObject(&knob));
    globals.setProperty(QStringLiteral("gauge"), engine.newQObject(&gauge));
    globals.setProperty(QStringLiteral("gone"), engine.newQObject(gone));
    delete gone;
    globals.setProperty(QStringLiteral("point"), engine.newVariant(QPoint(1, 2)));
    globals.setProperty(QStringLiteral("nothing"), engine.newFunction(nothing));
    const QString text = evalText(engine, QStringLiteral("return tostring(%1)").arg(expression));
    // The addresses are known only here. They are inserted in hexadecimal without a prefix, since
    // the pattern has its own 0x.
    const QRegularExpression expected(
        QString(pattern)
            .replace(QLatin1String("{knob}"), QString::number(quintptr(&knob), 16))
            .replace(QLatin1String("{gauge}"), QString::number(quintptr(&gauge), 16)));
    QVERIFY2(expected.match(text).hasMatch(), qPrintable(text));
}

// The expected text lists name and type of each member in the order in which pairs gives them: the
// fields a script added, then properties, then signals and methods.
void tst_HostFeatures::pairsOverWrappers_data()
{
    QTest::addColumn<int>("options");
    QTest::addColumn<bool>("deleted");
    QTest::addColumn<QString>("expected");
    QTest::newRow("fields, properties and methods")
        << 0 << false
        << "a=string note=number objectName=string size=number label=string area=number "
           "destroyed=userdata objectNameChanged=userdata deleteLater=userdata sizeChanged=userdata "
           "touched=userdata labelled=userdata setSize=userdata rename=userdata poke=userdata twice=userdata";
    QTest::newRow("own members only")
        << int(LuaEngine::HideInheritedMethods | LuaEngine::HideInheritedProperties) << false
        << "a=string note=number size=number label=string area=number sizeChanged=userdata "
           "touched=userdata labelled=userdata setSize=userdata rename=userdata poke=userdata twice=userdata";
    QTest::newRow("no slots, no deleteLater")
        << int(LuaEngine::HideSlots | LuaEngine::HideDeleteLater) << false
        << "a=string note=number objectName=string size=number label=string area=number "
           "destroyed=userdata objectNameChanged=userdata sizeChanged=userdata touched=userdata "
           "labelled=userdata twice=userdata";
    // The members came from the object and are gone with it. The fields live in the wrapper and
    // stay.
    QTest::newRow("deleted object keeps its fields") << 0 << true << "a=string note=number";
}

void tst_HostFeatures::pairsOverWrappers()
{
    QFETCH(int, options);
    QFETCH(bool, deleted);
    QFETCH(QString, expected);
    LuaEngine engine;
    // Owned by the test through HostOwnership. It is deleted either before pairs runs or at the
    // end, once in both cases.
    auto *widget = new Widget;
    engine.globalTable().setProperty(QStringLiteral("w"),
        engine.newQObject(widget, LuaEngine::HostOwnership, LuaEngine::QObjectWrapOptions(options)));
    // A method read before is kept by the wrapper, but is no field of it.
    engine.evaluate(QStringLiteral("w.note = 1 w.a = 'x' local m = w.twice"));
    if (deleted)
        delete widget;
    // note was assigned before a, yet a is expected first: the fields come sorted by key and not
    // in the order of assignment.
    QCOMPARE(evalText(engine, QStringLiteral(
        "local seen = {} for k, v in pairs(w) do seen[#seen + 1] = k .. '=' .. type(v) end "
        "return table.concat(seen, ' ')")), expected);
    if (!deleted)
        delete widget;
}

void tst_HostFeatures::describe_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("pattern");
    // The number key comes first and in brackets, the string keys follow in alphabetical order,
    // and a table inside a table is named but not opened.
    QTest::newRow("table with fields")
        << "return { code = 1, message = 'bad', [2] = true, inner = {} }"
        << "^table: 0x[0-9a-f]+ \\{\\[2\\] = true, code = 1, inner = table: 0x[0-9a-f]+, message = \"bad\"\\}$";
    QTest::newRow("empty table") << "return {}" << "^table: 0x[0-9a-f]+ \\{\\}$";
    // A __tostring takes the place of the list of fields, so x does not appear.
    QTest::newRow("__tostring") << "return setmetatable({ x = 1 }, { __tostring = function() return 'custom' end })"
                                << "^custom$";
    // The error of the metamethod does not reach the host. The text falls back to the bare type
    // name.
    QTest::newRow("__tostring that raises")
        << "return setmetatable({}, { __tostring = function() error('no') end })" << "^table$";
    QTest::newRow("string") << "return 'text'" << "^text$";
    QTest::newRow("number") << "return 1.5" << "^1.5$";
    QTest::newRow("boolean") << "return false" << "^false$";
    QTest::newRow("nil") << "return nil" << "^nil$";
    QTest::newRow("function") << "return print" << "^function: 0x[0-9a-f]+$";
    // A field shows 200 characters at most; the value's own text is whole.
    QTest::newRow("long field string") << "return { s = ('x'):rep(300) }"
                                       << "^table: 0x[0-9a-f]+ \\{s = \"x{200}\\.\\.\\.\"\\}$";
    // Exactly 200 characters are still shown whole, without the three dots that mark a cut.
    QTest::newRow("field string of 200 characters") << "return { s = ('x'):rep(200) }"
                                                    << "^table: 0x[0-9a-f]+ \\{s = \"x{200}\"\\}$";
    // The limit counts characters and not bytes: the 300 characters take 600 bytes, and a cut
    // after 200 bytes would leave 100 of them.
    QTest::newRow("long field of two-byte characters")
        << "return { s = ('\xc3\xa9'):rep(300) }"
        << QString::fromUtf8("^table: 0x[0-9a-f]+ \\{s = \"\xc3\xa9{200}\\.\\.\\.\"\\}$");
    QTest::newRow("long key") << "return { [('k'):rep(300)] = 1 }"
                              << "^table: 0x[0-9a-f]+ \\{k{200}\\.\\.\\. = 1\\}$";
    QTest::newRow("field with a long __tostring")
        << "return { t = setmetatable({}, { __tostring = function() return ('y'):rep(300) end }) }"
        << "^table: 0x[0-9a-f]+ \\{t = y{200}\\.\\.\\.\\}$";
    QTest::newRow("long string") << "return ('z'):rep(300)" << "^z{300}$";
    QTest::newRow("long __tostring") << "return setmetatable({ x = 1 }, { __tostring = function() return ('w'):rep(300) end })"
                                     << "^w{300}$";
}

void tst_HostFeatures::describe()
{
    QFETCH(QString, script);
    QFETCH(QString, pattern);
    LuaEngine engine;
    const QList<LuaValue> results = engine.evaluate(script);
    // Every script returns one value, nil included, so describe always has something to show.
    QCOMPARE(results.size(), 1);
    const QString text = engine.describe(results.first());
    QVERIFY2(QRegularExpression(pattern).match(text).hasMatch(), qPrintable(text));
}

// The handler fails twice, with 5 and with 6, and one pattern has to match both messages, hence
// [56].
void tst_HostFeatures::signalHandlerErrorsAreLogged_data()
{
    QTest::addColumn<QString>("raise");
    QTest::addColumn<bool>("fromScript");
    QTest::addColumn<QString>("pattern");
    QTest::newRow("message with its position") << "error('size ' .. n)" << false
                                               << "^Error in signal handler: handlers:3: size [56]$";
    // Level 0 keeps Lua from adding a position to the message. The log names the line all the
    // same, so it takes it from elsewhere than the text.
    QTest::newRow("message without a position") << "error('plain', 0)" << false
                                                << "^Error in signal handler: handlers:3: plain$";
    QTest::newRow("table") << "error({ code = n })" << false
                           << "^Error in signal handler: handlers:3: table: 0x[0-9a-f]+ \\{code = [56]\\}$";
    QTest::newRow("emitted from a script") << "error('size ' .. n)" << true
                                           << "^Error in signal handler: handlers:3: size [56]$";
}

void tst_HostFeatures::signalHandlerErrorsAreLogged()
{
    QFETCH(QString, raise);
    QFETCH(bool, fromScript);
    QFETCH(QString, pattern);
    LuaEngine engine;
    Widget widget;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&widget));
    engine.evaluate(QStringLiteral("w.sizeChanged:connect(function(n)\n"
                                   "    local unused\n"
                                   "    %1\n"
                                   "end)").arg(raise), QStringLiteral("=handlers"));
    QVERIFY(!engine.hasUncaughtException());
    // Starts after the connection is made, so that only the failures of the two calls are counted.
    LogCapture capture;
    for (int size = 5; size <= 6; ++size) {
        // Emitted from a script, the error of the handler must not end the emitting script, which
        // still returns 'done'.
        if (fromScript)
            QCOMPARE(evalText(engine, QStringLiteral("w:setSize(%1) return 'done'").arg(size)), QStringLiteral("done"));
        else
            widget.setSize(size);
    }
    const QList<LoggedMessage> messages = LogCapture::scriptMessages();
    // Once per failing call, at warning level.
    QCOMPARE(messages.size(), 2);
    for (const LoggedMessage &message : messages) {
        QCOMPARE(message.type, QtWarningMsg);
        QVERIFY2(QRegularExpression(pattern).match(message.text).hasMatch(), qPrintable(message.text));
    }
    // After an emission by the host the error is also recorded in the engine. After one from a
    // script it is only logged.
    QVERIFY(engine.hasUncaughtException() != fromScript);
}

// The exit codes of the rows follow one scheme: 0 for success, 1 when a script fails or is
// stopped, 2 when an argument or a file is not accepted.
void tst_HostFeatures::runner_data()
{
    QTest::addColumn<QStringList>("arguments"); // {dir} is the temporary folder
    QTest::addColumn<QByteArray>("input");      // closed after writing, unless it is "open"
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");        // all of standard output
    QTest::addColumn<QStringList>("errors");    // parts of standard error; {dir} is the temporary folder

    QTest::newRow("file named as Lua names files")
        << QStringList{ "{dir}/fails.lua" } << QByteArray() << 1 << ""
        << QStringList{ "error: {dir}/fails.lua:2: boom\n", "\n  [C]: in function 'error'\n",
                        "\n  {dir}/fails.lua:2: in function 'f'\n", "\n  {dir}/fails.lua:4: in ?\n" };
    QTest::newRow("command-line levels without prefixes")
        << QStringList{ "-e", "local t\nreturn t.x" } << QByteArray() << 1 << ""
        << QStringList{ "error: (command line):2: attempt to index local 't'", "\n  (command line):2: in ?\n" };
    QTest::newRow("raised table") << QStringList{ "-e", "error({ code = 1 })" } << QByteArray() << 1 << ""
                                  << QStringList{ "error: table: 0x", " {code = 1}\n" };
    // What the script prints comes as it is, while the value it returns is shown as LuaValue(2).
    QTest::newRow("standard input") << QStringList{ "-" } << QByteArray("print('from stdin') return 2") << 0
                                    << "from stdin\nLuaValue(2)\n" << QStringList();
    QTest::newRow("bytes that are no UTF-8") << QStringList{ "{dir}/latin1.lua" } << QByteArray() << 0 << "2\n"
                                             << QStringList();
    QTest::newRow("NUL byte") << QStringList{ "{dir}/stray.lua" } << QByteArray() << 1 << ""
                              << QStringList{ "stray.lua:1: unexpected symbol" };
    // "> " asks for a statement and ">> " for the rest of an unfinished one, here twice for the
    // loop. The error goes to standard error and the session goes on, so x * 2 still gives 6 and
    // the exit code is 0.
    QTest::newRow("interactive")
        << QStringList{ "-i" } << QByteArray("1 + 1\nx = 3\nfor i = 1, 2 do\nprint(i)\nend\nerror('e')\nx * 2, 'y'\n")
        << 0 << "> 2\n> > >> >> 1\n2\n> > 6\ty\n> \n" << QStringList{ "error: stdin:1: e\n" };
    QTest::newRow("demo without --run-for") << QStringList{ "--demo", "-e", "return demo.count" } << QByteArray()
                                            << 0 << "LuaValue(0)\n" << QStringList{ "--run-for" };
    // The loop runs inside Lua, where an interruption can reach it and end it as an ordinary
    // error.
    QTest::newRow("timeout interrupts") << QStringList{ "--timeout", "100", "-e", "while true do end" }
                                        << QByteArray() << 1 << "" << QStringList{ "error: Interrupted.\n" };
    // io.read waits for input that never comes, as the channel stays open. An interruption inside
    // Lua cannot reach it there, so the runner has to end the process by itself.
    QTest::newRow("timeout ends a script blocked outside Lua")
        << QStringList{ "--timeout", "100", "-e", "io.read()" } << QByteArray("open") << 1 << ""
        << QStringList{ "did not stop" };
    QTest::newRow("unreadable file") << QStringList{ "{dir}/missing.lua" } << QByteArray() << 2 << ""
                                     << QStringList{ "cannot read '{dir}/missing.lua'" };
    // 2147483647 is the largest signed 32-bit number. The row after this one shows that this value
    // itself is accepted.
    QTest::newRow("timeout past the longest refused")
        << QStringList{ "--timeout", "10000000000000", "-e", "return 1" } << QByteArray() << 2 << ""
        << QStringList{ "--timeout takes at most 2147483647 ms" };
    QTest::newRow("longest timeout") << QStringList{ "--timeout", "2147483647", "-e", "return 1" } << QByteArray()
                                     << 0 << "LuaValue(1)\n" << QStringList();
    // Running out of memory leaves no line and no backtrace, as a chunk that fails to load does;
    // the line still runs once.
    QTest::newRow("interactive line out of memory")
        << QStringList{ "--max-memory", "1000000", "-i", "-e",
                        "count = 0\n"
                        "function grow() count = count + 1 print('run ' .. count) local t = {} "
                        "for i = 1, 1e8 do t[i] = i end end" }
        << QByteArray("grow()\nprint(count)\n") << 0 << "> run 1\n> 1\n> \n"
        << QStringList{ "error: not enough memory\n" };
}

void tst_HostFeatures::runner()
{
#ifndef MIRTALUNE_RUN_PATH
    QSKIP("mirtalune-run is not built");
#else
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QStringList, errors);
    // Written anew for every row, since evaluateFile uses two of these names with other contents.
    file(QStringLiteral("fails.lua"), "local function f()\n    error('boom')\nend\nf()\n");
    file(QStringLiteral("latin1.lua"), "print(#'\xff\xfe')");
    // The size, 8 + 1 + 8 = 17 bytes, keeps the NUL byte and the second call in the file.
    file(QStringLiteral("stray.lua"), QByteArray("print(1)\0print(2)", 17));
    for (QString &argument : arguments)
        argument = inFolder(argument);
    QProcess runner;
    runner.start(QStringLiteral(MIRTALUNE_RUN_PATH), arguments);
    QVERIFY(runner.waitForStarted());
    // Closing the channel gives the runner its end of input. Without that, the rows that read
    // standard input would wait until the time below runs out.
    if (input != "open") {
        runner.write(input);
        runner.closeWriteChannel();
    }
    // A limit of 20 seconds turns a runner that hangs into a failed row instead of a stalled test.
    QVERIFY(runner.waitForFinished(20000));
    const QString standardError = QString::fromUtf8(runner.readAllStandardError());
    // Standard output has to match as a whole, so an extra line fails too. Standard error is
    // searched for parts, as it holds addresses and system texts.
    QCOMPARE(QString::fromUtf8(runner.readAllStandardOutput()), output);
    for (const QString &part : errors)
        QVERIFY2(standardError.contains(inFolder(part)), qPrintable(standardError));
    // Checked before the code, because an exit code means something only after a normal exit.
    QCOMPARE(runner.exitStatus(), QProcess::NormalExit);
    QCOMPARE(runner.exitCode(), exitCode);
#endif
}

void tst_HostFeatures::runnerReadsPipesAndDevices_data()
{
    // Left empty by the row that needs no pipe, in which case no writing process is started.
    QTest::addColumn<QString>("writer");        // a shell command that writes to {pipe}, if any
    QTest::addColumn<QStringList>("arguments"); // {pipe} is a named pipe
    QTest::addColumn<QString>("input");         // the file of standard input; {dir} is the pipe's folder
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("error");         // contained in standard error

    QTest::newRow("script") << "echo 'print(42)' > '{pipe}'" << QStringList{ "{pipe}" } << "" << 0 << "42\n" << "";
    // Lua's lexer passes blanks without end and without allocating: only interruption stops it.
    QTest::newRow("endless blanks") << "yes ' ' > '{pipe}'" << QStringList{ "--timeout", "200", "{pipe}" } << ""
                                    << 1 << "" << "error: Interrupted.\n";
    // Standard input is the folder itself, so opening it works and the first read fails.
    QTest::newRow("standard input that fails to read")
        << "" << QStringList{ "-" } << "{dir}" << 1 << "" << "error: cannot read standard input: Is a directory\n";
}

void tst_HostFeatures::runnerReadsPipesAndDevices()
{
#if !defined(MIRTALUNE_RUN_PATH) || !defined(Q_OS_UNIX)
    QSKIP("mirtalune-run is not built, or there are no named pipes");
#else
    QFETCH(QString, writer);
    QFETCH(QStringList, arguments);
    QFETCH(QString, input);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QString, error);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString pipe = dir.filePath(QStringLiteral("pipe.lua"));
    // Readable and writable for the owner alone. The pipe must exist before the shell runs, or its
    // redirection would create an ordinary file of that name.
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    QProcess writing;
    if (!writer.isEmpty()) {
        // Opening a pipe for writing blocks until someone opens it for reading, so the writer
        // needs a process of its own beside the runner.
        writing.start(QStringLiteral("sh"), { QStringLiteral("-c"), writer.replace(QLatin1String("{pipe}"), pipe) });
        QVERIFY(writing.waitForStarted());
    }
    for (QString &argument : arguments)
        argument.replace(QLatin1String("{pipe}"), pipe);
    QProcess runner;
    // The null device ends input at once in rows that do not use it. Standard input is set before
    // start, as it has no effect on a process already running.
    runner.setStandardInputFile(input.isEmpty() ? QProcess::nullDevice() : input.replace(QLatin1String("{dir}"), dir.path()));
    runner.start(QStringLiteral(MIRTALUNE_RUN_PATH), arguments);
    QVERIFY(runner.waitForStarted());
    QVERIFY(runner.waitForFinished(20000));
    const QString standardError = QString::fromUtf8(runner.readAllStandardError());
    QCOMPARE(QString::fromUtf8(runner.readAllStandardOutput()), output);
    QVERIFY2(standardError.contains(error), qPrintable(standardError));
    QCOMPARE(runner.exitCode(), exitCode);
    // Once the runner has gone, the pipe has no reader, and the next write ends even the endless
    // writer. Waiting for it here leaves no process behind when the folder is removed.
    QVERIFY(writer.isEmpty() || writing.waitForFinished(20000));
#endif
}

QTEST_MAIN(tst_HostFeatures)
#include "moc_bridgefixtures.cpp"
#include "tst_hostfeatures.moc"
