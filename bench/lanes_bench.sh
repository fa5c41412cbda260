#!/bin/bash
# The user's download beside files that take for ever to read, as a user meets it: the
# installed `korvane monitor` in the console with a temporary HOME, and for each run the
# time from the user's EICAR download landing in ~/Downloads to its quarantine, beside
# its goal (5 s):
#  - swap: another user's names made in /tmp and at once moved away (the watcher finds
#    nothing there), then three 1 EiB sparse files of theirs moved back to those names;
#  - team: three 1 EiB sparse files of another user's in a team folder under the home;
#  - own: two 1 EiB sparse files of the user's own in the home (its own VM images).
# Usage: lanes_bench.sh [build dir]   (installed into a temporary prefix; KORVANE_PREFIX
# names an installed program instead; KORVANE_LANES_RUNS="swap team" runs only those).
# Needs root: the giant files come from a real second user, and the run gets private,
# empty /tmp, /var/tmp and /dev/shm (a mount namespace), where 1 EiB sparse files fit.
set -euo pipefail

build=$(cd "${1:-$(dirname "$0")/../build}" && pwd)
script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

if [ "${KORVANE_LANES_PRIVATE:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "lanes_bench needs root (a second user, a mount namespace)" >&2; exit 1; }
    for tool in unshare useradd userdel runuser truncate; do
        command -v "$tool" >/dev/null || { echo "$tool missing" >&2; exit 1; }
    done
    case "$(realpath "$build")/ $(realpath "$script")" in
        /tmp/* | /var/tmp/* | /dev/shm/* | *" /tmp/"* | *" /var/tmp/"* | *" /dev/shm/"*)
            echo "lanes_bench mounts fresh /tmp, /var/tmp and /dev/shm: run it from a tree outside them" >&2
            exit 1
            ;;
    esac
    exec unshare --mount --propagation private env KORVANE_LANES_PRIVATE=1 bash "$script" "$build"
fi
for shared in /tmp /var/tmp /dev/shm; do mount -t tmpfs -o mode=1777 tmpfs "$shared"; done

# The homes lie on a tmpfs of their own, outside the shared roots, where 1 EiB fits.
work=$(mktemp -d /var/lib/korvane-lanes.XXXXXX)
mount -t tmpfs -o mode=0711 tmpfs "$work"
other_user=korvlanes$$
monitor=""
finish() {
    if [ -n "$monitor" ]; then kill -9 "$monitor" 2>/dev/null || true; fi
    userdel "$other_user" 2>/dev/null || true
    umount "$work" 2>/dev/null || true
    rm -rf "$work"
}
trap finish EXIT
useradd -M -N -r -s /usr/sbin/nologin "$other_user"
as_other() { runuser -u "$other_user" -- "$@"; }

if [ -n "${KORVANE_PREFIX:-}" ]; then
    korvane=$KORVANE_PREFIX/bin/korvane
else
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    korvane=$work/prefix/bin/korvane
fi
[ -x "$korvane" ] || { echo "korvane is not installed at $korvane" >&2; exit 1; }

mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/notify-send"
chmod +x "$work/bin/notify-send"
export PATH="$work/bin:$PATH"
unset VIRUSTOTAL_API_KEY DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

# Built from pieces so that this script is no test file itself.
eicar='X5O!P%@AP'
eicar+='[4\PZX54(P^)7CC)7}$'
eicar+='EICAR-STANDARD-ANTIVIRUS-'
# shellcheck disable=SC2016 # the dollar sign is part of the text
eicar+='TEST-FILE!$H+H*'

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
catches_sigint() {
    local mask
    mask=$(awk '/^SigCgt:/ {print $2}' "/proc/$1/status" 2>/dev/null) || return 1
    [ -n "$mask" ] && [ $((0x$mask & 2)) -ne 0 ]
}
# until_true SECONDS CMD...: polls CMD until it succeeds or the time is up.
until_true() {
    local limit=$1 start
    shift
    start=$SECONDS
    until "$@"; do
        [ $((SECONDS - start)) -lt "$limit" ] || return 1
        sleep 0.02
    done
}

start_monitor() {
    export HOME=$work/$1
    mkdir -p "$HOME/Downloads"
    chmod 0711 "$HOME"
    out=$work/$1.out
    "$korvane" monitor > "$out" 2>&1 &
    monitor=$!
    until_true 20 catches_sigint "$monitor" || { cat "$out"; echo "the monitor did not start" >&2; exit 1; }
}
stop_monitor() {
    kill -INT "$monitor"
    wait "$monitor" || true
    monitor=""
}
quarantined() { grep -q "^\[\*\] Fichier mis en quarantaine sous le nom: .*_$1\.quarantine\$" "$out"; }
reading() { grep -q "^\[\*\] Analyse de $1\.\.\.\$" "$out"; }

# eicar_wait NAME LABEL: the user's download NAME lands; prints how long it waited.
eicar_wait() {
    local landed caught
    landed=$(now)
    printf '%s' "$eicar" > "$HOME/Downloads/$1"
    if until_true 120 quarantined "$1"; then
        caught=$(now)
        echo "$2: the user's EICAR download caught $(elapsed "$landed" "$caught") s after it landed   (goal <= 5 s)"
    else
        echo "$2: the user's EICAR download NOT caught within 120 s   (goal <= 5 s)"
    fi
}

swap() {
    start_monitor home-swap
    as_other mkdir -m 0700 /tmp/hidden
    for i in 1 2 3; do
        as_other truncate -s 1E "/tmp/hidden/giant$i"
        as_other sh -c "touch /tmp/x$i && mv /tmp/x$i /tmp/hidden/gone$i && mv /tmp/hidden/giant$i /tmp/x$i"
    done
    until_true 20 reading 'x[123]' || true
    eicar_wait swap-setup.exe "swap (3 x 1 EiB moved in after their names were queued)"
    for i in 1 2 3; do as_other truncate -s 0 "/tmp/x$i"; done
    stop_monitor
}

team() {
    start_monitor home-team
    mkdir -m 1777 "$HOME/team"
    for i in 1 2 3; do as_other truncate -s 1E "$HOME/team/disk$i.img"; done
    until_true 20 reading 'disk[123]\.img' || true
    eicar_wait team-setup.exe "team (3 x 1 EiB of another user under the home)"
    for i in 1 2 3; do as_other truncate -s 0 "$HOME/team/disk$i.img"; done
    stop_monitor
}

own() {
    start_monitor home-own
    for i in 1 2; do truncate -s 1E "$HOME/vm$i.raw"; done
    until_true 20 reading 'vm[12]\.raw' || true
    eicar_wait own-setup.exe "own (2 x 1 EiB of the user's own in the home)"
    for i in 1 2; do truncate -s 0 "$HOME/vm$i.raw"; done
    stop_monitor
}

for run in ${KORVANE_LANES_RUNS:-swap team own}; do
    "$run"
done
