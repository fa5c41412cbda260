#!/usr/bin/env bash
# Every speed and memory figure of the project, each printed beside its reference tool.
# Builds first (Release), then runs each benchmark script in turn. The burst benchmark
# installs that build into a temporary prefix and needs root (a second user).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
for script in bench/*_bench.sh; do
    echo "################ $(basename "$script")"
    bash "$script" "$build"
    echo
done
