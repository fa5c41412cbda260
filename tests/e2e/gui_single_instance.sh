# One window per user: a second `korvane gui PATH` hands its path to the window that runs,
# which scans it, and ends at once with status 0; the first window stays the only one.
. "$(dirname "$0")/common.inc"

[ -x "$KORVANE_PREFIX/libexec/korvane/korvane-gui" ] || skip "the desktop helper is not installed"
for tool in Xvfb xdotool xwininfo; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
done

start_display
export XDG_RUNTIME_DIR="$T/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
window_count() { xdotool search --onlyvisible --name '^Korvane$' 2>/dev/null | wc -l; }
window_shown() { [ "$(window_count)" -ge 1 ]; }

"$KORVANE" gui >"$T/gui.out" 2>&1 &
gui=$!
pids+=("$gui")
wait_for window_shown || fail "no window: $(cat "$T/gui.out")"
wait_for test -S "$XDG_RUNTIME_DIR/korvane/window" || fail "the window does not listen"

mkdir -p "$HOME/Téléchargements/deux mots"
printf '%s' "$EICAR" >"$HOME/Téléchargements/deux mots/piège.com"
echo "rien" >"$HOME/Téléchargements/propre.txt"

run gui "$HOME/Téléchargements"
expect_status 0
grep -qx "\[\*\] La fenêtre de Korvane est déjà ouverte : elle passe au premier plan." "$OUT" ||
    fail "second window's line: $(cat "$OUT" "$ERR")"
kill -0 "$gui" || fail "the first window ended: $(cat "$T/gui.out")"

# The first window scanned what the second was given.
wait_for test ! -e "$HOME/Téléchargements/deux mots/piège.com" ||
    fail "the handed path was not scanned: $(cat "$T/gui.out")"
[ -e "$HOME/Téléchargements/propre.txt" ] || fail "the clean file went"
names_in "$DATA/quarantine" '_piège\.com\.quarantine$' >/dev/null || fail "nothing in quarantine"
[ "$(window_count)" -eq 1 ] || fail "$(window_count) windows"

# A window that died leaves its socket; the next one takes its place.
kill -KILL "$gui"
wait "$gui" 2>/dev/null || true
[ -S "$XDG_RUNTIME_DIR/korvane/window" ] || fail "no socket left by the killed window"
"$KORVANE" gui >"$T/gui2.out" 2>&1 &
gui=$!
pids+=("$gui")
wait_for window_shown || fail "no window after a stale socket: $(cat "$T/gui2.out")"
run gui
expect_status 0
grep -qx "\[\*\] La fenêtre de Korvane est déjà ouverte : elle passe au premier plan." "$OUT" ||
    fail "second window's line after a stale socket: $(cat "$OUT" "$ERR")"
kill "$gui"
wait "$gui" 2>/dev/null || true
echo "ok"
