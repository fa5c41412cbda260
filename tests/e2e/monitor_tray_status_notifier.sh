# The monitor started with the session on a desktop whose panel shows tray icons the
# StatusNotifierItem way (GNOME with its AppIndicator extension, KDE Plasma): the panel
# comes 5 seconds after the monitor, which protects at once and puts its item there
# when the panel appears, with its shield, its tool-tip and its whole menu.
. "$(dirname "$0")/common.inc"

[ -x "$KORVANE_PREFIX/libexec/korvane/korvane-gui" ] || skip "the desktop helper is not installed"
for tool in Xvfb xwininfo dbus-daemon; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
done
/usr/bin/python3 -c 'import dbus.mainloop.glib; from gi.repository import GLib' 2>/dev/null ||
    skip "python3-dbus is missing"
HOST="$KORVANE_E2E_DIR/../support/status_notifier_host.py"

start_display
start_session_bus
export XDG_RUNTIME_DIR="$T/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
tray_line() { grep -qx '\[\*\] Icône active dans la barre des tâches (systray).' "$T/monitor.out"; }

mkdir -p "$HOME/Downloads"
started=$(date +%s%N)
"$KORVANE" monitor >"$T/monitor.out" 2>&1 &
monitor=$!
pids+=("$monitor")

# No panel yet, and protection is already on.
wait_for catches_sigint "$monitor" || fail "the monitor never began its wait: $(cat "$T/monitor.out")"
printf '%s' "$EICAR" >"$HOME/Downloads/early.bin"
wait_for grep -q "Fichier mis en quarantaine sous le nom: .*_early.bin.quarantine" "$T/monitor.out" ||
    fail "nothing quarantined before the panel came: $(cat "$T/monitor.out")"

# The scenario: the panel comes 5 seconds after the monitor.
left_ms=$((5000 - ($(date +%s%N) - started) / 1000000))
[ "$left_ms" -le 0 ] || sleep "$(printf '%d.%03d' $((left_ms / 1000)) $((left_ms % 1000)))"
! tray_line || fail "a tray line without a panel"
kill -0 "$monitor" || fail "the monitor ended: $(cat "$T/monitor.out")"
/usr/bin/python3 "$HOST" "$T/item.json" >"$T/host.log" 2>&1 &
pids+=($!)

wait_for test -s "$T/item.json" || fail "no item registered: $(cat "$T/monitor.out" "$T/host.log")"
tray_line || fail "no tray line: $(cat "$T/monitor.out")"
/usr/bin/python3 - "$T/item.json" <<'CHECK' || fail "the item: $(cat "$T/item.json")"
import json, sys
item = json.load(open(sys.argv[1], encoding="utf-8"))
assert item["tooltip"] == "Korvane - Protection active", item["tooltip"]
assert any(w >= 16 and h >= 16 and size == w * h * 4 for w, h, size in item["pixmaps"]), item["pixmaps"]
menu = [row["label"] if row["type"] != "separator" else None for row in item["menu"]]
assert item["title"] == "Korvane", item["title"]
assert menu == ["🛡️ Korvane : Actif", None, "🖥️ Ouvrir Korvane", "📁 Ouvrir Quarantaine",
                "📄 Ouvrir Rapports", None, "❌ Quitter Korvane"], menu
CHECK
# The panel clicked the status item: without a key, only the local signature protects.
wait_for grep -qx "Protection locale seulement : aucune clé d'API VirusTotal" "$NOTIFY_LOG" ||
    fail "the status item did nothing: $(cat "$T/host.log")"

kill -INT "$monitor"
set +e; wait "$monitor"; STATUS=$?; set -e
expect_status 0
grep -qx "Arrêt de la surveillance." "$T/monitor.out" || fail "no stop line: $(tail -n 5 "$T/monitor.out")"
echo "ok"
