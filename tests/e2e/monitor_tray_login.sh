# The monitor started with the session, before the panel that hosts tray icons: it
# protects at once, and its icon docks when the tray host appears 5 seconds later.
. "$(dirname "$0")/common.inc"

[ -x "$KORVANE_PREFIX/libexec/korvane/korvane-gui" ] || skip "the desktop helper is not installed"
for tool in Xvfb trayer xwininfo; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
done

start_display
export XDG_RUNTIME_DIR="$T/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

docked_icons() {
    xwininfo -root -tree 2>/dev/null | sed -n '/"panel"/,$p' | grep -c '"[Kk]orvane[a-z-]*": ("korvane' || true
}
icons_docked() { [ "$(docked_icons)" -eq "$1" ]; }
tray_line() { grep -qx '\[\*\] Icône active dans la barre des tâches (systray).' "$T/monitor.out"; }

mkdir -p "$HOME/Downloads"
started=$(date +%s%N)
"$KORVANE" monitor >"$T/monitor.out" 2>&1 &
monitor=$!
pids+=("$monitor")

# No tray host yet, and protection is already on.
wait_for grep -qx "\[\*\] Surveillance active sur : $HOME" "$T/monitor.out" ||
    fail "monitor did not start: $(cat "$T/monitor.out")"
wait_for catches_sigint "$monitor" || fail "the monitor never began its wait"
printf '%s' "$EICAR" >"$HOME/Downloads/early.bin"
wait_for grep -q "Fichier mis en quarantaine sous le nom: .*_early.bin.quarantine" "$T/monitor.out" ||
    fail "nothing quarantined before the tray host came: $(cat "$T/monitor.out")"

# The scenario: the panel comes 5 seconds after the monitor.
left_ms=$((5000 - ($(date +%s%N) - started) / 1000000))
[ "$left_ms" -le 0 ] || sleep "$(printf '%d.%03d' $((left_ms / 1000)) $((left_ms % 1000)))"
! tray_line || fail "a tray line without a tray host"
kill -0 "$monitor" || fail "the monitor ended: $(cat "$T/monitor.out")"
trayer --edge top --align right --widthtype pixel --width 200 --height 32 >"$T/trayer.log" 2>&1 &
pids+=($!)

wait_for icons_docked 1 || fail "the icon did not dock: $(cat "$T/monitor.out")"
tray_line || fail "no tray line: $(cat "$T/monitor.out")"

kill -INT "$monitor"
set +e; wait "$monitor"; STATUS=$?; set -e
expect_status 0
grep -qx "Arrêt de la surveillance." "$T/monitor.out" || fail "no stop line: $(tail -n 5 "$T/monitor.out")"
echo "ok"
