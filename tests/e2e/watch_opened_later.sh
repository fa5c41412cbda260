# A directory that cannot be read when it appears is watched once it is opened up, and
# what it already holds is analysed then: the user's own folder made with mode 000 and
# opened a moment later, and another user's private folder in /tmp holding a test virus,
# opened up afterwards as a file planted for the user to run would be.
. "$(dirname "$0")/watch_users.inc"

M="/tmp/kv-planted-$$"
remove_paths+=("$M")
start_victim_monitor

# barrier NAME AS: a file written by that user in the user's Downloads or in /tmp: once the
# monitor has analysed it, every earlier event has been dispatched.
barrier() {
    "$2" sh -c ": > '$1'"
    wait_for grep -qF "[*] Analyse de $(basename "$1")..." "$T/monitor.out" \
        || fail "the monitor never analysed $1: $(cat "$T/monitor.out")"
}

# 1. The user's own folder, closed when it appears.
as_victim mkdir -m 000 "$VHOME/Downloads/x"
barrier "$VHOME/Downloads/barrier-1" as_victim
as_victim chmod 755 "$VHOME/Downloads/x"
as_victim sh -c "printf '%s' '$EICAR' > '$VHOME/Downloads/x/later.com'"
wait_for caught "$VHOME/Downloads/x/later.com" \
    || fail "the threat in the folder opened later was not caught: $(cat "$T/monitor.out")"

# 2. Another user's private folder with a test virus already in it, opened up later.
as_hostile sh -c "mkdir -m 700 '$M' && umask 077 && printf '%s' '$EICAR' > '$M/planted.com'"
barrier "/tmp/barrier-2-$$" as_hostile
as_hostile sh -c "chmod 755 '$M' && chmod 644 '$M/planted.com'"
wait_for grep -qF "[*] Analyse de planted.com..." "$T/monitor.out" \
    || fail "the planted file was never analysed: $(cat "$T/monitor.out")"
wait_for grep -qF "[!] Menace détectée localement : " "$T/monitor.out" || fail "the planted threat was not recognised: $(cat "$T/monitor.out")"

# 3. A folder that stays closed is not spoken of.
as_hostile mkdir -m 700 "$M/closed"
as_hostile chmod 711 "$M/closed"
barrier "/tmp/barrier-3-$$" as_hostile
stop_victim_monitor
grep -qF "closed" "$T/monitor.out" && fail "the closed folder was spoken of: $(cat "$T/monitor.out")"
echo "ok"
