# The window fits the screen it opens on: a 1366 x 768 screen, and a 1920 x 1080 one at
# twice the scale, where its minimum doubled would not fit; it comes back at the size and
# place it was left at, and only where a screen still shows it.
. "$(dirname "$0")/common.inc"

[ -x "$KORVANE_PREFIX/libexec/korvane/korvane-gui" ] || skip "the desktop helper is not installed"
for tool in Xvfb xwininfo; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
done
export XDG_RUNTIME_DIR="$T/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
GEOMETRY="$HOME/.config/korvane/window-geometry"

# screen WIDTHxHEIGHT: a fresh X server of that size, as start_display makes one.
screen() {
    [ -z "${XVFB_PID:-}" ] || { kill "$XVFB_PID"; wait "$XVFB_PID" 2>/dev/null || true; }
    rm -f "$T/display"
    Xvfb -displayfd 3 -noreset -screen 0 "${1}x24" -nolisten tcp 3>"$T/display" >"$T/xvfb.log" 2>&1 &
    XVFB_PID=$!
    pids+=("$XVFB_PID")
    wait_for grep -qsx '[0-9][0-9]*' "$T/display" || fail "Xvfb did not start: $(cat "$T/xvfb.log")"
    DISPLAY=":$(cat "$T/display")"
    export DISPLAY
    wait_for xwininfo -root >/dev/null 2>&1 || fail "Xvfb does not answer"
}
trap stop_all EXIT
# The window, as "WIDTH HEIGHT X Y" in the screen's pixels.
window_geometry() {
    xwininfo -root -tree 2>/dev/null |
        sed -n 's/^ *0x[0-9a-f]* "Korvane": ("korvane" "Korvane") *\([0-9]*\)x\([0-9]*\)+[-0-9]*+[-0-9]*  *+\([-0-9]*\)+\([-0-9]*\).*/\1 \2 \3 \4/p' |
        head -n 1
}
window_shown() { [ -n "$(window_geometry)" ]; }

# open_window SCALE: the window at that scale, until it shows; its geometry in $geometry.
open_window() {
    QT_SCALE_FACTOR="$1" "$KORVANE" gui >"$T/gui.out" 2>&1 &
    gui=$!
    pids+=("$gui")
    wait_for window_shown || fail "no window: $(cat "$T/gui.out")"
    # The first map may come before the window's own size is set.
    sleep 0.5
    geometry=$(window_geometry)
}
close_window() {
    kill -TERM "$gui"
    wait "$gui" 2>/dev/null || true
}
# on_screen W H: the whole window lies on a screen of that size.
on_screen() {
    read -r width height x y <<<"$geometry"
    [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + width)) -le "$1" ] && [ $((y + height)) -le "$2" ] ||
        fail "window $geometry on a $1x$2 screen"
}

for case in "1366x768 1" "1920x1080 2"; do
    read -r size scale <<<"$case"
    rm -f "$GEOMETRY"
    screen "$size"
    open_window "$scale"
    on_screen "${size%x*}" "${size#*x}"
    close_window
done

# Left at a size and place of the user's: it comes back there, privately kept.
screen 1366x768
printf '40 60 900 560\n' >"$GEOMETRY"
chmod 600 "$GEOMETRY"
open_window 1
[ "$geometry" = "900 560 40 60" ] || fail "the kept geometry was not taken back: $geometry"
close_window
[ "$(file_mode "$GEOMETRY")" = 600 ] || fail "geometry file mode $(file_mode "$GEOMETRY")"
[ "$(cat "$GEOMETRY")" = "40 60 900 560" ] || fail "kept: $(cat "$GEOMETRY")"

# A place on a screen that is gone: the window opens on the screen there is.
printf '3000 60 900 560\n' >"$GEOMETRY"
open_window 1
on_screen 1366 768
close_window
echo "ok"
