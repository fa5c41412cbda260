# The desktop on a real X server with a tray host: the background monitor shows its tray
# icon and its start-up pop-up (350 x 95 in the lower right corner, gone after about 4
# seconds) and stops cleanly on Ctrl+C; the window opens with its own tray icon.
. "$(dirname "$0")/common.inc"

GUI_HELPER="$KORVANE_PREFIX/libexec/korvane/korvane-gui"
[ -x "$GUI_HELPER" ] || skip "the desktop helper is not installed"
for tool in Xvfb trayer xdotool xwininfo; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
done

# The helper takes its action from korvane alone; any other command line is refused
# before anything starts.
for words in "" "scan" "monitor /"; do
    set +e
    # shellcheck disable=SC2086
    "$GUI_HELPER" $words >"$OUT" 2>"$ERR" </dev/null
    STATUS=$?
    set -e
    expect_status 2
    grep -qx "Erreur : korvane-gui est lancé par korvane ; utilisez « korvane gui » ou « korvane monitor »." "$ERR" ||
        fail "helper refusal for '$words': $(cat "$ERR")"
done

start_display
export XDG_RUNTIME_DIR="$T/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

trayer --edge top --align right --widthtype pixel --width 200 --height 32 >"$T/trayer.log" 2>&1 &
pids+=("$!")
tree() { xwininfo -root -tree 2>/dev/null; }
wait_for sh -c 'xwininfo -root -tree | grep -q "\"panel\""' || fail "no tray host"

# Icons docked in the tray are children of trayer's panel window.
docked_icons() { tree | sed -n '/"panel"/,$p' | grep -c '"[Kk]orvane[a-z-]*": ("korvane' || true; }
# Top-level windows of the program titled "Korvane" (children of the root window; the
# tray icons live inside the panel), as "WIDTHxHEIGHT+X+Y".
korvane_windows() { tree | sed -n 's/^     0x[0-9a-f]* "Korvane": ("korvane" "Korvane") *\([0-9x+-]*\) .*/\1/p'; }
# Predicates for wait_for, which re-runs them until they hold.
korvane_window_shown() { [ -n "$(korvane_windows)" ]; }
no_korvane_window() { [ -z "$(korvane_windows)" ]; }
icons_docked() { [ "$(docked_icons)" -eq "$1" ]; }

"$KORVANE" monitor >"$T/monitor.out" 2>&1 &
monitor=$!
pids+=("$monitor")
wait_for grep -q '^\[\*\] Icône active dans la barre des tâches (systray).$' "$T/monitor.out" \
    || fail "no tray line: $(cat "$T/monitor.out")"
wait_for icons_docked 1 || fail "the monitor's icon is not in the tray"
wait_for korvane_window_shown || fail "no start-up pop-up"
[ "$(korvane_windows)" = "350x95+900+655" ] || fail "pop-up geometry: $(korvane_windows)"
wait_for no_korvane_window || fail "the pop-up stayed"

kill -INT "$monitor"
set +e; wait "$monitor"; STATUS=$?; set -e
expect_status 0
# Files that other programs make under /tmp meanwhile are analysed too, so an analysis
# under way may print after the stop line.
grep -qx "Arrêt de la surveillance." "$T/monitor.out" \
    || fail "no stop line: $(tail -n 5 "$T/monitor.out")"
wait_for icons_docked 0 || fail "the monitor's icon stayed in the tray"

# The same monitor ended from its menu: a right click on the docked icon opens it, Up
# selects the last row, "❌ Quitter Korvane".
"$KORVANE" monitor >"$T/monitor.out" 2>&1 &
monitor=$!
pids+=("$monitor")
wait_for icons_docked 1 || fail "the monitor's icon is not in the tray: $(cat "$T/monitor.out")"
read -r width height x y < <(tree | sed -n '/"panel"/,$p' |
    sed -n 's/.*"[Kk]orvane[a-z-]*": ("korvane.*  *\([0-9]*\)x\([0-9]*\)+[0-9-]*+[0-9-]*  *+\([0-9-]*\)+\([0-9-]*\).*/\1 \2 \3 \4/p' |
    head -n 1)
[ -n "$y" ] || fail "no position for the docked icon"
# The open menu: a window of the program wider than any tray icon.
menu_shown() {
    tree | sed -n 's/.*"[Kk]orvane": ("korvane" "[Kk]orvane")  *\([0-9]*\)x[0-9]*+.*/\1/p' |
        awk '$1 >= 100 { found = 1 } END { exit !found }'
}
xdotool mousemove $((x + width / 2)) $((y + height / 2)) click 3
wait_for menu_shown || fail "the tray menu did not open"
xdotool key Up
sleep 0.2
xdotool key Return
wait_for grep -qx "Arrêt de la protection via l'icône." "$T/monitor.out" \
    || fail "no quit line: $(tail -n 5 "$T/monitor.out")"
set +e; wait "$monitor"; STATUS=$?; set -e
expect_status 0
wait_for icons_docked 0 || fail "the monitor's icon stayed in the tray after Quitter"

"$KORVANE" gui >"$T/gui.out" 2>&1 &
gui=$!
pids+=("$gui")
wait_for grep -q '^Démarrage de l.interface graphique native (Qt 6)...$' "$T/gui.out" \
    || fail "no start line: $(cat "$T/gui.out")"
window_size() { korvane_windows | sed -n 's/^\([0-9]*x[0-9]*\)+.*/\1/p'; }
wait_for korvane_window_shown || fail "no window"
size=$(window_size)
[ "${size%x*}" -ge 800 ] && [ "${size#*x}" -ge 600 ] || fail "window size $size"
wait_for icons_docked 1 || fail "the window's icon is not in the tray"
kill "$gui"; wait "$gui" 2>/dev/null || true
echo "ok"
