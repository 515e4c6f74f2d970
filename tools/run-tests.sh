#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice: a plain build,
# and one with AddressSanitizer and UndefinedBehaviorSanitizer. Any failure fails the script.
# Build trees go to build/ in the source tree, or to $MIRTALUNE_BUILD_ROOT.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${MIRTALUNE_BUILD_ROOT:-$source_dir/build}
jobs=$(nproc 2>/dev/null || echo 2)

bash "$source_dir/tools/install-deps.sh"

echo "== plain build"
cmake -S "$source_dir" -B "$build_root/default"
cmake --build "$build_root/default" -j "$jobs"
ctest --test-dir "$build_root/default" --output-on-failure -j "$jobs"

echo "== sanitizer build"
cmake -S "$source_dir" -B "$build_root/sanitize" -DMIRTALUNE_SANITIZE=ON
cmake --build "$build_root/sanitize" -j "$jobs"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$build_root/sanitize" --output-on-failure -j "$jobs"

echo "== all tests passed in both builds"
