#ifndef LUAENGINE_H
#define LUAENGINE_H

#include "mirtalune_global.h"
#include "luacontext.h"
#include "luavalue.h"

#include <QtCore/qobject.h>
#include <QtCore/qstringlist.h>

#include <functional>

class LuaEnginePrivate;

// A host function published to scripts with LuaEngine::newFunction.
typedef LuaValue (*NativeFunction)(LuaContext *context, LuaEngine *engine);

class MIRTALUNE_EXPORT LuaEngine : public QObject
{
    Q_OBJECT
public:
    enum StandardLibrary {
        BaseLibrary = 0x001,
        TableLibrary = 0x002,
        IoLibrary = 0x004,
        OsLibrary = 0x008,
        StringLibrary = 0x010,
        MathLibrary = 0x020,
        DebugLibrary = 0x040,
        PackageLibrary = 0x080,
        CoroutineLibrary = 0x100,
        Bit32Library = 0x200
    };
    Q_DECLARE_FLAGS(StandardLibraries, StandardLibrary)

    // Any value other than these behaves as HostOwnership.
    enum ValueOwnership : int {
        HostOwnership = 0,
        EngineOwnership = 1,
        ParentOrEngineOwnership = 2
    };

    enum QObjectWrapOption {
        HideChildObjects = 0x1,
        HideInheritedMethods = 0x2,
        HideInheritedProperties = 0x4,
        HideDeleteLater = 0x10,
        HideSlots = 0x20,
        CreateDynamicProperties = 0x100
    };
    Q_DECLARE_FLAGS(QObjectWrapOptions, QObjectWrapOption)

    // Opens all ten standard libraries.
    explicit LuaEngine(QObject *parent = nullptr);
    // No flags at all opens what luaL_openlibs opens; bits above Bit32Library select nothing.
    LuaEngine(QFlags<StandardLibrary> libraries, QObject *parent = nullptr);
    ~LuaEngine() override;

    void collectGarbage();
    LuaValue nullValue() const;
    LuaContext *currentContext() const;

    QList<LuaValue> evaluate(const QString &script, const QString &chunkName = QStringLiteral("chunk"));
    void clearExceptions();
    bool hasUncaughtException() const;
    LuaValue uncaughtException() const;
    int uncaughtExceptionLineNumber() const;
    QStringList uncaughtExceptionBacktrace() const;

    // Evaluates in `environment`, a table (or other Lua object) of this engine that serves the
    // chunk as its globals, so that chunks given separate tables do not see each other's
    // globals. Source text only.
    QList<LuaValue> evaluate(const QString &script, const QString &chunkName, const LuaValue &environment);
    // Evaluates Lua source given as bytes, which reach Lua unchanged (NUL bytes and bytes that
    // are no UTF-8 included); an invalid environment means the globals. Source text only.
    QList<LuaValue> evaluateSource(const QByteArray &source, const QString &chunkName,
                                   const LuaValue &environment = LuaValue());
    // Evaluates a file from disk or from Qt's resources (":/..."), named "@fileName" as Lua
    // names files, so that messages read "fileName:line:". A first line starting with '#' is
    // skipped, as Lua's loadfile does. A file that cannot be read leaves "cannot open ..." in
    // the error record. Source text only.
    QList<LuaValue> evaluateFile(const QString &fileName, const LuaValue &environment = LuaValue());

    // Where the base library's print writes. The handler receives each printed line (the
    // values as tostring gives them, joined by tabs, without the line break); an exception
    // it throws is raised in the script as a native function's is. An empty handler writes to
    // standard output, as Lua's print does, which is also what print does until this is called.
    // It replaces the global print, so call it before scripts or sandboxes copy print.
    typedef std::function<void(const QString &line)> PrintHandler;
    void setPrintHandler(const PrintHandler &handler);
    // A handler that writes each line to Qt's message log as an info message of the logging
    // category "mirtalune.script", which QT_LOGGING_RULES can filter. Errors raised by Lua
    // functions connected to signals are logged as warnings of the same category.
    static PrintHandler messageLogPrintHandler();

    // Patterns in which require looks for Lua modules, as package.path has them: each '?' is
    // the module name with its dots turned into '/', as in ":/scripts/?.lua" or
    // "/usr/share/app/?/init.lua". With the package library open they are searched right
    // after package.preload, before package.path and the native searchers; without it they
    // give the engine a require of its own that searches them alone.
    void setModuleSearchPaths(const QStringList &patterns);
    QStringList moduleSearchPaths() const;

    // A text of the value for people: what Lua's tostring gives (honouring __tostring), and
    // for a table without __tostring its fields as well, "table: 0x... {code = 1}".
    QString describe(const LuaValue &value);

    LuaValue globalTable() const;
    LuaValue newObject();
    LuaValue newFunction(NativeFunction function, const LuaValue &data = LuaValue());
    LuaValue newQObject(QObject *object, ValueOwnership ownership = HostOwnership,
                        QObjectWrapOptions options = QObjectWrapOptions());
    LuaValue newVariant(const QVariant &value);
    // The value that `value` becomes when it reaches a script, as property values and method
    // results do: a QVariantMap becomes a table, a QObject * a wrapper, and so on.
    LuaValue toLuaValue(const QVariant &value);

    // The ownership that every wrapper the engine makes of `object` by itself gets (a property
    // value, a method's result, a signal's argument, toLuaValue), as QJSEngine's does: a
    // factory slot hands a new object to the script with EngineOwnership, and the object is
    // deleted when the script's wrapper is collected. Without a call, such wrappers get
    // HostOwnership. newQObject keeps the ownership it is given.
    void setObjectOwnership(QObject *object, ValueOwnership ownership);
    ValueOwnership objectOwnership(QObject *object) const;

    // Control over running scripts. An interrupted engine raises "Interrupted." in the running
    // script at its next check and in every script after it until the flag is cleared, and
    // ends its scripts' signal-to-slot connections at their next emission; safe to call from
    // any thread, as isInterrupted() is. The instruction limit (0: none) bounds the Lua VM
    // instructions of one top-level evaluate() or LuaValue::call(), nested runs included, and
    // raises "Instruction limit exceeded."; both are checked every thousand instructions, script
    // finalisers included. The memory
    // limit (0: none) caps the bytes the Lua state holds: past it allocations fail with Lua's
    // "not enough memory" error.
    void setInterrupted(bool interrupted);
    bool isInterrupted() const;
    void setInstructionLimit(qint64 count);
    qint64 instructionLimit() const;
    void setMemoryLimit(qint64 bytes);
    qint64 memoryLimit() const;
    qint64 memoryUsage() const;

protected:
    // Holds back a deleteLater() that arrives while a call into or out of the engine runs.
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
