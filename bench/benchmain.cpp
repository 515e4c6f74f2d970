#include "benchcommon.h"

#include <QtCore/qcoreapplication.h>

// Named as the benchmarks are, in every executable, so that bench/profile can count
// instructions under each of them; each runs the workload of this executable's system.
static void W1_call_slot(benchmark::State &state) { bench::workloads.callSlot(state); }
static void W2_read_property(benchmark::State &state) { bench::workloads.readProperty(state); }
static void W3_write_property(benchmark::State &state) { bench::workloads.writeProperty(state); }
static void W4_signal_to_script(benchmark::State &state) { bench::workloads.signalToScript(state); }
static void W5_call_host_function(benchmark::State &state) { bench::workloads.callHostFunction(state); }
static void W6_call_script_function(benchmark::State &state) { bench::workloads.callScriptFunction(state); }
static void W7_table_to_variantmap(benchmark::State &state) { bench::workloads.tableToVariantMap(state); }
static void W8_engine_create_destroy(benchmark::State &state) { bench::workloads.engineCreateDestroy(state); }
static void W8_memory_per_engine(benchmark::State &state) { bench::workloads.memoryPerEngine(state); }
static void W8_memory_per_wrapper(benchmark::State &state) { bench::workloads.memoryPerWrapper(state); }

BENCHMARK(W1_call_slot)->Unit(benchmark::kMillisecond);
BENCHMARK(W2_read_property)->Unit(benchmark::kMillisecond);
BENCHMARK(W3_write_property)->Unit(benchmark::kMillisecond);
BENCHMARK(W4_signal_to_script)->Unit(benchmark::kMillisecond);
BENCHMARK(W5_call_host_function)->Unit(benchmark::kMillisecond);
BENCHMARK(W6_call_script_function)->Unit(benchmark::kMillisecond);
BENCHMARK(W7_table_to_variantmap)->Unit(benchmark::kMillisecond);
BENCHMARK(W8_engine_create_destroy)->Unit(benchmark::kMicrosecond);
// Memory is sampled once: pages freed by an earlier round stay resident and would be reused,
// so a second round reports too little. bench/run gives each of these a process of its own.
BENCHMARK(W8_memory_per_engine)->Iterations(1);
BENCHMARK(W8_memory_per_wrapper)->Iterations(1);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    // QJSEngine and QScriptEngine expect an application object; the others don't mind one.
    QCoreApplication app(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return bench::anyFailed() ? 1 : 0;
}
