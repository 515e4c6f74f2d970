#include "benchcommon.h"
#include "benchhost.h"

#include <luaengine.h>

#include <memory>
#include <vector>

namespace {

QString errorOf(const LuaEngine &engine)
{
    return engine.hasUncaughtException() ? engine.uncaughtException().toString()
                                         : QStringLiteral("no result");
}

// Evaluates a workload chunk and hands back its first result as a number; a script error or
// a missing result fails the benchmark.
bool evaluateNumber(benchmark::State &state, LuaEngine &engine, const QString &script, double *result)
{
    const QList<LuaValue> results = engine.evaluate(script);
    if (engine.hasUncaughtException() || results.isEmpty()) {
        bench::fail(state, errorOf(engine));
        return false;
    }
    *result = results.first().toDouble();
    return true;
}

LuaValue incFunction(LuaContext *context, LuaEngine *)
{
    return LuaValue(context->argument(0).toInteger() + 1);
}

std::vector<BenchHost *> *s_wrapTargets = nullptr;

LuaValue wrapFunction(LuaContext *context, LuaEngine *engine)
{
    return engine->newQObject(s_wrapTargets->at(size_t(context->argument(0).toInteger() - 1)));
}

} // namespace

// An instruction budget far above what the loop needs: what checking it costs.
static const qint64 GenerousInstructionLimit = Q_INT64_C(1) << 50;

static void callSlot(benchmark::State &state, qint64 instructionLimit)
{
    const int n = bench::scaled(bench::ScriptLoopCount);
    const QString script = bench::lua::callSlotLoop(n);
    LuaEngine engine;
    engine.setInstructionLimit(instructionLimit);
    BenchHost host;
    engine.globalTable().setProperty(QStringLiteral("obj"), engine.newQObject(&host));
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

void W1_call_slot(benchmark::State &state)
{
    callSlot(state, 0);
}

// Mirtalune only: the cost of the host controls of running scripts.
static void W1_call_slot_with_instruction_limit(benchmark::State &state)
{
    callSlot(state, GenerousInstructionLimit);
}
BENCHMARK(W1_call_slot_with_instruction_limit)->Unit(benchmark::kMillisecond);

static void readProperty(benchmark::State &state, qint64 instructionLimit)
{
    const int n = bench::scaled(bench::ScriptLoopCount);
    const QString script = bench::lua::readPropertyLoop(n);
    LuaEngine engine;
    engine.setInstructionLimit(instructionLimit);
    BenchHost host;
    host.setValue(7);
    engine.globalTable().setProperty(QStringLiteral("obj"), engine.newQObject(&host));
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

void W2_read_property(benchmark::State &state)
{
    readProperty(state, 0);
}

static void W2_read_property_with_instruction_limit(benchmark::State &state)
{
    readProperty(state, GenerousInstructionLimit);
}
BENCHMARK(W2_read_property_with_instruction_limit)->Unit(benchmark::kMillisecond);

void W3_write_property(benchmark::State &state)
{
    const int n = bench::scaled(bench::ScriptLoopCount);
    const QString script = bench::lua::writePropertyLoop(n);
    LuaEngine engine;
    BenchHost host;
    engine.globalTable().setProperty(QStringLiteral("obj"), engine.newQObject(&host));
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
    LuaEngine engine;
    BenchHost host;
    LuaValue globals = engine.globalTable();
    globals.setProperty(QStringLiteral("obj"), engine.newQObject(&host));
    engine.evaluate(QStringLiteral("n = 0\n"
                                   "obj.ping:connect(function(x) n = n + x end)"));
    if (engine.hasUncaughtException()) {
        bench::fail(state, errorOf(engine));
        return;
    }
    for (auto _ : state) {
        globals.setProperty(QStringLiteral("n"), LuaValue(0));
        for (int i = 1; i <= n; ++i)
            emit host.ping(i);
        const double sum = globals.property(QStringLiteral("n")).toDouble();
        if (engine.hasUncaughtException() || sum != bench::sumOneTo(n)) {
            bench::fail(state, QStringLiteral("checksum mismatch: %1 %2").arg(sum).arg(errorOf(engine)));
            break;
        }
    }
    bench::reportOps(state, n);
}

void W5_call_host_function(benchmark::State &state)
{
    const int n = bench::scaled(bench::ScriptLoopCount);
    const QString script = bench::lua::callFunctionLoop(n);
    LuaEngine engine;
    engine.globalTable().setProperty(QStringLiteral("inc"), engine.newFunction(incFunction));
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
    LuaEngine engine;
    engine.evaluate(bench::lua::scriptFunction());
    const LuaValue f = engine.globalTable().property(QStringLiteral("f"));
    if (!f.isCallable()) {
        bench::fail(state, errorOf(engine));
        return;
    }
    for (auto _ : state) {
        double sum = 0;
        for (int i = 1; i <= n; ++i)
            sum += f.call({ LuaValue(i), LuaValue(1) }).value(0).toDouble();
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
    const QString script = bench::lua::tableResult();
    LuaEngine engine;
    engine.evaluate(bench::lua::table());
    for (auto _ : state) {
        qint64 checksum = 0;
        for (int i = 0; i < n; ++i) {
            const QVariantMap map = engine.evaluate(script).value(0).toVariant().toMap();
            checksum += map.size() + map.value(QStringLiteral("k1000")).toInt();
        }
        if (checksum != qint64(n) * (bench::TableKeyCount + 1000)) {
            bench::fail(state, QStringLiteral("checksum mismatch: %1 %2").arg(checksum).arg(errorOf(engine)));
            break;
        }
    }
    bench::reportOps(state, n);
}

void W8_engine_create_destroy(benchmark::State &state)
{
    for (auto _ : state) {
        LuaEngine engine;
        benchmark::DoNotOptimize(&engine);
    }
    bench::reportOps(state, 1);
}

void W8_memory_per_engine(benchmark::State &state)
{
    const int count = bench::scaled(bench::EngineCount);
    // Whatever the first engine of a process initialises once is not a per-engine cost.
    {
        LuaEngine first;
        first.evaluate(bench::lua::trivial());
    }
    for (auto _ : state) {
        std::vector<std::unique_ptr<LuaEngine>> engines;
        engines.reserve(size_t(count));
        const qint64 before = bench::residentBytes();
        for (int i = 0; i < count; ++i) {
            engines.push_back(std::make_unique<LuaEngine>());
            engines.back()->evaluate(bench::lua::trivial());
        }
        const qint64 after = bench::residentBytes();
        if (engines.back()->hasUncaughtException()) {
            bench::fail(state, errorOf(*engines.back()));
            break;
        }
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
    LuaEngine engine;
    engine.globalTable().setProperty(QStringLiteral("wrap"), engine.newFunction(wrapFunction));
    engine.evaluate(QStringLiteral("local first = wrap(1)"));
    engine.collectGarbage();
    for (auto _ : state) {
        const qint64 before = bench::residentBytes();
        double kept = 0;
        if (!evaluateNumber(state, engine, bench::lua::wrapLoop(count), &kept))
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
