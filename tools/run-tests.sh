#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite against Qt 5 and against
# Qt 6, each as a plain build and one with AddressSanitizer and UndefinedBehaviorSanitizer, and
# against Qt 5 once more with ThreadSanitizer. Any failure fails the script.
# Build trees go to build/ in the source tree, or to $MIRTALUNE_BUILD_ROOT.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${MIRTALUNE_BUILD_ROOT:-$source_dir/build}
jobs=$(nproc 2>/dev/null || echo 2)

bash "$source_dir/tools/install-deps.sh"

# plain_and_sanitized <Qt major version> <plain build> <sanitizer build> [more cmake options]
plain_and_sanitized() {
    local qt=$1 plain=$2 sanitize=$3
    shift 3
    echo "== Qt $qt: plain build"
    cmake -S "$source_dir" -B "$build_root/$plain" -DQT_MAJOR_VERSION="$qt" "$@"
    cmake --build "$build_root/$plain" -j "$jobs"
    ctest --test-dir "$build_root/$plain" --output-on-failure -j "$jobs"

    # A debug build, so that assertions (the balance of every StackGuard among them) run too.
    echo "== Qt $qt: sanitizer build"
    cmake -S "$source_dir" -B "$build_root/$sanitize" -DQT_MAJOR_VERSION="$qt" -DMIRTALUNE_SANITIZE=ON \
        -DCMAKE_BUILD_TYPE=Debug
    cmake --build "$build_root/$sanitize" -j "$jobs"
    ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        ctest --test-dir "$build_root/$sanitize" --output-on-failure -j "$jobs"
}

plain_and_sanitized 5 default sanitize

# The API reference builds without a single Doxygen warning: an undocumented public
# declaration fails here.
echo "== API reference"
bash "$source_dir/tools/install-deps.sh" doxygen
cmake --build "$build_root/default" --target docs

# The Qt 6 plain build compiles the benchmarks too (without QtScript, which Qt 6 lacks), so
# that they keep building there; they run below against Qt 5.
bash "$source_dir/tools/install-deps.sh" qt6-declarative-dev libbenchmark-dev
plain_and_sanitized 6 qt6 qt6-sanitize -DMIRTALUNE_BUILD_BENCHMARKS=ON

# Qt and Lua are not instrumented: the suppressions silence only reports wholly inside them.
# tst_signals hands its worker threads their work through Qt alone (blocking queued calls),
# whose locks the tool cannot see; tst_threads covers those paths with hand-overs it can see.
# The packaging test only installs and builds clients, which the other builds cover.
echo "== Qt 5: thread sanitizer build"
cmake -S "$source_dir" -B "$build_root/tsan" -DMIRTALUNE_TSAN=ON
cmake --build "$build_root/tsan" -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 suppressions=$source_dir/tests/tsan-suppressions.txt" \
    ctest --test-dir "$build_root/tsan" --output-on-failure -j "$jobs" -E '^(tst_signals|packaging)$'

# The fuzz targets replay their seed corpora, built with clang and libFuzzer like the fuzzer
# itself: every input that once found a fault stays a regression test. Then they fuzz for a
# minute (MIRTALUNE_CI_FUZZ_SECONDS), so that CI keeps looking for new faults.
echo "== fuzz targets: their corpora, then ${MIRTALUNE_CI_FUZZ_SECONDS:-60} s of fuzzing"
bash "$source_dir/tools/install-deps.sh" clang libclang-rt-14-dev
MIRTALUNE_FUZZ_BUILD="$build_root/fuzz" \
    bash "$source_dir/tests/fuzz/run-fuzz.sh" "${MIRTALUNE_CI_FUZZ_SECONDS:-60}" 2

# The benchmarks build and run once at a thousandth of their size, so that they cannot rot;
# no timing is judged here.
echo "== benchmark smoke run (Qt 5)"
bash "$source_dir/tools/install-deps.sh" qtdeclarative5-dev qtscript5-dev libbenchmark-dev
MIRTALUNE_BENCH_BUILD_DIR="$build_root/bench" bash "$source_dir/bench/run" --smoke

echo "== all tests passed in every build"
