# Another user tries to blind the monitor with files that take for ever to read: names
# made in /tmp and at once moved away (the watcher finds nothing there, and the name
# looks like the user's), then giant sparse files of theirs moved back to those names;
# and giant sparse files of theirs in a team folder under the user's home. The user's
# download is still caught, and the monitor says nothing of the giant files it has not
# finished reading.

. "$(dirname "$0")/watch_users.inc"

# As large as the file system allows: 1 EiB on tmpfs, 15 TiB on ext4.
giant() { as_hostile truncate -s 1E "$1" 2>/dev/null || as_hostile truncate -s 15T "$1"; }

DROP="/tmp/kv-drop-$$"
remove_paths+=("$DROP")
TEAM="$VHOME/team"
# The home can be crossed by others, and its team folder written by anyone.
chmod 0711 "$VHOME"
as_victim mkdir -m 1777 "$TEAM"
as_hostile mkdir -m 0700 "$DROP"
for i in 1 2 3; do
    giant "$DROP/giant$i" || skip "no giant sparse file on /tmp here"
done

start_victim_monitor

# The race: each name is queued while it names nothing, then a giant file takes it.
for i in 1 2 3; do
    as_hostile sh -c "touch /tmp/x$i && mv /tmp/x$i '$DROP/gone$i' && mv '$DROP/giant$i' /tmp/x$i"
done
for i in 1 2; do
    giant "$TEAM/disk$i.img" || skip "no giant sparse file in the home here"
done
# Their reading has begun.
wait_for grep -q 'Analyse de \(x[123]\|disk[12]\.img\)' "$T/monitor.out" ||
    fail "the giant files were not taken: $(cat "$T/monitor.out")"

as_victim sh -c "printf '%s' '$EICAR' > '$VHOME/Downloads/setup.exe'"
wait_for caught "$VHOME/Downloads/setup.exe" ||
    fail "the user's download was not caught beside another user's giant files: $(cat "$T/monitor.out")"
grep -qF "[*] Fichier mis en quarantaine sous le nom: " "$T/monitor.out" || fail "no quarantine line"

# Shrunk to nothing, the giant files are read to their end at once: the monitor stops
# cleanly.
for i in 1 2 3; do as_hostile truncate -s 0 "/tmp/x$i"; done
for i in 1 2; do as_hostile truncate -s 0 "$TEAM/disk$i.img"; done
stop_victim_monitor
echo "ok"
