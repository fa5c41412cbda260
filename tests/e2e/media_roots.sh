# Media are the user's own: the account's folders under /run/media and /media, and media
# the user mounted directly in /media. Another user's private /media/{name} (mode 0750),
# another user's medium readable by all and another user's folder under /run/media are
# neither announced nor tried, even with USER unset; a medium of the user's that cannot
# be watched is said once, not at every pass. Run in a private mount namespace with fresh
# /media and /run/media.
# shellcheck disable=SC2154 # the users' names come from watch_users.inc

. "$(dirname "$0")/watch_users.inc"
[ -n "${KORVANE_PRIVATE_SHARED_DIRS:-}" ] || skip "needs a private mount namespace for /media"
mount -t tmpfs -o mode=0755 tmpfs /media
mkdir -p /run/media
mount -t tmpfs -o mode=0755 tmpfs /run/media

# The other user's: a private folder, a medium readable by all, a folder under /run/media.
mkdir -m 0750 "/media/$hostile" "/media/$hostile/THEIRS"
mkdir -m 0755 /media/PARTAGE "/run/media/$hostile" "/run/media/$hostile/KEY"
chown -R "$hostile:$hostile" "/media/$hostile" /media/PARTAGE "/run/media/$hostile"
# The user's: the folder named after the account, a medium mounted in /media, a medium
# under /run/media, and one there that the user may not read.
mkdir -m 0750 "/media/$victim" /media/CLE "/run/media/$victim"
chown "$victim:$victim" "/media/$victim" /media/CLE "/run/media/$victim"
mkdir -m 0755 "/run/media/$victim/USB"
mkdir -m 0700 "/run/media/$victim/VERROU"

# Without USER: the account says who the user is.
setpriv --reuid="$victim" --regid="$victim" --init-groups env -i HOME="$VHOME" PATH="$T/bin:/usr/bin:/bin" LANG=C.UTF-8 \
    "$T/prefix/bin/korvane" monitor > "$T/monitor.out" 2>&1 </dev/null &
monitor_pid=$!
wait_for catches_sigint "$monitor_pid" || fail "the monitor never began its wait: $(cat "$T/monitor.out")"

announced() { grep -qxF "[*] Nouveau lecteur détecté : $1" "$T/monitor.out"; }
for medium in "/run/media/$victim/USB" "/media/$victim" /media/CLE; do
    wait_for announced "$medium" || fail "$medium not announced: $(cat "$T/monitor.out")"
done
# Two more passes at least: each announces a medium plugged in after the one before.
for n in 2 3; do
    mkdir -m 0755 "/media/CLE$n"
    chown "$victim:$victim" "/media/CLE$n"
    wait_for announced "/media/CLE$n" || fail "/media/CLE$n not announced: $(cat "$T/monitor.out")"
done

# The user's medium is watched: a threat written there is caught.
as_victim sh -c "printf '%s' '$EICAR' > /media/CLE/x.com"
wait_for caught /media/CLE/x.com || fail "the threat on the user's medium was not caught: $(cat "$T/monitor.out")"
stop_victim_monitor

for theirs in "/media/$hostile" /media/PARTAGE "/run/media/$hostile"; do
    ! grep -qF "$theirs" "$T/monitor.out" || fail "another user's $theirs was taken for a medium: $(cat "$T/monitor.out")"
done
[ "$(grep -cxF "[!] Impossible de surveiller /run/media/$victim/VERROU: Permission refusée" "$T/monitor.out")" -eq 1 ] ||
    fail "the unwatchable medium is not said exactly once: $(cat "$T/monitor.out")"
[ "$(grep -c 'Impossible de surveiller' "$T/monitor.out")" -eq 1 ] || fail "other failures: $(cat "$T/monitor.out")"
echo "ok"
