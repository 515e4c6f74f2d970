#ifndef LUAENGINE_H
#define LUAENGINE_H

#include "mirtalune_global.h"
#include "luacontext.h"
#include "luavalue.h"

#include <QtCore/qobject.h>
#include <QtCore/qstringlist.h>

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

    LuaValue globalTable() const;
    LuaValue newObject();
    LuaValue newFunction(NativeFunction function, const LuaValue &data = LuaValue());
    LuaValue newQObject(QObject *object, ValueOwnership ownership = HostOwnership,
                        QObjectWrapOptions options = QObjectWrapOptions());
    LuaValue newVariant(const QVariant &value);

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
