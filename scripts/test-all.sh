#!/usr/bin/env bash
# Installs what the build needs, builds Korvane and runs every test and check:
#   1. the habits: format, shellcheck, and clang-tidy on the sources;
#   2. the regular build (unit, end-to-end and window tests);
#   3. the Debian package (built, installed, used and purged);
#   4. every test again under AddressSanitizer and UndefinedBehaviorSanitizer, the window's
#      and the end-to-end scripts' included;
#   5. the engine, monitoring and watcher tests under ThreadSanitizer;
#   6. every reader of outside input under the fuzzer for a bounded time.
# Under CI (CI=true) compiler warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
jobs=$(nproc)

./scripts/check-format.sh
git ls-files '*.sh' '*.inc' .ci/run | xargs shellcheck -S warning

cmake --preset dev
cmake --build build -j"$jobs"
./scripts/tidy.sh build
ctest --test-dir build --output-on-failure -j"$jobs"

# Exit status 77: skipped (it needs root).
status=0
KORVANE_PACKAGE_JOBS="$jobs" ./tests/package/package_test.sh || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || exit "$status"

# Every test again, the window's and the end-to-end scripts' included, on instrumented
# builds of both programs. Qt and the system libraries under it are not built with the
# sanitizer, so what they leak on their own is not ours to report.
cmake --preset asan
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$PWD/tests/support/lsan.supp" \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs"

cmake --preset tsan
cmake --build build-tsan -j"$jobs"
# Death tests fork the test process: the sanitizer may go on in the child. The lazy
# loading checks of libcurl run a whole TLS request in such a child, with libcurl and
# OpenSSL (neither built with the sanitizer) starting threads there: left to the other runs.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$PWD/tests/support/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" -E '^e2e_|^VirusTotalLoading\.'

./scripts/fuzz.sh
