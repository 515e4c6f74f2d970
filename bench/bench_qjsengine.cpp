#include "benchcommon.h"
#include "benchhost.h"

#include <QtQml/qjsengine.h>
#include <QtQml/qqmlengine.h>

#include <memory>
#include <vector>

namespace {

// QJSEngine cannot publish a plain host function; the nearest equivalent is an invokable
// method of a published object, which is what a QJSEngine host writes instead.
class HostFunctions : public QObject
{
    Q_OBJECT
public:
    std::vector<BenchHost *> *wrapTargets = nullptr;

    Q_INVOKABLE int inc(int x) { return x + 1; }
    // The targets have a parent, so QJSEngine leaves their ownership with C++.
    Q_INVOKABLE QObject *wrap(int i) { return wrapTargets->at(size_t(i - 1)); }
};

// Objects on the C++ side stay there: without this QJSEngine would take parentless objects
// over and let its collector delete them.
QJSValue publish(QJSEngine &engine, const QString &name, QObject *object)
{
    QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
    QJSValue value = engine.newQObject(object);
    engine.globalObject().setProperty(name, value);
    return value;
}

bool evaluateNumber(benchmark::State &state, QJSEngine &engine, const QString &script, double *result)
{
    const QJSValue value = engine.evaluate(script);
    if (value.isError()) {
        bench::fail(state, value.toString());
        return false;
    }
    *result = value.toNumber();
    return true;
}

} // namespace

void W1_call_slot(benchmark::State &state)
{
    const int n = bench::scaled(bench::ScriptLoopCount);
    const QString script = bench::js::callSlotLoop(n);
    QJSEngine engine;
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
    QJSEngine engine;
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
    QJSEngine engine;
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
    QJSEngine engine;
    BenchHost host;
    publish(engine, QStringLiteral("obj"), &host);
    const QJSValue connected = engine.evaluate(QStringLiteral("var n = 0;"
                                                              " obj.ping.connect(function (x) { n += x; });"));
    if (connected.isError()) {
        bench::fail(state, connected.toString());
        return;
    }
    QJSValue globals = engine.globalObject();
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
    const QString script = bench::js::callFunctionLoop(n, QStringLiteral("fns.inc"));
    QJSEngine engine;
    HostFunctions functions;
    publish(engine, QStringLiteral("fns"), &functions);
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
    QJSEngine engine;
    engine.evaluate(bench::js::scriptFunction());
    QJSValue f = engine.globalObject().property(QStringLiteral("f"));
    if (!f.isCallable()) {
        bench::fail(state, QStringLiteral("f is not callable"));
        return;
    }
    for (auto _ : state) {
        double sum = 0;
        for (int i = 1; i <= n; ++i)
            sum += f.call({ QJSValue(i), QJSValue(1) }).toNumber();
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
    QJSEngine engine;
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
        QJSEngine engine;
        benchmark::DoNotOptimize(&engine);
    }
    bench::reportOps(state, 1);
}

void W8_memory_per_engine(benchmark::State &state)
{
    const int count = bench::scaled(bench::EngineCount);
    // Whatever the first engine of a process initialises once is not a per-engine cost.
    {
        QJSEngine first;
        first.evaluate(bench::js::trivial());
    }
    for (auto _ : state) {
        std::vector<std::unique_ptr<QJSEngine>> engines;
        engines.reserve(size_t(count));
        const qint64 before = bench::residentBytes();
        for (int i = 0; i < count; ++i) {
            engines.push_back(std::make_unique<QJSEngine>());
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
    QJSEngine engine;
    HostFunctions functions;
    functions.wrapTargets = &objects;
    publish(engine, QStringLiteral("fns"), &functions);
    engine.evaluate(QStringLiteral("(function () { var first = fns.wrap(1); })()"));
    engine.collectGarbage();
    for (auto _ : state) {
        const qint64 before = bench::residentBytes();
        double kept = 0;
        if (!evaluateNumber(state, engine, bench::js::wrapLoop(count, QStringLiteral("fns.wrap")), &kept))
            break;
        engine.collectGarbage();
        const qint64 after = bench::residentBytes();
        if (kept != count) {
            bench::fail(state, QStringLiteral("kept %1 wrappers").arg(kept));
            break;
        }
        bench::reportBytes(state, before, after, count);
    }
}

#include "bench_qjsengine.moc"
