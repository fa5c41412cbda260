# The display decides, not the variables: a named Qt platform without its server makes
# the desktop helper refuse in French with status 1, and a display that goes away while
# the window is open ends it with a French line and status 1, never an abort.
. "$(dirname "$0")/common.inc"

GUI_HELPER="$KORVANE_PREFIX/libexec/korvane/korvane-gui"
[ -x "$GUI_HELPER" ] || skip "the desktop helper is not installed"
for tool in Xvfb xwininfo; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
done

NO_DISPLAY="Erreur : aucun affichage graphique disponible (DISPLAY non défini ou inaccessible). L'interface graphique ne peut pas démarrer."
export XDG_RUNTIME_DIR="$T/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
# A display number that no server serves.
n=$(unused_display)

# The helper asked directly, as korvane would hand over to it.
for setting in "QT_QPA_PLATFORM=xcb" "QT_QPA_PLATFORM=xcb DISPLAY=:$n" "QT_QPA_PLATFORM=wayland"; do
    set +e
    # shellcheck disable=SC2086
    env $setting "$GUI_HELPER" gui >"$OUT" 2>"$ERR" </dev/null
    STATUS=$?
    set -e
    expect_status 1
    [ "$(cat "$ERR")" = "$NO_DISPLAY" ] || fail "helper with '$setting': $(cat "$ERR")"
done

start_display

QT_QPA_PLATFORM=xcb "$KORVANE" gui >"$OUT" 2>"$ERR" </dev/null &
window=$!
pids+=("$window")
window_shown() { xwininfo -root -tree 2>/dev/null | grep -q '"Korvane"'; }
wait_for window_shown || fail "no window: $(cat "$OUT" "$ERR")"

kill "$XVFB_PID"
set +e
wait "$window"
STATUS=$?
set -e
expect_status 1
[ "$(cat "$ERR")" = "Erreur : la connexion à l'affichage graphique a été perdue. Korvane s'arrête." ] ||
    fail "display lost: $(cat "$ERR")"
echo "ok"
