#ifndef BENCHDRIVERS_H
#define BENCHDRIVERS_H

#include "benchcommon.h"
#include "benchhost.h"

#include <QtCore/qvariant.h>

#include <memory>
#include <optional>
#include <vector>

namespace bench {

// The workloads, written once for every system, so that what is timed and checked is the same
// code everywhere. A System is a struct of static members that names its Engine type, inherits
// its scripts from LuaScripts or JsScripts, and supplies the steps in which systems differ:
//
//   publish(engine, host)              the host as the global obj
//   publishInc(engine), publishWrap(engine)
//                                      the host functions inc(x) and wrap(i) (WrapTargets::at)
//   evaluateNumber(state, engine, script, &result)
//                                      runs a chunk for its first result as a number
//   run(state, engine, script)         runs a chunk for its effects
//   (both fail the benchmark and return false when the chunk fails)
//   connectPing()                      the chunk that sums ping's arguments into the global n
//   firstWrap()                        the chunk that wraps object 1 once and lets it go
//   globals(engine), resetSum(globals), sum(globals)
//                                      the global n that W4's handler adds to
//   error(engine)                      what the engine reports as uncaught, or nothing
//   Function, defineFunction(state, engine), addCall(function, a, b, &sum)
//                                      the script function f(a, b) as the host holds it;
//                                      defineFunction fails the benchmark and returns nothing
//                                      when there is none, addCall adds f(a, b) to sum where
//                                      the result is at hand (in Lua, before it is popped)
//   map(engine, script)                a chunk's table result as a QVariantMap
//   collectGarbage(engine)
template <typename System>
class Drivers
{
public:
    using Engine = typename System::Engine;

    static constexpr Workloads workloads()
    {
        return { callSlot, readProperty, writeProperty, signalToScript, callHostFunction,
                 callScriptFunction, tableToVariantMap, engineCreateDestroy, memoryPerEngine,
                 memoryPerWrapper };
    }

    static void callSlot(benchmark::State &state)
    {
        const int n = scaled(ScriptLoopCount);
        const QString script = System::callSlotLoop(n);
        Hosted hosted;
        BenchHost &host = hosted.host;
        repeat(state, hosted.engine, script, n, [&] { host.resetCalls(); },
               [&](double sum) { return sum == sumOneTo(n) + n && host.calls() == n ? QString() : mismatch(sum); });
    }

    static void readProperty(benchmark::State &state)
    {
        const int n = scaled(ScriptLoopCount);
        const QString script = System::readPropertyLoop(n);
        Hosted hosted(7);
        repeat(state, hosted.engine, script, n, [] {},
               [&](double sum) { return sum == 7.0 * n ? QString() : mismatch(sum); });
    }

    static void writeProperty(benchmark::State &state)
    {
        const int n = scaled(ScriptLoopCount);
        const QString script = System::writePropertyLoop(n);
        Hosted hosted;
        BenchHost &host = hosted.host;
        repeat(state, hosted.engine, script, n, [&] { host.setValue(-1); }, [&](double) {
            return host.value() == n ? QString() : QStringLiteral("final value %1").arg(host.value());
        });
    }

    static void signalToScript(benchmark::State &state)
    {
        const int n = scaled(ScriptLoopCount);
        Hosted hosted;
        Engine &engine = hosted.engine;
        if (!System::run(state, engine, System::connectPing()))
            return;
        auto globals = System::globals(engine);
        for (auto _ : state) {
            System::resetSum(globals);
            for (int i = 1; i <= n; ++i)
                emit hosted.host.ping(i);
            const double sum = System::sum(globals);
            const QString error = System::error(engine);
            if (!error.isEmpty() || sum != sumOneTo(n)) {
                fail(state, QStringLiteral("checksum mismatch: %1 %2").arg(sum).arg(error));
                break;
            }
        }
        reportOps(state, n);
    }

    static void callHostFunction(benchmark::State &state)
    {
        const int n = scaled(ScriptLoopCount);
        const QString script = System::callFunctionLoop(n);
        Engine engine;
        System::publishInc(engine);
        repeat(state, engine, script, n, [] {},
               [&](double sum) { return sum == sumOneTo(n) + n ? QString() : mismatch(sum); });
    }

