#ifndef LUAENGINE_H
#define LUAENGINE_H

#include "mirtalune_global.h"
#include "luacontext.h"
#include "luavalue.h"

#include <QtCore/qobject.h>
#include <QtCore/qstringlist.h>

#include <functional>

class LuaEnginePrivate;

/*!
    \file luaengine.h
    \brief The LuaEngine class and the NativeFunction type.
*/

/*!
    A host function published to scripts with LuaEngine::newFunction(). It receives the call's
    \a context (arguments, data value) and its \a engine, and returns the script's result: an
    invalid LuaValue gives the script no value, LuaEngine::nullValue() one \c nil. It runs on
    the engine's thread. An error recorded with LuaContext::throwError() or
    LuaContext::throwValue() is raised in the script after it returns; a \c std::exception that
    escapes it is raised as its \c what() text, any other C++ exception as
    "Unknown C++ exception.".
*/
typedef LuaValue (*NativeFunction)(LuaContext *context, LuaEngine *engine);

/*!
    \class LuaEngine
    \brief A Lua 5.2 state that runs scripts and publishes the host's objects and functions to them.

    The host creates an engine, chooses the standard libraries its scripts get, and evaluates
    chunks of Lua source with evaluate(), evaluateSource() or evaluateFile(); every value a
    chunk returns comes back as a LuaValue. newQObject() publishes a QObject (scripts read and
    write its properties, call its slots and methods, connect its signals to Lua functions),
    newFunction() a C++ function. When a script fails, the engine's error record tells the
    error value, its line and a backtrace.

    \code
    LuaEngine engine;
    engine.globalTable().setProperty("greeting", LuaValue("Hello"));
    const QList<LuaValue> results = engine.evaluate("return greeting .. ', world'");
    qDebug() << results.value(0); // LuaValue("Hello, world")
    \endcode

    \par Threads
    An engine, its values and the objects its scripts create belong to the thread that created
    the engine: call its functions there, and destroy it there. From any other thread only
    setInterrupted() and isInterrupted() may be called. Any number of engines may run at the
    same time, each on its own thread.

    \par Destruction
    Destroying the engine collects every Lua object, so objects it owns are deleted with it at
    the latest; LuaValue handles that remain become invalid. From inside a native function, a
    slot or a signal handler that the engine is running, use deleteLater(): the deletion waits
    until the last call into or out of the engine has returned. Never \c delete the engine from
    inside such a call.
*/
class MIRTALUNE_EXPORT LuaEngine : public QObject
{
    Q_OBJECT
public:
    //! The Lua standard libraries an engine can open for its scripts.
    enum StandardLibrary {
        BaseLibrary = 0x001,      //!< The base functions (\c print, \c pairs, \c load, \c setmetatable...).
        TableLibrary = 0x002,     //!< \c table.
        IoLibrary = 0x004,        //!< \c io: files and processes; leave it out for untrusted scripts.
        OsLibrary = 0x008,        //!< \c os: time, environment, files and processes; leave it out for untrusted scripts.
        StringLibrary = 0x010,    //!< \c string, also the metatable of strings.
        MathLibrary = 0x020,      //!< \c math.
        DebugLibrary = 0x040,     //!< \c debug: reaches any metatable, upvalue and hook; leave it out for untrusted scripts.
        PackageLibrary = 0x080,   //!< \c package and \c require, which can load native code; leave it out for untrusted scripts.
        CoroutineLibrary = 0x100, //!< \c coroutine.
        Bit32Library = 0x200      //!< \c bit32.
    };
    //! A combination of StandardLibrary values.
    Q_DECLARE_FLAGS(StandardLibraries, StandardLibrary)

    /*!
        Who deletes a published QObject when Lua collects the engine's last wrapper of it. Any
        value other than these behaves as HostOwnership.
    */
    enum ValueOwnership : int {
        HostOwnership = 0,          //!< The host deletes the object; collection leaves it alone.
        EngineOwnership = 1,        //!< The object is deleted when its last wrapper is collected, if it still exists.
        ParentOrEngineOwnership = 2 //!< As EngineOwnership, but only when the object has no parent then.
    };

