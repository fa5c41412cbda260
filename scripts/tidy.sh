#!/usr/bin/env bash
# clang-tidy (the checks of .clang-tidy, findings as errors) on every source file of the
# tree, against the compile commands of a build directory (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -f "$build/compile_commands.json" ] || {
    echo "no $build/compile_commands.json: configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON" >&2
    exit 1
}
mapfile -t sources < <(git ls-files 'src/*.cpp')
# The compiler's own warnings are the build's business (-Werror there under CI); here only
# the checks decide.
run-clang-tidy-14 -p "$build" -quiet -j "$(nproc)" -extra-arg=-Wno-error "${sources[@]/#/$PWD/}"
