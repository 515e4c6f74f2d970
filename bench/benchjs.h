#ifndef BENCHJS_H
#define BENCHJS_H

#include "benchdrivers.h"

#include <QtCore/qvariant.h>

#include <optional>

namespace bench {

// What QJSEngine and QScriptEngine do alike, on top of a Binding that supplies the rest of the
// drivers' System: Engine and its Function (value) type, publish, publishInc, publishWrap,
// addCall and error, and
//
//   hostFunction(name)                 the expression by which scripts reach a host function
//   isError(engine, value)             whether evaluating a chunk failed
//   isFunction(value)
template <typename Binding>
struct JsSystem : Binding, JsScripts
{
    using Engine = typename Binding::Engine;

    static QString callFunctionLoop(int n)
    {
        return JsScripts::callFunctionLoop(n, Binding::hostFunction(QStringLiteral("inc")));
    }

    static QString wrapLoop(int n)
    {
        return JsScripts::wrapLoop(n, Binding::hostFunction(QStringLiteral("wrap")));
    }

    static QString firstWrap() { return JsScripts::firstWrap(Binding::hostFunction(QStringLiteral("wrap"))); }

    static bool evaluateNumber(benchmark::State &state, Engine &engine, const QString &script, double *result)
    {
        const auto value = engine.evaluate(script);
        if (Binding::isError(engine, value)) {
            fail(state, value.toString());
            return false;
        }
        *result = value.toNumber();
        return true;
    }

    static bool run(benchmark::State &state, Engine &engine, const QString &script)
    {
        double ignored = 0;
        return evaluateNumber(state, engine, script, &ignored);
    }

    static std::optional<typename Binding::Function> defineFunction(benchmark::State &state, Engine &engine)
    {
        engine.evaluate(scriptFunction());
        const auto f = engine.globalObject().property(QStringLiteral("f"));
        if (!Binding::isFunction(f)) {
            fail(state, QStringLiteral("f is not a function"));
            return std::nullopt;
        }
        return f;
    }

    static auto globals(Engine &engine) { return engine.globalObject(); }

    template <typename Value>
    static void resetSum(Value &globals) { globals.setProperty(QStringLiteral("n"), 0); }

    template <typename Value>
    static double sum(const Value &globals) { return globals.property(QStringLiteral("n")).toNumber(); }

    static QVariantMap map(Engine &engine, const QString &script)
    {
        return engine.evaluate(script).toVariant().toMap();
    }

    static void collectGarbage(Engine &engine) { engine.collectGarbage(); }
};

} // namespace bench

#endif // BENCHJS_H