    //! What a wrapper made by newQObject() hides from scripts, or adds.
    enum QObjectWrapOption {
        HideChildObjects = 0x1,        //!< Child objects are not reachable by their \c objectName.
        HideInheritedMethods = 0x2,    //!< Only the methods the object's own class declares are reachable.
        HideInheritedProperties = 0x4, //!< Only the properties the object's own class declares are reachable, for reading and writing; dynamic properties and \c objectName are hidden too (also from \c tostring).
        HideDeleteLater = 0x10,        //!< \c deleteLater is not reachable.
        HideSlots = 0x20,              //!< Slots are not reachable.
        CreateDynamicProperties = 0x100 //!< Writing an undeclared name sets a dynamic property instead of a field of the wrapper; not with HideInheritedProperties, under which hidden names, dynamic ones included, are written as fields.
    };
    //! A combination of QObjectWrapOption values.
    Q_DECLARE_FLAGS(QObjectWrapOptions, QObjectWrapOption)

    //! Constructs an engine with all ten standard libraries open, as a child of \a parent.
    explicit LuaEngine(QObject *parent = nullptr);
    /*!
        Constructs an engine with the standard \a libraries open, as a child of \a parent. No
        flags at all opens what \c luaL_openlibs opens; bits above Bit32Library select nothing.
        An engine for which Lua cannot allocate a state fails every evaluation with
        "not enough memory".

        \code
        LuaEngine engine(LuaEngine::BaseLibrary | LuaEngine::StringLibrary | LuaEngine::TableLibrary);
        \endcode
    */
    LuaEngine(QFlags<StandardLibrary> libraries, QObject *parent = nullptr);
    /*!
        Destroys the engine and its Lua state. Script finalisers and handlers that still run
        share a bound of ten million instructions; past it they are stopped with a message in
        Qt's log. Call it on the engine's thread, outside any call into the engine.
    */
    ~LuaEngine() override;

    /*!
        Runs a full collection cycle. Wrappers that nothing refers to any more are collected,
        deleting the objects they own.
    */
    void collectGarbage();
    //! Returns this engine's \c nil, a valid value for which LuaValue::isNull() is \c true.
    LuaValue nullValue() const;
    /*!
        Returns the context of the native function that is running now, or the engine's own
        context (no arguments, no data value) when none is. The engine owns it.
    */
    LuaContext *currentContext() const;

    /*!
        Evaluates \a script, Lua source text, as a chunk named \a chunkName in the global
        environment, and returns the values the chunk returns.

        The error record is cleared first. When the chunk does not compile or raises, the result
        is an empty list and hasUncaughtException() is \c true; the run is stopped by
        interruption, the instruction budget and the memory cap (see setInterrupted()).

        \code
        const QList<LuaValue> results = engine.evaluate("return 1 + 1, 'x'", "config");
        if (engine.hasUncaughtException())
            qWarning() << engine.uncaughtException().toString();
        \endcode
    */
    QList<LuaValue> evaluate(const QString &script, const QString &chunkName = QStringLiteral("chunk"));
    //! Empties the error record.
    void clearExceptions();
    /*!
        Returns \c true if the error record holds an error: the last top-level evaluation
        failed, or a later call, a signal handler or a nested call failed since.
    */
    bool hasUncaughtException() const;
    /*!
        Returns the recorded error value, any Lua value: a raised table comes back as that table,
        a raised \c nil as a null value. Invalid when the record is empty.
    */
    LuaValue uncaughtException() const;
    /*!
        Returns the current line of the innermost level when the error was raised: -1 when the
        script called \c error (whose message carries the position itself), 0 for errors while
        loading and for an empty record.
    */
    int uncaughtExceptionLineNumber() const;
    /*!
        Returns the backtrace of the recorded error, one entry per level, innermost first, as
        "compute at config:4."; native levels read "<native>". Stacks deeper than 120 levels keep
        the innermost 100 and the outermost 20, with one entry "... N levels omitted ..." between.
    */
    QStringList uncaughtExceptionBacktrace() const;

