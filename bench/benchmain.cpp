#include "benchcommon.h"

#include <QtCore/qcoreapplication.h>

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
