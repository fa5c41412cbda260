# One watcher per data directory: the lock of `korvane monitor` is the one the window takes
# while its monitoring is on. The lock file names its holder, and a refused monitor says
# which one runs: the window's monitoring (held here by a stand-in that takes the lock the
# way the window does), or another background monitor.
. "$(dirname "$0")/common.inc"

run list  # start-up: the data directory
LOCK="$DATA/.korvane.lock"
mkfifo "$T/hold"
python3 - "$LOCK" "$T/hold" <<'PY' &
import fcntl, os, sys
f = open(sys.argv[1], "a")
fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
f.truncate(0)
f.write("gui %d\n" % os.getpid())
f.flush()
open(sys.argv[2]).read()  # held until the test writes to the pipe
PY
holder=$!
pids+=("$holder")
trap stop_all EXIT
wait_for grep -q "^gui $holder\$" "$LOCK" || fail "the stand-in did not take the lock"

run monitor
expect_status 1
printf '%s\n' "[!] La surveillance de la fenêtre de Korvane est déjà active (processus $holder) : désactivez-la dans la fenêtre avant de lancer « korvane monitor »." \
    > "$T/expected.txt"
expect_output "$T/expected.txt" "$OUT"
echo > "$T/hold"
wait "$holder"

# A background monitor holds it now, and says so in the file.
"$KORVANE" monitor > "$T/monitor.out" 2>&1 </dev/null &
monitor=$!
pids+=("$monitor")
wait_for grep -q "^monitor $monitor\$" "$LOCK" || fail "the monitor did not name itself"
run monitor
expect_status 1
printf '[!] Une instance de Korvane est déjà en cours d'"'"'exécution.\n' > "$T/expected.txt"
expect_output "$T/expected.txt" "$OUT"
kill -TERM "$monitor"
wait "$monitor" || true
echo "ok"
