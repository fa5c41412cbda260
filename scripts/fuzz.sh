#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz/*_fuzz.cpp) with clang under libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, then runs each for a bounded time on a
# working copy of its seed corpus (tests/fuzz/corpus/<name>/). Any finding (a crash, a
# sanitizer report, a leak, a hang, a failed property) makes the script fail; the inputs
# that caused it are kept in the build directory.
#
#   KORVANE_FUZZ_SECONDS    seconds per target (default 60); shorter for a local try
#   KORVANE_FUZZ_BUILD_DIR  build directory (default build-fuzz)
#
# Nothing is written into the source tree or the real home directory: the targets run
# in a temporary directory, with HOME and TMPDIR inside it.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)

seconds=${KORVANE_FUZZ_SECONDS:-60}
build=${KORVANE_FUZZ_BUILD_DIR:-build-fuzz}
jobs=$(nproc)

cmake --preset fuzz -B "$build"
cmake --build "$build" -j"$jobs" --target korvane_fuzz
build=$(cd "$build" && pwd)
findings="$build/fuzz-findings"

# On tmpfs where there is one: the metadata reader syncs every write it makes.
work=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/tmp"
export HOME="$work/home" TMPDIR="$work/tmp"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$source_dir/tests/fuzz/ubsan.supp"

failed=()
for source in "$source_dir"/tests/fuzz/*_fuzz.cpp; do
    target=$(basename "$source" .cpp)
    name=${target%_fuzz}
    corpus="$work/corpus/$name"
    artifacts="$work/artifacts/$name"
    mkdir -p "$corpus" "$artifacts"
    if [ -d "$source_dir/tests/fuzz/corpus/$name" ]; then
        cp -R "$source_dir/tests/fuzz/corpus/$name/." "$corpus/"
    fi
    echo "== $target: ${seconds} s"
    if (cd "$work" && "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$corpus") >"$work/$target.log" 2>&1; then
        grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+.*DONE)' \
            "$work/$target.log" || true
    else
        failed+=("$target")
        tail -n 60 "$work/$target.log"
        mkdir -p "$findings/$name"
        cp -R "$artifacts/." "$findings/$name/"
        echo "!! $target: finding; inputs kept in $findings/$name"
    fi
done

if [ "${#failed[@]}" -gt 0 ]; then
    echo "fuzzing found faults in: ${failed[*]}"
    exit 1
fi
echo "fuzzing: no finding"
