#!/usr/bin/env bash
# Installs what the build needs, builds Korvane and runs every test: the regular build
# (unit, end-to-end and window tests), the Debian package (built, installed, used and
# purged), then the engine's tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then every reader of outside input under the fuzzer for a
# bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

# Exit status 77: skipped (it needs root).
status=0
KORVANE_PACKAGE_JOBS="$jobs" ./tests/package/package_test.sh || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || exit "$status"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON \
    -DKORVANE_BUILD_GUI=OFF -DKORVANE_BUILD_BENCH=OFF
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs"

./scripts/fuzz.sh
