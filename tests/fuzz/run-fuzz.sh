#!/usr/bin/env bash
# Builds the fuzz target with clang, replays the seed corpus (every input that once found a
# fault stays a regression test), then fuzzes for the given number of seconds (default 60; 0
# only replays) and prints executions and any crash files. Scripts that merely run long or
# allocate much (timeouts, out-of-memory) are not counted as crashes.
# Usage: bash tests/fuzz/run-fuzz.sh [SECONDS] [JOBS]
set -euo pipefail
seconds=${1:-60}
jobs=${2:-1}
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${MIRTALUNE_FUZZ_BUILD:-$source_dir/build/fuzz}
work=${MIRTALUNE_FUZZ_WORK:-$build/work}

CC=clang CXX=clang++ cmake -S "$source_dir" -B "$build" -DMIRTALUNE_BUILD_FUZZER=ON \
    -DMIRTALUNE_BUILD_TOOLS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build" --target fuzz_evaluate -j "$(nproc)"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
"$build/tests/fuzz/fuzz_evaluate" -runs=0 "$source_dir/tests/fuzz/corpus"
if [ "$seconds" -le 0 ]; then
    exit 0
fi

mkdir -p "$work/corpus" "$work/crashes"
cp -n "$source_dir"/tests/fuzz/corpus/* "$work/corpus/" 2>/dev/null || true
set +e
cd "$work"
"$build/tests/fuzz/fuzz_evaluate" "$work/corpus" "$source_dir/tests/fuzz/corpus" \
    -dict="$source_dir/tests/fuzz/mirtalune.dict" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len=4096 ${MIRTALUNE_FUZZ_FLAGS:-} -fork="$jobs" \
    -ignore_timeouts=1 -ignore_ooms=1 \
    -artifact_prefix="$work/crashes/" -print_final_stats=1 2>&1 | tee "$work/last-run.log" | tail -n 25
status=${PIPESTATUS[0]}
set -e
echo "crash files: $(ls "$work/crashes" | wc -l) in $work/crashes"
exit "$status"