    /*!
        Evaluates \a script as evaluate() does, in \a environment, a table (or other Lua object)
        of this engine that serves the chunk as its globals, so that chunks given separate tables
        do not see each other's globals; functions the chunk defines keep it. Any other
        environment (a plain value, \c nil, another engine's table) fails with
        "The environment is no table of this engine." and runs nothing. Source text only:
        precompiled chunks are refused.
    */
    QList<LuaValue> evaluate(const QString &script, const QString &chunkName, const LuaValue &environment);
    /*!
        Evaluates Lua source given as bytes, which reach Lua unchanged (NUL bytes and bytes that
        are no UTF-8 included), as a chunk named \a chunkName. An invalid \a environment means
        the globals; otherwise it is used as by the environment form of evaluate(). Source text
        only.
    */
    QList<LuaValue> evaluateSource(const QByteArray &source, const QString &chunkName,
                                   const LuaValue &environment = LuaValue());
    /*!
        Evaluates a file from disk or from Qt's resources (":/..."), read through QFile and named
        "@fileName" as Lua names files, so that messages read "fileName:line:". A first line
        starting with '#' is skipped, as Lua's \c loadfile does. A file that cannot be read
        leaves "cannot open ..." in the error record (line 0, no backtrace) and returns an empty
        list. \a environment is used as by evaluateSource(). Source text only.

        \code
        engine.evaluateFile(QStringLiteral(":/scripts/init.lua"));
        \endcode
    */
    QList<LuaValue> evaluateFile(const QString &fileName, const LuaValue &environment = LuaValue());

    /*!
        A receiver of the lines a script prints; see setPrintHandler(). It is called on the
        engine's thread.
    */
    typedef std::function<void(const QString &line)> PrintHandler;
    /*!
        Sets where the base library's \c print writes. The \a handler receives each printed line
        (the values as \c tostring gives them, joined by tabs, without the line break); an
        exception it throws is raised in the script as a native function's is. An empty handler
        writes to standard output, as Lua's \c print does, which is also what \c print does until
        this is called. It replaces the global \c print, so call it before scripts or sandboxes
        copy \c print. Without the base library it installs nothing.

        The line is built on the host side. Under a memory cap (setMemoryLimit()) it counts as
        three times its bytes (the bytes and the QString made of them), and a line past what
        the cap leaves raises Lua's "not enough memory", as does a line that the host cannot
        allocate; a line longer than a QString can hold (about 2^30 bytes) raises
        "line too long for 'print'". A line that fits is handed over whole.

        \code
        engine.setPrintHandler([](const QString &line) { log.append(line); });
        \endcode
    */
    void setPrintHandler(const PrintHandler &handler);
    /*!
        Returns a handler that writes each line to Qt's message log as an info message of the
        logging category "mirtalune.script", which \c QT_LOGGING_RULES can filter. Errors raised
        by Lua functions connected to signals are logged as warnings of the same category,
        whatever the print handler. May be called from any thread.
    */
    static PrintHandler messageLogPrintHandler();

    /*!
        Sets the patterns in which \c require looks for Lua modules, as \c package.path has
        them: each '?' is the module name with its dots turned into '/', as in
        ":/scripts/?.lua" or "/usr/share/app/?/init.lua". With the package library open they
        are searched right after \c package.preload, before \c package.path and the native
        searchers; without it they give the engine a \c require of its own that searches them
        alone. Modules are read as evaluateFile() reads files, source text only, and run in the
        engine's globals; the \c require of an environment made by newEnvironment() searches
        these patterns only and runs its modules in that environment. A module that raises while
        it loads raises out of \c require; one that does not compile raises
        "error loading module ...".
    */
    void setModuleSearchPaths(const QStringList &patterns);
    //! Returns the patterns set with setModuleSearchPaths(); empty until then.
    QStringList moduleSearchPaths() const;

