#!/usr/bin/env bash
# Installs what is missing, builds Mirtalune against Qt 5 and against Qt 6 and installs both
# builds side by side into one local prefix, builds the host example in examples/host against
# each installation and runs it, then runs the example scripts with each installed runner
# (mirtalune-run, mirtalune-run-qt6).
# Build trees and the prefix go to build/ in the source tree, or to $MIRTALUNE_BUILD_ROOT.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${MIRTALUNE_BUILD_ROOT:-$source_dir/build}
prefix=$build_root/prefix
jobs=$(nproc 2>/dev/null || echo 2)

bash "$source_dir/tools/install-deps.sh"

export LD_LIBRARY_PATH="$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
for qt in 5 6; do
    suffix=$([ "$qt" = 6 ] && echo -qt6 || true)
    cmake -S "$source_dir" -B "$build_root/example$suffix" -DCMAKE_BUILD_TYPE=Release -DQT_MAJOR_VERSION=$qt \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DMIRTALUNE_BUILD_TESTS=OFF
    cmake --build "$build_root/example$suffix" -j "$jobs"
    cmake --install "$build_root/example$suffix"

    cmake -S "$source_dir/examples/host" -B "$build_root/host$suffix" -DCMAKE_BUILD_TYPE=Release \
        -DQT_MAJOR_VERSION=$qt -DCMAKE_PREFIX_PATH="$prefix"
    cmake --build "$build_root/host$suffix" -j "$jobs"
done

for qt in 5 6; do
    suffix=$([ "$qt" = 6 ] && echo -qt6 || true)
    echo "== Qt $qt: examples/host"
    "$build_root/host$suffix/mirtalune-host"
    echo "== Qt $qt: mirtalune-run$suffix examples/hello.lua"
    "$prefix/bin/mirtalune-run$suffix" "$source_dir/examples/hello.lua"
    echo "== Qt $qt: mirtalune-run$suffix --demo --run-for 350 examples/demo.lua"
    "$prefix/bin/mirtalune-run$suffix" --demo --run-for 350 "$source_dir/examples/demo.lua"
done
