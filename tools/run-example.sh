#!/usr/bin/env bash
# Installs what is missing, builds Mirtalune, installs it into a local prefix, builds the host
# example in examples/host against that installation and runs it, then runs the example
# scripts with the installed mirtalune-run.
# Build trees and the prefix go to build/ in the source tree, or to $MIRTALUNE_BUILD_ROOT.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${MIRTALUNE_BUILD_ROOT:-$source_dir/build}
prefix=$build_root/prefix
jobs=$(nproc 2>/dev/null || echo 2)

bash "$source_dir/tools/install-deps.sh"

cmake -S "$source_dir" -B "$build_root/example" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DMIRTALUNE_BUILD_TESTS=OFF
cmake --build "$build_root/example" -j "$jobs"
cmake --install "$build_root/example"

cmake -S "$source_dir/examples/host" -B "$build_root/host" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$build_root/host" -j "$jobs"

export LD_LIBRARY_PATH="$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
echo "== examples/host"
"$build_root/host/mirtalune-host"
echo "== mirtalune-run examples/hello.lua"
"$prefix/bin/mirtalune-run" "$source_dir/examples/hello.lua"
echo "== mirtalune-run --demo --run-for 350 examples/demo.lua"
"$prefix/bin/mirtalune-run" --demo --run-for 350 "$source_dir/examples/demo.lua"