    static void callScriptFunction(benchmark::State &state)
    {
        const int n = scaled(HostCallCount);
        Engine engine;
        // A local of its own, whose address is never taken, so that the loop keeps it in
        // registers rather than reading it again after every call.
        std::optional<typename System::Function> f = System::defineFunction(state, engine);
        if (!f)
            return;
        for (auto _ : state) {
            double sum = 0;
            for (int i = 1; i <= n; ++i)
                System::addCall(*f, i, 1, &sum);
            if (sum != sumOneTo(n) + n) {
                fail(state, mismatch(sum));
                break;
            }
        }
        reportOps(state, n);
    }

    static void tableToVariantMap(benchmark::State &state)
    {
        const int n = scaled(TableConversionCount);
        const QString script = System::tableResult();
        Engine engine;
        if (!System::run(state, engine, System::table()))
            return;
        for (auto _ : state) {
            qint64 checksum = 0;
            for (int i = 0; i < n; ++i) {
                const QVariantMap map = System::map(engine, script);
                checksum += map.size() + map.value(QStringLiteral("k1000")).toInt();
            }
            if (checksum != qint64(n) * (TableKeyCount + 1000)) {
                fail(state, QStringLiteral("checksum mismatch: %1 %2").arg(checksum).arg(System::error(engine)));
                break;
            }
        }
        reportOps(state, n);
    }

    static void engineCreateDestroy(benchmark::State &state)
    {
        for (auto _ : state) {
            Engine engine;
            benchmark::DoNotOptimize(&engine);
        }
        reportOps(state, 1);
    }

    static void memoryPerEngine(benchmark::State &state)
    {
        const int count = scaled(EngineCount);
        // Whatever the first engine of a process initialises once is not a per-engine cost.
        {
            Engine first;
            System::run(state, first, System::trivial());
        }
        for (auto _ : state) {
            std::vector<std::unique_ptr<Engine>> engines;
            engines.reserve(size_t(count));
            const qint64 before = residentBytes();
            for (int i = 0; i < count; ++i) {
                engines.push_back(std::make_unique<Engine>());
                System::run(state, *engines.back(), System::trivial());
            }
            const qint64 after = residentBytes();
            reportBytes(state, before, after, count);
        }
    }

    static void memoryPerWrapper(benchmark::State &state)
    {
        const int count = scaled(WrapperCount);
        // The objects and the engine exist before the baseline: only the wrappers are measured.
        const WrapTargets targets(count);
        Engine engine;
        System::publishWrap(engine);
        System::run(state, engine, System::firstWrap());
        System::collectGarbage(engine);
        for (auto _ : state) {
            const qint64 before = residentBytes();
            double kept = 0;
            if (!System::evaluateNumber(state, engine, System::wrapLoop(count), &kept))
                break;
            System::collectGarbage(engine);
            const qint64 after = residentBytes();
            if (kept != count) {
                fail(state, QStringLiteral("kept %1 wrappers").arg(kept));
                break;
            }
            reportBytes(state, before, after, count);
        }
    }

private:
    // W1-W4: an engine with the host, holding `value`, published as obj.
    struct Hosted
    {
        Engine engine;
        BenchHost host;

        explicit Hosted(int value = 0)
        {
            host.setValue(value);
            System::publish(engine, &host);
        }
    };

    static QString mismatch(double sum) { return QStringLiteral("checksum mismatch: %1").arg(sum); }

    // W1-W3 and W5: every iteration runs the whole loop as one chunk; `reset` prepares what
    // `check` then looks at, given the chunk's result, and says what is wrong, if anything.
    template <typename Reset, typename Check>
    static void repeat(benchmark::State &state, Engine &engine, const QString &script, int n,
                       Reset reset, Check check)
    {
        for (auto _ : state) {
            reset();
            double result = 0;
            if (!System::evaluateNumber(state, engine, script, &result))
                break;
            const QString failure = check(result);
            if (!failure.isEmpty()) {
                fail(state, failure);
                break;
            }
        }
        reportOps(state, n);
    }
};

} // namespace bench

#endif // BENCHDRIVERS_H
