#include "benchcommon.h"
#include "benchhost.h"

#include <QtScript/qscriptengine.h>

#include <memory>
#include <vector>

namespace {

bool evaluateNumber(benchmark::State &state, QScriptEngine &engine, const QString &script, double *result)
{
    const QScriptValue value = engine.evaluate(script);
    if (engine.hasUncaughtException()) {
        bench::fail(state, value.toString());
        return false;
    }
    *result = value.toNumber();
    return true;
}

void publish(QScriptEngine &engine, const QString &name, QObject *object)
{
    engine.globalObject().setProperty(name, engine.newQObject(object));
}

QScriptValue incFunction(QScriptContext *context, QScriptEngine *)
{
    return context->argument(0).toInt32() + 1;
}

std::vector<BenchHost *> *s_wrapTargets = nullptr;

QScriptValue wrapFunction(QScriptContext *context, QScriptEngine *engine)
{
    return engine->newQObject(s_wrapTargets->at(size_t(context->argument(0).toInt32() - 1)));
}

} // namespace

void W1_call_slot(benchmark::State &state)
{
    const int n = bench::scaled(bench::ScriptLoopCount);
    const QString script = bench::js::callSlotLoop(n);
    QScriptEngine engine;
    BenchHost host;
    publish(engine, QStringLiteral("obj"), &host);
    for (auto _ : state) {
        host.resetCalls();
        double sum = 0;
        if (!evaluateNumber(state, engine, script, &sum))
            break;
        if (sum != bench::sumOneTo(n) + n || host.calls() != n) {
            bench::fail(state, QStringLiteral("checksum mismatch: %1").arg(sum));
            break;
        }
    }
    bench::reportOps(state, n);
}

void W2_read_property(benchmark::State &state)
{
    const int n = bench::scaled(bench::ScriptLoopCount);
    const QString script = bench::js::readPropertyLoop(n);
    QScriptEngine engine;
    BenchHost host;
    host.setValue(7);
    publish(engine, QStringLiteral("obj"), &host);
    for (auto _ : state) {
        double sum = 0;
        if (!evaluateNumber(state, engine, script, &sum))
            break;
        if (sum != 7.0 * n) {
            bench::fail(state, QStringLiteral("checksum mismatch: %1").arg(sum));
            break;
        }
    }
    bench::reportOps(state, n);
}

void W3_write_property(benchmark::State &state)
{
    const int n = bench::scaled(bench::ScriptLoopCount);
    const QString script = bench::js::writePropertyLoop(n);
    QScriptEngine engine;
    BenchHost host;
    publish(engine, QStringLiteral("obj"), &host);
    for (auto _ : state) {
        host.setValue(-1);
        double ignored = 0;
        if (!evaluateNumber(state, engine, script, &ignored))
            break;
        if (host.value() != n) {
            bench::fail(state, QStringLiteral("final value %1").arg(host.value()));
            break;
        }
    }
    bench::reportOps(state, n);
}

void W4_signal_to_script(benchmark::State &state)
{
    const int n = bench::scaled(bench::ScriptLoopCount);
    QScriptEngine engine;
    BenchHost host;
    publish(engine, QStringLiteral("obj"), &host);
    const QScriptValue connected = engine.evaluate(QStringLiteral("var n = 0;"
                                                                  " obj.ping.connect(function (x) { n += x; });"));
    if (engine.hasUncaughtException()) {
        bench::fail(state, connected.toString());
        return;
    }
    QScriptValue globals = engine.globalObject();
    for (auto _ : state) {
        globals.setProperty(QStringLiteral("n"), 0);
        for (int i = 1; i <= n; ++i)
            emit host.ping(i);
        const double sum = globals.property(QStringLiteral("n")).toNumber();
        if (sum != bench::sumOneTo(n)) {
            bench::fail(state, QStringLiteral("checksum mismatch: %1").arg(sum));
            break;
        }
    }
    bench::reportOps(state, n);
}

