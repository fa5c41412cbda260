# Another user of the machine tries to take the user's watches over: in the shared folder
# the monitor watches, a directory of theirs is swapped over and over with a link to the
# user's home (or to the folder that holds it) while they make sub-directories named as
# the user's, so that a watch added by path would land on the user's own directories.
# Afterwards the user's downloads are still caught under their own paths, and removing
# the decoy takes none of the home's watches.

# The monitor also watches /tmp, /var/tmp and /dev/shm: where the system allows it, the
# test gets private, empty ones, so that it neither analyses other programs' files nor
# waits behind them (not when the test's own files lie in one of them).
under_shared_dirs() {
    local path
    for path in "$@"; do
        path=$(realpath -m "$path")
        case "$path/" in /tmp/* | /var/tmp/* | /dev/shm/*) return 0 ;; esac
    done
    return 1
}
if [ -z "${KORVANE_PRIVATE_SHARED_DIRS:-}" ] && [ "$(id -u)" -eq 0 ] &&
    ! under_shared_dirs "$(dirname "$0")" "$KORVANE_PREFIX" &&
    unshare --mount --propagation private true 2>/dev/null; then
    exec unshare --mount --propagation private env KORVANE_PRIVATE_SHARED_DIRS=1 bash "$0" "$@"
fi
if [ -n "${KORVANE_PRIVATE_SHARED_DIRS:-}" ]; then
    for shared in /tmp /var/tmp /dev/shm; do mount -t tmpfs -o mode=1777 tmpfs "$shared"; done
fi
. "$(dirname "$0")/common.inc"

[ "$(id -u)" -eq 0 ] || skip "creating throw-away users needs root"
command -v useradd >/dev/null && command -v setpriv >/dev/null || skip "useradd or setpriv missing"
[ -x /usr/bin/python3 ] || skip "python3 is needed to swap directories atomically"

victim="kv-wvictim-$$"
hostile="kv-whostile-$$"
monitor_pid=""
# The user's home lies outside every watched root, as a real home does.
VPARENT="/run/korvane-e2e-home-$$"
VHOME="$VPARENT/home"
ATT="/tmp/kv-att-$$"
remove_users() {
    [ -z "$monitor_pid" ] || kill -9 "$monitor_pid" 2>/dev/null || true
    rm -rf "$VPARENT" "$ATT" "$T/prefix"
    userdel "$victim" 2>/dev/null || true
    userdel "$hostile" 2>/dev/null || true
    cleanup
}
trap remove_users EXIT
useradd --no-create-home -U -s /bin/sh "$victim" || skip "useradd failed"
useradd --no-create-home -U -s /bin/sh "$hostile" || skip "useradd failed"

chmod 0755 "$T" "$T/bin"
: > "$NOTIFY_LOG"
chmod 0666 "$NOTIFY_LOG"
cp -a "$KORVANE_PREFIX" "$T/prefix"
chmod -R a+rX "$T/prefix"
mkdir -m 0755 "$VPARENT"
mkdir -p "$VHOME/Downloads/inner"
chown -R "$victim:$victim" "$VHOME"
chmod 0700 "$VHOME"
VDATA="$VHOME/.local/share/korvane"

# The decoys: d swaps with a link to the home, d2 with a link to the folder that holds it.
as_hostile() { setpriv --reuid="$hostile" --regid="$hostile" --init-groups "$@"; }
as_hostile mkdir -m 0755 "$ATT" "$ATT/d" "$ATT/d2"
as_hostile ln -s "$VHOME" "$ATT/l"
as_hostile ln -s "$VPARENT" "$ATT/l2"

setpriv --reuid="$victim" --regid="$victim" --init-groups \
    env -i HOME="$VHOME" USER="$victim" PATH="$T/bin:/usr/bin:/bin" LANG=C.UTF-8 \
    "$T/prefix/bin/korvane" monitor > "$T/monitor.out" 2>&1 </dev/null &
monitor_pid=$!
wait_for catches_sigint "$monitor_pid" || fail "the monitor never began its wait: $(cat "$T/monitor.out")"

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

# caught NAME: a threat written to the user's Downloads is quarantined under its own path.
caught() {
    grep -qF "\"$VHOME/Downloads/$1\"" "$VDATA/quarantine/metadata.json" 2>/dev/null
}
for name in first.com inner/second.com; do
    setpriv --reuid="$victim" --regid="$victim" --init-groups sh -c "printf '%s' '$EICAR' > '$VHOME/Downloads/$name'"
    wait_for caught "$name" || fail "$name was not caught under the user's path: $(cat "$T/monitor.out")"
done

# The decoy goes: the home keeps its watches.
as_hostile rm -rf "$ATT"
for name in third.com inner/fourth.com; do
    setpriv --reuid="$victim" --regid="$victim" --init-groups sh -c "printf '%s' '$EICAR' > '$VHOME/Downloads/$name'"
    wait_for caught "$name" || fail "$name was not caught once the decoy was gone: $(cat "$T/monitor.out")"
done
kill -INT "$monitor_pid"
wait "$monitor_pid" || fail "the monitor did not stop cleanly"
monitor_pid=""
echo "ok"
