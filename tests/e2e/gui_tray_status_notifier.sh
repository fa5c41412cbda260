# The window opened with the session on a desktop whose panel shows tray icons the
# StatusNotifierItem way (GNOME with its AppIndicator extension, KDE Plasma): the panel
# comes 5 seconds after the window, which then puts its item there with its shield, its
# tool-tip and its whole menu; the item's click and menu drive the window.
. "$(dirname "$0")/common.inc"

[ -x "$KORVANE_PREFIX/libexec/korvane/korvane-gui" ] || skip "the desktop helper is not installed"
for tool in Xvfb xdotool dbus-daemon; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
done
/usr/bin/python3 -c 'import dbus.mainloop.glib; from gi.repository import GLib' 2>/dev/null ||
    skip "python3-dbus is missing"
HOST="$KORVANE_E2E_DIR/../support/status_notifier_host.py"

start_display
start_session_bus
export XDG_RUNTIME_DIR="$T/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

# What the panel's user does with the registered item: `show` prints its tool-tip and
# its menu's rows (a separator as "---"), `activate` clicks the icon itself, `click
# LABEL` chooses the menu row of that text.
cat >"$T/item.py" <<'ITEM'
import sys
import dbus

bus = dbus.SessionBus()
watcher = bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
first = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                    dbus_interface="org.freedesktop.DBus.Properties")[0]
name, _, path = str(first).partition("/")
item = bus.get_object(name, "/" + path)
props = item.GetAll("org.kde.StatusNotifierItem", dbus_interface="org.freedesktop.DBus.Properties")
menu = bus.get_object(name, props["Menu"])
_, (_, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"),
                                     dbus_interface="com.canonical.dbusmenu")
rows = [(int(ident), "---" if props_.get("type") == "separator" else str(props_.get("label", "")))
        for ident, props_, _ in children]
if sys.argv[1] == "show":
    print(str(props["ToolTip"][2]))
    for _, label in rows:
        print(label)
elif sys.argv[1] == "activate":
    item.Activate(dbus.Int32(0), dbus.Int32(0), dbus_interface="org.kde.StatusNotifierItem")
elif sys.argv[1] == "click":
    ident = next(i for i, label in rows if label == sys.argv[2])
    menu.Event(dbus.Int32(ident), "clicked", dbus.Int32(0), dbus.UInt32(0),
               dbus_interface="com.canonical.dbusmenu")
ITEM
item() { /usr/bin/python3 "$T/item.py" "$@"; }
# item_shows TIP ROW3: the tool-tip and the monitoring row read so.
item_shows() { item show >"$T/shown" && [ "$(sed -n 1p "$T/shown")" = "$1" ] && [ "$(sed -n 4p "$T/shown")" = "$2" ]; }
window_shown() { [ -n "$(xdotool search --onlyvisible --name '^Korvane$' 2>/dev/null)" ]; }
window_hidden() { ! window_shown; }

started=$(date +%s%N)
"$KORVANE" gui >"$T/gui.out" 2>&1 &
gui=$!
pids+=("$gui")
wait_for window_shown || fail "no window: $(cat "$T/gui.out")"

# The scenario: the panel comes 5 seconds after the window.
left_ms=$((5000 - ($(date +%s%N) - started) / 1000000))
[ "$left_ms" -le 0 ] || sleep "$(printf '%d.%03d' $((left_ms / 1000)) $((left_ms % 1000)))"
kill -0 "$gui" || fail "the window ended: $(cat "$T/gui.out")"
/usr/bin/python3 "$HOST" "$T/item.json" >"$T/host.log" 2>&1 &
pids+=($!)

wait_for test -s "$T/item.json" || fail "no item registered: $(cat "$T/gui.out" "$T/host.log")"
/usr/bin/python3 - "$T/item.json" <<'CHECK' || fail "the item: $(cat "$T/item.json")"
import json, sys
item = json.load(open(sys.argv[1], encoding="utf-8"))
assert item["tooltip"] == "🛡️ Korvane - Protection en veille", item["tooltip"]
assert item["title"] == "Korvane", item["title"]
assert any(w >= 16 and h >= 16 and size == w * h * 4 for w, h, size in item["pixmaps"]), item["pixmaps"]
menu = [row["label"] if row["type"] != "separator" else None for row in item["menu"]]
assert menu == ["🖥️ Ouvrir Korvane", "🚀 Lancer un scan", "🛡️ Activer la Surveillance", None,
                "❌ Quitter Korvane"], menu
CHECK

# The menu switches monitoring on; the item follows.
item click "🛡️ Activer la Surveillance"
wait_for item_shows "🛡️ Korvane - Surveillance active (Système protégé)" "🛡️ Désactiver la Surveillance" ||
    fail "the item after the switch: $(cat "$T/shown")"
# A click on the icon hides the window, the menu's first row brings it back.
item activate
wait_for window_hidden || fail "the click on the icon did not hide the window"
item click "🖥️ Ouvrir Korvane"
wait_for window_shown || fail "the open row did not show the window"

# The quit row ends the window, monitoring on.
item click "❌ Quitter Korvane"
ended() { [ ! -e "/proc/$1" ] || grep -qs '^State:[[:space:]]*Z' "/proc/$1/status"; }
wait_for ended "$gui" || fail "the quit row did not end the window: $(cat "$T/gui.out")"
set +e; wait "$gui"; STATUS=$?; set -e
expect_status 0
echo "ok"