void W5_call_host_function(benchmark::State &state)
{
    const int n = bench::scaled(bench::ScriptLoopCount);
    const QString script = bench::js::callFunctionLoop(n, QStringLiteral("inc"));
    QScriptEngine engine;
    engine.globalObject().setProperty(QStringLiteral("inc"), engine.newFunction(incFunction, 1));
    for (auto _ : state) {
        double sum = 0;
        if (!evaluateNumber(state, engine, script, &sum))
            break;
        if (sum != bench::sumOneTo(n) + n) {
            bench::fail(state, QStringLiteral("checksum mismatch: %1").arg(sum));
            break;
        }
    }
    bench::reportOps(state, n);
}

void W6_call_script_function(benchmark::State &state)
{
    const int n = bench::scaled(bench::HostCallCount);
    QScriptEngine engine;
    engine.evaluate(bench::js::scriptFunction());
    QScriptValue f = engine.globalObject().property(QStringLiteral("f"));
    if (!f.isFunction()) {
        bench::fail(state, QStringLiteral("f is not a function"));
        return;
    }
    for (auto _ : state) {
        double sum = 0;
        for (int i = 1; i <= n; ++i)
            sum += f.call(QScriptValue(), { QScriptValue(i), QScriptValue(1) }).toNumber();
        if (sum != bench::sumOneTo(n) + n) {
            bench::fail(state, QStringLiteral("checksum mismatch: %1").arg(sum));
            break;
        }
    }
    bench::reportOps(state, n);
}

void W7_table_to_variantmap(benchmark::State &state)
{
    const int n = bench::scaled(bench::TableConversionCount);
    const QString script = bench::js::tableResult();
    QScriptEngine engine;
    engine.evaluate(bench::js::table());
    for (auto _ : state) {
        qint64 checksum = 0;
        for (int i = 0; i < n; ++i) {
            const QVariantMap map = engine.evaluate(script).toVariant().toMap();
            checksum += map.size() + map.value(QStringLiteral("k1000")).toInt();
        }
        if (checksum != qint64(n) * (bench::TableKeyCount + 1000)) {
            bench::fail(state, QStringLiteral("checksum mismatch: %1").arg(checksum));
            break;
        }
    }
    bench::reportOps(state, n);
}

void W8_engine_create_destroy(benchmark::State &state)
{
    for (auto _ : state) {
        QScriptEngine engine;
        benchmark::DoNotOptimize(&engine);
    }
    bench::reportOps(state, 1);
}

void W8_memory_per_engine(benchmark::State &state)
{
    const int count = bench::scaled(bench::EngineCount);
    // Whatever the first engine of a process initialises once is not a per-engine cost.
    {
        QScriptEngine first;
        first.evaluate(bench::js::trivial());
    }
    for (auto _ : state) {
        std::vector<std::unique_ptr<QScriptEngine>> engines;
        engines.reserve(size_t(count));
        const qint64 before = bench::residentBytes();
        for (int i = 0; i < count; ++i) {
            engines.push_back(std::make_unique<QScriptEngine>());
            engines.back()->evaluate(bench::js::trivial());
        }
        const qint64 after = bench::residentBytes();
        bench::reportBytes(state, before, after, count);
    }
}

void W8_memory_per_wrapper(benchmark::State &state)
{
    const int count = bench::scaled(bench::WrapperCount);
    // The objects and the engine exist before the baseline: only the wrappers are measured.
    QObject parent;
    std::vector<BenchHost *> objects;
    objects.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        objects.push_back(new BenchHost(&parent));
    s_wrapTargets = &objects;
    QScriptEngine engine;
    engine.globalObject().setProperty(QStringLiteral("wrap"), engine.newFunction(wrapFunction, 1));
    engine.evaluate(QStringLiteral("(function () { var first = wrap(1); })()"));
    engine.collectGarbage();
    for (auto _ : state) {
        const qint64 before = bench::residentBytes();
        double kept = 0;
        if (!evaluateNumber(state, engine, bench::js::wrapLoop(count, QStringLiteral("wrap")), &kept))
            break;
        engine.collectGarbage();
        const qint64 after = bench::residentBytes();
        if (kept != count) {
            bench::fail(state, QStringLiteral("kept %1 wrappers").arg(kept));
            break;
        }
        bench::reportBytes(state, before, after, count);
    }
    s_wrapTargets = nullptr;
}
