#!/usr/bin/env bash
# Builds both fuzz targets with clang, replays their seed corpora (every input that once found
# a fault stays a regression test), then fuzzes for the given number of seconds in all (default
# 60; 0 only replays), shared between the targets, and prints the executions of each and any
# crash files. Scripts that merely run long or allocate much (timeouts, out-of-memory) are not
# counted as crashes. Inputs in found/ crashed the library once; they are not replayed here.
# Usage: bash tests/fuzz/run-fuzz.sh [SECONDS] [JOBS]
set -euo pipefail
seconds=${1:-60}
jobs=${2:-1}
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fuzz_dir=$source_dir/tests/fuzz
build=${MIRTALUNE_FUZZ_BUILD:-$source_dir/build/fuzz}
work=${MIRTALUNE_FUZZ_WORK:-$build/work}

# Each target with its seed corpus and dictionary (none for the host API's byte programs).
targets=(fuzz_evaluate fuzz_hostapi)
declare -A corpus=([fuzz_evaluate]=corpus [fuzz_hostapi]=hostapi-corpus)
declare -A dictionary=([fuzz_evaluate]=mirtalune.dict [fuzz_hostapi]=)

CC=clang CXX=clang++ cmake -S "$source_dir" -B "$build" -DMIRTALUNE_BUILD_FUZZER=ON \
    -DMIRTALUNE_BUILD_TOOLS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build" --target "${targets[@]}" -j "$(nproc)"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for target in "${targets[@]}"; do
    "$build/tests/fuzz/$target" -runs=0 "$fuzz_dir/${corpus[$target]}"
done
if [ "$seconds" -le 0 ]; then
    exit 0
fi

# The evaluate target gets the larger share: scripts reach the library's most code. Fork mode
# lets its last jobs finish past the limit, so the host API target gets what is left of the
# total, and at least a tenth of it.
start=$SECONDS
status=0
set +e
for target in "${targets[@]}"; do
    target_seconds=$(( seconds - seconds * 2 / 5 ))
    if [ "$target" = fuzz_hostapi ]; then
        target_seconds=$(( seconds - (SECONDS - start) ))
        floor=$(( seconds / 10 > 0 ? seconds / 10 : 1 ))
        [ "$target_seconds" -ge "$floor" ] || target_seconds=$floor
    fi
    target_work=$work/$target
    mkdir -p "$target_work/corpus" "$target_work/crashes"
    cp -n "$fuzz_dir/${corpus[$target]}"/* "$target_work/corpus/" 2>/dev/null || true
    dict=()
    if [ -n "${dictionary[$target]}" ]; then
        dict=(-dict="$fuzz_dir/${dictionary[$target]}")
    fi
    echo "== $target: $target_seconds s"
    (cd "$target_work" && "$build/tests/fuzz/$target" "$target_work/corpus" "$fuzz_dir/${corpus[$target]}" \
        "${dict[@]}" -max_total_time="$target_seconds" -timeout=10 \
        -rss_limit_mb=2048 -max_len=4096 ${MIRTALUNE_FUZZ_FLAGS:-} -fork="$jobs" \
        -ignore_timeouts=1 -ignore_ooms=1 \
        -artifact_prefix="$target_work/crashes/" -print_final_stats=1) 2>&1 \
        | tee "$target_work/last-run.log" | tail -n 25
    target_status=${PIPESTATUS[0]}
    [ "$target_status" -eq 0 ] || status=$target_status
    executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$target_work/last-run.log" \
        | grep -o '[0-9]*$' | tail -n 1)
    if [ -z "$executions" ]; then
        # Fork mode reports its total on its last progress line.
        executions=$(grep -o '^#[0-9]*' "$target_work/last-run.log" | tail -n 1 | tr -d '#')
    fi
    echo "$target: ${executions:-0} executions, crash files: $(ls "$target_work/crashes" | wc -l) in $target_work/crashes"
done
set -e
exit "$status"
