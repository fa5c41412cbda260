# Another user of the machine tries to take the user's watches over: in the shared folder
# the monitor watches, a directory of theirs is swapped over and over with a link to the
# user's home (or to the folder that holds it) while they make sub-directories named as
# the user's, so that a watch added by path would land on the user's own directories.
# Afterwards the user's downloads are still caught under their own paths, and removing
# the decoy takes none of the home's watches.

. "$(dirname "$0")/watch_users.inc"
[ -x /usr/bin/python3 ] || skip "python3 is needed to swap directories atomically"

ATT="/tmp/kv-att-$$"
remove_paths+=("$ATT")
as_victim mkdir "$VHOME/Downloads/inner"

# The decoys: d swaps with a link to the home, d2 with a link to the folder that holds it.
as_hostile mkdir -m 0755 "$ATT" "$ATT/d" "$ATT/d2"
as_hostile ln -s "$VHOME" "$ATT/l"
as_hostile ln -s "$VPARENT" "$ATT/l2"

start_victim_monitor

as_hostile /usr/bin/python3 -c '
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
os.chdir(sys.argv[1])
end = time.monotonic() + 3
while time.monotonic() < end:
    for real, link, name in ((b"d", b"l", b"Downloads"), (b"d2", b"l2", b"home")):
        inner = real + b"/" + name
        try:
            os.mkdir(inner)
        except OSError:
            pass
        libc.renameat2(-100, real, -100, link, 2)  # RENAME_EXCHANGE
        pause = time.monotonic() + 0.0005 * (1 + len(name) % 3)
        while time.monotonic() < pause:
            pass
        libc.renameat2(-100, real, -100, link, 2)
        try:
            os.rmdir(inner)
        except OSError:
            pass
' "$ATT"

for name in first.com inner/second.com; do
    as_victim sh -c "printf '%s' '$EICAR' > '$VHOME/Downloads/$name'"
    wait_for caught "$VHOME/Downloads/$name" || fail "$name was not caught under the user's path: $(cat "$T/monitor.out")"
done

# The decoy goes: the home keeps its watches.
as_hostile rm -rf "$ATT"
for name in third.com inner/fourth.com; do
    as_victim sh -c "printf '%s' '$EICAR' > '$VHOME/Downloads/$name'"
    wait_for caught "$VHOME/Downloads/$name" || fail "$name was not caught once the decoy was gone: $(cat "$T/monitor.out")"
done
stop_victim_monitor
echo "ok"
