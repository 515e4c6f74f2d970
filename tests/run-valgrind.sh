#!/usr/bin/env bash
# Runs every QtTest executable of a plain build under valgrind's memcheck; any memory error or
# definitely lost block fails the run. Usage: bash tests/run-valgrind.sh [BUILD_DIR]
# (default build/default, as tools/run-tests.sh makes it). Needs valgrind (apt-get install valgrind).
set -euo pipefail
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$source_dir/build/default}
# Under memcheck a million crossings take minutes: the stress tests run at a hundredth.
export MIRTALUNE_STRESS_SCALE=${MIRTALUNE_STRESS_SCALE:-0.01}
status=0
for test in "$build"/tests/tst_*; do
    [ -f "$test" ] && [ -x "$test" ] || continue
    name=$(basename "$test")
    log="$build/valgrind-$name.log"
    if QT_QPA_PLATFORM=offscreen valgrind --tool=memcheck --leak-check=full \
        --errors-for-leak-kinds=definite --error-exitcode=99 \
        --suppressions="$source_dir/tests/valgrind.supp" "$test" > "$log" 2>&1; then
        echo "ok      $name"
    else
        echo "FAILED  $name (see $log)"
        status=1
    fi
done
exit "$status"
