# A developer's own protection runs on the machine while the tests run: a real monitor
# of the same user watches /tmp, /var/tmp and /dev/shm (and a home of its own). The tests
# that write threats still pass, and none of their files ever reaches that monitor.
. "$(dirname "$0")/common.inc"

# Only in a private mount namespace: the monitor started here must not see the files of
# the other tests that run beside this one.
[ -n "${KORVANE_PRIVATE_SHARED_DIRS:-}" ] || skip "needs private /tmp, /var/tmp and /dev/shm (root)"

mkdir -p "$T/protected-home"
HOME="$T/protected-home" "$KORVANE" monitor >"$T/protection.out" 2>&1 &
protection=$!
trap 'kill -9 $protection 2>/dev/null || true; cleanup' EXIT
wait_for grep -qx '\[\*\] Surveillance active sur : /tmp' "$T/protection.out" ||
    fail "the protection did not start: $(cat "$T/protection.out")"
wait_for catches_sigint "$protection" || fail "the protection never began its wait"

for test in scan_eicar scan_crossfs escape_names monitor_console; do
    set +e
    env -u KORVANE_PRIVATE_SHARED_DIRS bash "$KORVANE_E2E_DIR/$test.sh" >"$T/$test.log" 2>&1
    STATUS=$?
    set -e
    [ "$STATUS" -eq 0 ] || { cat "$T/$test.log"; fail "$test beside a running protection: status $STATUS"; }
done

kill -0 "$protection" || fail "the protection ended: $(cat "$T/protection.out")"
# Its own files here (the logs) it may analyse; no threat of the tests may reach it.
! grep -q 'DANGEREUX' "$T/protection.out" ||
    fail "a test's threat reached the running protection: $(grep -B3 'DANGEREUX' "$T/protection.out")"
kill -INT "$protection"
wait "$protection" || fail "the protection's exit status"
echo "ok"
