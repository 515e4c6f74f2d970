/*
 * Fits QScriptEngine to the binding interface of bench::JsSystem, whose drivers become this
 * executable's workloads. The host object and the native functions are published as properties of
 * the global object, where the shared JavaScript finds them by name. Errors are taken from the
 * engine's uncaught exception state.
 */
#include "benchjs.h"

#include <QtScript/qscriptengine.h>

namespace {

QScriptValue incFunction(QScriptContext *context, QScriptEngine *)
{
    return context->argument(0).toInt32() + 1;
}

QScriptValue wrapFunction(QScriptContext *context, QScriptEngine *engine)
{
    // newQObject leaves ownership with C++ by default, so collecting the wrapper does not delete
    // the target.
    return engine->newQObject(bench::WrapTargets::at(context->argument(0).toInt32()));
}

struct QScriptEngineBinding
{
    using Engine = QScriptEngine;
    using Function = QScriptValue;

    static void publish(QScriptEngine &engine, BenchHost *host)
    {
        engine.globalObject().setProperty(QStringLiteral("obj"), engine.newQObject(host));
    }

    static void publishInc(QScriptEngine &engine)
    {
        // The 1 is the function's declared length, not a limit on its arguments.
        engine.globalObject().setProperty(QStringLiteral("inc"), engine.newFunction(incFunction, 1));
    }

    static void publishWrap(QScriptEngine &engine)
    {
        engine.globalObject().setProperty(QStringLiteral("wrap"), engine.newFunction(wrapFunction, 1));
    }

    static QString hostFunction(const QString &name) { return name; }

    // The value is ignored because the engine itself records the exception.
    static bool isError(QScriptEngine &engine, const QScriptValue &) { return engine.hasUncaughtException(); }

    // A failing signal handler is an uncaught exception of the engine.
    static QString error(QScriptEngine &engine)
    {
        return engine.hasUncaughtException() ? engine.uncaughtException().toString() : QString();
    }

    static bool isFunction(const QScriptValue &f) { return f.isFunction(); }

    // A failed call's result converts to NaN, which the checksum shows.
    static void addCall(QScriptValue &f, int a, int b, double *sum)
    {
        *sum += f.call(QScriptValue(), { QScriptValue(a), QScriptValue(b) }).toNumber();
    }
};

} // namespace

const bench::Workloads bench::workloads = bench::Drivers<bench::JsSystem<QScriptEngineBinding>>::workloads();
