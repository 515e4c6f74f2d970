#ifndef BENCHCOMMON_H
#define BENCHCOMMON_H

#include <benchmark/benchmark.h>

#include <QtCore/qstring.h>

// Every executable defines all of these for its own system; benchmain.cpp registers them, so
// the executables all report identical benchmark names.
void W1_call_slot(benchmark::State &state);
void W2_read_property(benchmark::State &state);
void W3_write_property(benchmark::State &state);
void W4_signal_to_script(benchmark::State &state);
void W5_call_host_function(benchmark::State &state);
void W6_call_script_function(benchmark::State &state);
void W7_table_to_variantmap(benchmark::State &state);
void W8_engine_create_destroy(benchmark::State &state);
void W8_memory_per_engine(benchmark::State &state);
void W8_memory_per_wrapper(benchmark::State &state);

namespace bench {

// Nominal operation counts; MIRTALUNE_BENCH_SCALE divides them so CI can run tiny.
constexpr int ScriptLoopCount = 1000000;    // W1-W5
constexpr int HostCallCount = 100000;       // W6
constexpr int TableConversionCount = 100;   // W7, per benchmark iteration
constexpr int TableKeyCount = 1000;         // W7, keys per table (not scaled)
constexpr int EngineCount = 100;            // W8 memory per engine
constexpr int WrapperCount = 100000;        // W8 memory per wrapper

int scaled(int count);

// Resident set size of this process, from /proc/self/statm.
qint64 residentBytes();

// ops is the number of operations one benchmark iteration performs; bench/run divides the
// iteration time by it, and the op_time counter shows the same per-operation time on a console.
void reportOps(benchmark::State &state, qint64 ops);
void reportBytes(benchmark::State &state, qint64 before, qint64 after, qint64 count);

void fail(benchmark::State &state, const QString &why);
// True once any workload failed; main() turns it into the exit status.
bool anyFailed();

// Sums the checksums are compared with. Lua and JavaScript add in doubles, exactly at these sizes.
double sumOneTo(qint64 n);

// The script text is shared so that Mirtalune and both Lua bindings run identical Lua, and
// QJSEngine and QScriptEngine identical JavaScript. JavaScript loops run inside a function so
// that, like the Lua chunk's locals, their variables are locals rather than properties of the
// global object.
namespace lua {
QString callSlotLoop(int n);        // returns the sum of obj:add(i)
QString readPropertyLoop(int n);    // returns the sum of obj.value
QString writePropertyLoop(int n);   // leaves obj.value == n
QString callFunctionLoop(int n);    // returns the sum of inc(i)
QString scriptFunction();           // defines global f(a, b)
// The table is built once into the global t, so that W7 measures the conversion rather than
// Lua's number formatting; each operation then evaluates tableResult() and converts it.
QString table();                    // sets global t to a table with TableKeyCount string keys
QString tableResult();              // returns t
QString wrapLoop(int n);            // keeps wrap(1..n) in the global table keep
QString trivial();
}

namespace js {
QString callSlotLoop(int n);
QString readPropertyLoop(int n);
QString writePropertyLoop(int n);
// function is the expression that names the host function: QJSEngine has no plain host
// functions, so there it is a method of a published object.
QString callFunctionLoop(int n, const QString &function);
QString scriptFunction();
QString table();
QString tableResult();
QString wrapLoop(int n, const QString &function);
QString trivial();
}

} // namespace bench

#endif // BENCHCOMMON_H
