# The console monitor ended by the session: a logout's SIGTERM and a closing terminal's
# SIGHUP stop it as Ctrl+C does, with the stop line, exit status 0 and the verdict of its
# last moment in the cache file. And an analysis names its file as it starts: the heading
# is out while the VirusTotal answer is still pending, and what the analysis held is
# written at the stop, after its heading again. The window, too, ends in order on SIGTERM.
. "$(dirname "$0")/common.inc"
trap stop_all EXIT

# catches SIGNAL_NUMBER PID: the process has a handler for the signal (SigCgt).
catches() {
    local mask
    mask=$(awk '/^SigCgt:/ {print $2}' "/proc/$2/status" 2>/dev/null) || return 1
    [ -n "$mask" ] && [ $(((0x$mask >> ($1 - 1)) & 1)) -ne 0 ]
}
# ignored SIGNAL_NUMBER: this shell was started with the signal ignored (nohup), and so
# is every program it starts.
ignored() {
    local mask
    mask=$(awk '/^SigIgn:/ {print $2}' /proc/$$/status)
    [ $(((0x$mask >> ($1 - 1)) & 1)) -ne 0 ]
}

mkdir -p "$HOME/Downloads"
signals=(TERM HUP)
# Under nohup the monitor keeps SIGHUP ignored, as it should.
if ignored 1; then
    echo "SIGHUP is ignored here: only SIGTERM is tried"
    signals=(TERM)
fi
for signal in "${signals[@]}"; do
    number=$(kill -l "$signal")
    "$KORVANE" monitor >"$T/monitor-$signal.out" 2>&1 &
    pid=$!
    pids+=("$pid")
    wait_for catches "$number" $pid || fail "SIG$signal: the monitor never began its wait: $(cat "$T/monitor-$signal.out")"
    # A verdict stored just before the stop: the cache file catches up at the stop.
    printf '%s' "$EICAR" >"$HOME/Downloads/$signal.bin"
    wait_for grep -qx "Fichier $signal.bin mis en quarantaine." "$NOTIFY_LOG" || fail "SIG$signal: no alert: $(cat "$T/monitor-$signal.out") $(cat "$NOTIFY_LOG")"
    kill -"$signal" $pid
    set +e; wait $pid; STATUS=$?; set -e
    [ "$STATUS" -eq 0 ] || fail "SIG$signal: exit status $STATUS: $(cat "$T/monitor-$signal.out")"
    grep -qx "Arrêt de la surveillance." "$T/monitor-$signal.out" \
        || fail "SIG$signal: no stop line: $(tail -n 5 "$T/monitor-$signal.out")"
    grep -qF "\"$HOME/Downloads/$signal.bin\": [" "$DATA/.scan_cache.json" \
        || fail "SIG$signal: the last verdict is not in the cache file: $(cat "$DATA/.scan_cache.json")"
done

# A lookup whose answer is held: the monitor's own time limit ends it after some
# seconds, long after the test has looked.
mkdir -p "$T/vt" "$T/src"
printf 'slow download\n' >"$T/src/slow.bin"
digest=$(sha256sum "$T/src/slow.bin" | cut -d' ' -f1)
printf '%s 200 {"data":{"attributes":{"last_analysis_stats":{"malicious":0,"undetected":60}}}}\n' \
    "$digest" >"$T/vt/answers"
"${KORVANE_TEST_TOOLS:?}/fake_virustotal" --dir "$T/vt" --answers "$T/vt/answers" --delay 60 &
pids+=("$!")
wait_for test -s "$T/vt/port" || fail "fake VirusTotal did not start"
VIRUSTOTAL_BASE_URL="https://127.0.0.1:$(cat "$T/vt/port")"
export VIRUSTOTAL_API_KEY=test-key VIRUSTOTAL_BASE_URL VIRUSTOTAL_CA_BUNDLE="$T/vt/ca.pem"

"$KORVANE" monitor >"$T/slow.out" 2>&1 &
pid=$!
pids+=("$pid")
wait_for catches 15 $pid || fail "the monitor never began its wait: $(cat "$T/slow.out")"
cp "$T/src/slow.bin" "$HOME/Downloads/slow.bin"
# The request is logged as it arrives; its answer is held.
wait_for grep -q "^/api/v3/files/$digest " "$T/vt/requests.log" || fail "no lookup: $(cat "$T/slow.out")"
grep -qx '\[\*\] Analyse de slow\.bin\.\.\.' "$T/slow.out" \
    || fail "no heading while the lookup is pending: $(cat "$T/slow.out")"
! grep -q "Fichier jugé" "$T/slow.out" || fail "a verdict before the answer: $(cat "$T/slow.out")"
kill -TERM $pid
set +e; wait $pid; STATUS=$?; set -e
[ "$STATUS" -eq 0 ] || fail "exit status $STATUS: $(cat "$T/slow.out")"
# After the stop line, the analysis's held lines, led by its heading again.
sed -n '/^Arrêt de la surveillance\.$/,$p' "$T/slow.out" | grep -A1 -x '\[\*\] Analyse de slow\.bin\.\.\.' |
    grep -qx "\[\*\] Hash SHA-256: $digest" || fail "the held lines were lost at the stop: $(cat "$T/slow.out")"
unset VIRUSTOTAL_API_KEY VIRUSTOTAL_BASE_URL VIRUSTOTAL_CA_BUNDLE

# The window quits through its own loop, as from its tray menu.
if [ -x "$KORVANE_PREFIX/libexec/korvane/korvane-gui" ] && command -v Xvfb >/dev/null &&
    command -v xwininfo >/dev/null; then
    start_display
    export XDG_RUNTIME_DIR="$T/runtime"
    mkdir -m 0700 "$XDG_RUNTIME_DIR"
    "$KORVANE" gui >"$T/gui.out" 2>&1 &
    pid=$!
    pids+=("$pid")
    window_shown() { xwininfo -root -tree 2>/dev/null | grep -q '"Korvane"'; }
    wait_for window_shown || fail "no window: $(cat "$T/gui.out")"
    wait_for catches 15 $pid || fail "the window does not catch SIGTERM"
    kill -TERM $pid
    set +e; wait $pid; STATUS=$?; set -e
    [ "$STATUS" -eq 0 ] || fail "window: exit status $STATUS: $(cat "$T/gui.out")"
else
    echo "no desktop helper or no Xvfb: the window is not tried"
fi
echo "ok"
