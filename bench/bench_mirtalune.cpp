/*
 * Fits LuaEngine to the static interface that bench::Drivers is instantiated with, and turns the
 * result into this executable's workloads. Host objects and functions are published as globals,
 * the Lua text inherited from LuaScripts finds them there by name, and results come back as
 * LuaValue to be converted to a double or a QVariantMap. Script errors are read from the engine's
 * uncaught exception after an evaluation. A second adapter reruns two of the loops with an
 * instruction limit set.
 */
#include "benchdrivers.h"

#include <luaengine.h>

namespace {

QString errorOf(const LuaEngine &engine)
{
    return engine.hasUncaughtException() ? engine.uncaughtException().toString()
                                         : QStringLiteral("no result");
}

LuaValue incFunction(LuaContext *context, LuaEngine *)
{
    return LuaValue(context->argument(0).toInteger() + 1);
}

LuaValue wrapFunction(LuaContext *context, LuaEngine *engine)
{
    // The script counts from 1, and a WrapTargets must be alive, since at() reads the current set.
    return engine->newQObject(bench::WrapTargets::at(context->argument(0).toInteger()));
}

struct Mirtalune : bench::LuaScripts
{
    using Engine = LuaEngine;
    using Function = LuaValue;

    static void publish(LuaEngine &engine, BenchHost *host)
    {
        engine.globalTable().setProperty(QStringLiteral("obj"), engine.newQObject(host));
    }

    static void publishInc(LuaEngine &engine)
    {
        engine.globalTable().setProperty(QStringLiteral("inc"), engine.newFunction(incFunction));
    }

    static void publishWrap(LuaEngine &engine)
    {
        engine.globalTable().setProperty(QStringLiteral("wrap"), engine.newFunction(wrapFunction));
    }

    // A chunk's first result as a number; a script error or a missing result fails the benchmark.
    static bool evaluateNumber(benchmark::State &state, LuaEngine &engine, const QString &script, double *result)
    {
        const QList<LuaValue> results = engine.evaluate(script);
        // The empty list is ruled out as well, because first() below needs at least one element.
        if (engine.hasUncaughtException() || results.isEmpty()) {
            bench::fail(state, errorOf(engine));
            return false;
        }
        *result = results.first().toDouble();
        return true;
    }

    // For chunks run for their effect: unlike evaluateNumber, it accepts a chunk that returns
    // nothing, such as firstWrap().
    static bool run(benchmark::State &state, LuaEngine &engine, const QString &script)
    {
        engine.evaluate(script);
        if (engine.hasUncaughtException()) {
            bench::fail(state, errorOf(engine));
            return false;
        }
        return true;
    }

    // n is a global so that resetSum() and sum() can reach it through the globals table.
    static QString connectPing()
    {
        return QStringLiteral("n = 0\n"
                              "obj.ping:connect(function(x) n = n + x end)");
    }

    // The local goes out of scope with the chunk, so no global keeps this wrapper reachable.
    static QString firstWrap() { return QStringLiteral("local first = wrap(1)"); }

    static LuaValue globals(LuaEngine &engine) { return engine.globalTable(); }
    static void resetSum(LuaValue &globals) { globals.setProperty(QStringLiteral("n"), LuaValue(0)); }
    static double sum(const LuaValue &globals) { return globals.property(QStringLiteral("n")).toDouble(); }

    // A failing signal handler is an uncaught exception of the engine.
    static QString error(const LuaEngine &engine)
    {
        return engine.hasUncaughtException() ? engine.uncaughtException().toString() : QString();
    }

    static std::optional<LuaValue> defineFunction(benchmark::State &state, LuaEngine &engine)
    {
        engine.evaluate(scriptFunction());
        const LuaValue f = engine.globalTable().property(QStringLiteral("f"));
        // The evaluation is not checked separately: if the chunk fails, f is not defined and this
        // test reports the error.
        if (!f.isCallable()) {
            bench::fail(state, errorOf(engine));
            return std::nullopt;
        }
        return f;
    }

    // A failed call's result converts to 0, which the checksum shows.
    static void addCall(const LuaValue &f, int a, int b, double *sum)
    {
        *sum += f.call({ LuaValue(a), LuaValue(b) }).value(0).toDouble();
    }

    static QVariantMap map(LuaEngine &engine, const QString &script)
    {
        // value(0) gives a default LuaValue when the chunk returned nothing, where first() would
        // be out of range.
        return engine.evaluate(script).value(0).toVariant().toMap();
    }

    static void collectGarbage(LuaEngine &engine) { engine.collectGarbage(); }
};

// Mirtalune only: the cost of the host controls of running scripts, with an instruction budget
// far above what the loop needs.
struct LimitedMirtalune : Mirtalune
{
    // Hides the inherited Engine alias, while the inherited functions still accept this type as a
    // LuaEngine.
    struct Engine : LuaEngine
    {
        // The 64-bit constant is needed, as 1 << 50 does not fit a 32-bit int.
        Engine() { setInstructionLimit(Q_INT64_C(1) << 50); }
    };
};

void W1_call_slot_with_instruction_limit(benchmark::State &state)
{
    bench::Drivers<LimitedMirtalune>::callSlot(state);
}

void W2_read_property_with_instruction_limit(benchmark::State &state)
{
    bench::Drivers<LimitedMirtalune>::readProperty(state);
}

} // namespace

BENCHMARK(W1_call_slot_with_instruction_limit)->Unit(benchmark::kMillisecond);
BENCHMARK(W2_read_property_with_instruction_limit)->Unit(benchmark::kMillisecond);

const bench::Workloads bench::workloads = bench::Drivers<Mirtalune>::workloads();
