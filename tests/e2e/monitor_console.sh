# The background monitor without a display: a file that appears in the home directory is
# analysed within moments and a threat is quarantined; one monitor at a time; Ctrl+C
# stops it cleanly; a killed monitor leaves no stale lock.
. "$(dirname "$0")/common.inc"

mkdir -p "$HOME/Downloads"
"$KORVANE" monitor > "$T/monitor.out" 2>&1 &
pid=$!
trap 'kill -9 $pid 2>/dev/null || true; cleanup' EXIT
wait_for grep -q "^\[\*\] Surveillance active sur : $HOME$" "$T/monitor.out" || fail "monitor did not start: $(cat "$T/monitor.out")"
# Protection is on once the monitor has begun its wait (every watch is in place by then).
wait_for catches_sigint $pid || fail "the monitor never began its wait"

# A browser-style download: a partial file renamed to its final name.
printf '%s' "$EICAR" > "$HOME/Downloads/test.bin.part"
mv "$HOME/Downloads/test.bin.part" "$HOME/Downloads/test.bin"
wait_for grep -q "Fichier mis en quarantaine sous le nom: .*_test.bin.quarantine" "$T/monitor.out" \
    || fail "the download was not quarantined: $(cat "$T/monitor.out")"
[ ! -e "$HOME/Downloads/test.bin" ] || fail "threat still in place"
! grep -q "test.bin.part" "$T/monitor.out" || fail "the partial file was analysed"
# The alert follows the console line: wait for it.
wait_for grep -q "^Menace détectée : EICAR Standard Test File$" "$NOTIFY_LOG" || fail "no alert"
wait_for grep -q "^Protection active. Surveillance des nouveaux fichiers uniquement (aucun scan au démarrage).$" "$NOTIFY_LOG" || fail "no start notice"

# A second monitor is refused.
run monitor
expect_status 1
[ "$(cat "$OUT")" = "[!] Une instance de Korvane est déjà en cours d'exécution." ] || fail "second monitor: $(cat "$OUT")"

wait_for catches_sigint $pid || fail "the monitor never began its wait"
# A verdict stored just before the stop (right after the alert and the report): the cache
# file catches up at the stop, not a second later.
printf '%s' "$EICAR" > "$HOME/Downloads/second.bin"
wait_for grep -qx "Fichier second.bin mis en quarantaine." "$NOTIFY_LOG" || fail "no second alert"
kill -INT $pid
set +e; wait $pid; STATUS=$?; set -e
expect_status 0
# The test's own files under /tmp are analysed too, so an analysis may end after the line.
grep -qx "Arrêt de la surveillance." "$T/monitor.out" || fail "no stop line: $(tail -n 5 "$T/monitor.out")"
grep -qF "\"$HOME/Downloads/second.bin\": [" "$DATA/.scan_cache.json" \
    || fail "the last verdict is not in the cache file: $(cat "$DATA/.scan_cache.json")"

# SIGKILL: the lock goes with the process.
"$KORVANE" monitor > "$T/monitor2.out" 2>&1 &
pid=$!
wait_for grep -q "Surveillance active sur" "$T/monitor2.out" || fail "second start"
kill -9 $pid; wait $pid 2>/dev/null || true
# Naming an X platform makes no display: this one, too, waits in the console.
QT_QPA_PLATFORM=xcb "$KORVANE" monitor > "$T/monitor3.out" 2>&1 &
pid=$!
wait_for grep -q "Surveillance active sur" "$T/monitor3.out" || fail "stale lock: $(cat "$T/monitor3.out")"
wait_for catches_sigint $pid || fail "the third monitor never began its wait"
kill -INT $pid; wait $pid || fail "third monitor exit"
echo "ok"