    /*!
        Returns a new table to pass as the environment of evaluate(), evaluateSource() or
        evaluateFile(), one per plugin: chunks given different environments share no globals
        and cannot change each other's libraries or modules.

        Of the \a libraries asked for (by default those of a plugin host: base, string, table,
        math, coroutine and bit32), the environment gets those the engine opened. The base
        library gives \c assert, \c error, \c ipairs, \c next, \c pairs, \c pcall, \c print,
        \c rawequal, \c rawget, \c rawlen, \c rawset, \c select, \c setmetatable, \c tonumber,
        \c tostring, \c type, \c unpack, \c xpcall and \c _VERSION as the globals hold them
        (so call setPrintHandler() first), and \c _G, the environment itself; never \c load,
        \c loadstring, \c dofile, \c loadfile, \c getmetatable or \c collectgarbage. Every other
        library comes as a copy of its table of its own. PackageLibrary selects nothing; IoLibrary,
        OsLibrary and DebugLibrary give the real files, process and debug functions, which reach
        beyond any environment. No flags give an environment with \c require alone.

        Every environment has its own \c require and its own table of loaded modules, which
        starts with its library copies: \c require('string') gives the environment's copy, the
        name of a library it was not given is searched as any module, and \c "" and \c "_G" name
        no module. Modules are looked for on the patterns of setModuleSearchPaths() only (as they
        are at the call; \c package.preload, \c package.path and native modules are never
        searched), run with the environment as their globals and are loaded once per
        environment. Do not put the engine's own \c require into an environment.

        Strings' methods (\c s:upper()) still reach the engine's string library through the
        metatable that all strings share, and the connections of an object that several
        environments were given are the engine's: \c sig:disconnect() with no receiver ends
        those that other environments made too. Returns an invalid value when the engine has no memory
        left.

        \code
        LuaValue env = engine.newEnvironment();
        env.setProperty("app", engine.newQObject(&application));
        engine.evaluateFile("plugins/clock.lua", env);
        \endcode
    */
    LuaValue newEnvironment(StandardLibraries libraries = StandardLibraries(BaseLibrary) | StringLibrary
                                | TableLibrary | MathLibrary | CoroutineLibrary | Bit32Library);

    /*!
        Returns a text of \a value for people: what Lua's \c tostring gives (honouring
        \c __tostring), and for a table without \c __tostring its fields as well,
        "table: 0x... {code = 1}". The value's own text is whole; of the fields, at most 16
        are shown, followed by "..." when there are more, and a field's key or value longer
        than 200 characters shows its first 200 followed by "...". An invalid value, a value
        of another engine and an error in \c __tostring give an empty string or the value's
        type name; the error record is left alone.
    */
    QString describe(const LuaValue &value);

    //! Returns the table of the engine's globals; an invalid value when the engine has no memory left.
    LuaValue globalTable() const;
    //! Returns a new, empty table; an invalid value when the engine has no memory left.
    LuaValue newObject();
    /*!
        Returns a new Lua value that calls \a function when a script calls it, with \a data
        available through LuaContext::data() and LuaValue::data(). A \a data value that is a
        Lua object of this engine is kept where Lua's collector sees it, so it may refer back to
        the function. Returns an invalid value when the engine has no memory left.

        \code
        static LuaValue add(LuaContext *context, LuaEngine *)
        {
            return context->argument(0).toDouble() + context->argument(1).toDouble();
        }

        engine.globalTable().setProperty("add", engine.newFunction(add));
        \endcode
    */
    LuaValue newFunction(NativeFunction function, const LuaValue &data = LuaValue());
    /*!
        Returns the engine's wrapper of \a object under \a options, which hide members from
        scripts, made if there is none. An engine has one wrapper per object and set of options,
        however the object reaches scripts (newQObject(), a child by name, a property value, a
        method's result, a signal's argument, toLuaValue()), so a wrapper compares equal to
        itself, serves as a table key and keeps its script-side fields; other options give
        another wrapper, with fields of its own. A wrapper with fields stays while its object
        lives, unless collecting it is what would delete the object. A wrapper never keeps its
        object alive and never dangles: once the object is deleted, it reads as \c nil members and
        calls through it raise "Invalid 'this' object.", and an object later made at the same
        address gets a wrapper of its own.

        The \a ownership becomes the object's, as setObjectOwnership() would set it: it says who
        deletes the object when Lua collects the last of its wrappers.

        When the engine cannot make the wrapper (its memory cap is reached, or it is being
        destroyed), the result is invalid, and an object handed over with EngineOwnership (or
        ParentOrEngineOwnership and no parent) that has no other wrapper is deleted with
        QObject::deleteLater(). The object
        may live in another thread; its properties are still read and its slots called on the
        engine's thread.

        \code
        engine.globalTable().setProperty("counter",
            engine.newQObject(new Counter, LuaEngine::EngineOwnership, LuaEngine::HideDeleteLater));
        \endcode
    */
    LuaValue newQObject(QObject *object, ValueOwnership ownership = HostOwnership,
                        QObjectWrapOptions options = QObjectWrapOptions());
    /*!
        Returns a new variant userdata that holds a copy of \a value, whatever its type, for
        scripts to keep and hand back to host methods unchanged. Returns an invalid value when the
        engine has no memory left.
    */
    LuaValue newVariant(const QVariant &value);
    /*!
        Returns the value that \a value becomes when it reaches a script, as property values and
        method results do: a QVariantMap becomes a table, a \c QObject pointer a wrapper, a type
        without a Lua form an opaque variant, and so on. Returns an invalid value when the engine
        has no memory left.
    */
    LuaValue toLuaValue(const QVariant &value);

    /*!
        Sets the \a ownership of \a object, as QJSEngine's does: whether the engine deletes the
        object when Lua collects the last of its wrappers, however they were made (newQObject(),
        a property value, a method's result, a signal's argument, toLuaValue()). A factory slot
        hands a new object to the script with EngineOwnership, and the object is deleted once the
        script lets go of it. Without a call an object is the host's; setting HostOwnership
        forgets the entry. newQObject() sets the ownership it is given: the last call wins. A
        null \a object is ignored.
    */
    void setObjectOwnership(QObject *object, ValueOwnership ownership);
    //! Returns the ownership of \a object, as setObjectOwnership() or newQObject() set it; HostOwnership if none.
    ValueOwnership objectOwnership(QObject *object) const;

    /*!
        Sets or clears the interruption flag. An interrupted engine raises "Interrupted." in the
        running script at its next check (every thousand VM instructions, script finalisers
        included) and in every script after it until the flag is cleared, so a \c pcall loop
        cannot swallow it. The direct signal-to-slot connections that its scripts made end at
        their next emission and do not come back. Safe to call from any thread.

        \code
        QTimer::singleShot(1000, [&engine] { engine.setInterrupted(true); });
        engine.evaluate(untrusted);          // "Interrupted." once a second has passed
        engine.setInterrupted(false);
        \endcode
    */
    void setInterrupted(bool interrupted);
    //! Returns \c true while the interruption flag is set. Safe to call from any thread.
    bool isInterrupted() const;
    /*!
        Bounds the Lua VM instructions of one top-level evaluate() or LuaValue::call(), nested
        runs (native functions calling back into Lua, signal handlers) included; past it the
        script raises "Instruction limit exceeded.". The handlers that one emission of the host
        reaches share one budget too, those reached through slots that scripts connected to it
        included; once it is spent, the rest are not called. The budget is counted in steps of a
        thousand instructions; connecting, disconnecting and each delivery to a handler count as
        a hundred. 0, and any negative \a count, mean no limit.
    */
    void setInstructionLimit(qint64 count);
    //! Returns the instruction limit; 0 for none.
    qint64 instructionLimit() const;
    /*!
        Caps the bytes the engine's Lua state holds: past it allocations fail with Lua's
        "not enough memory" error, which lands in the error record like any error, and host
        operations give their neutral results. 0, and any negative \a bytes, mean no cap.

        \code
        engine.setMemoryLimit(engine.memoryUsage() + 16 * 1024 * 1024);
        \endcode
    */
    void setMemoryLimit(qint64 bytes);
    //! Returns the memory cap in bytes; 0 for none.
    qint64 memoryLimit() const;
    //! Returns the bytes the engine's Lua state holds now.
    qint64 memoryUsage() const;

protected:
    /*!
        Handles \a event as QObject does, but holds back a deleteLater() that arrives while a
        call into or out of the engine runs: the deletion is posted again once the last such
        call has returned.
    */
    bool event(QEvent *event) override;

private:
    LuaValue valueFromVariant(const QVariant &value);

    Q_DISABLE_COPY(LuaEngine)
    Q_DECLARE_PRIVATE_D(d, LuaEngine)
    LuaEnginePrivate *d;
    friend class LuaEnginePrivate;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(LuaEngine::StandardLibraries)
Q_DECLARE_OPERATORS_FOR_FLAGS(LuaEngine::QObjectWrapOptions)

#endif // LUAENGINE_H
