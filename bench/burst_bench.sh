#!/bin/bash
# Real-time protection under a burst, as a user meets it: the installed `korvane monitor`
# in the console with a temporary HOME, then
#  - a tree of N small real text files (N = 300 and 3,000) copied into the home at once,
#    one EICAR file among the last: when the threat is quarantined, whether every file
#    is analysed once, the pace after the first second beside the floor (the 1-second
#    settle plus the digest time of the tree), the monitor's peak RSS beside its idle one;
#  - another user's flood of 100,000 files into /tmp, then an EICAR file in the home:
#    how long the threat waits, and how many safe notifications the flood raises;
#  - the user's EICAR download beside another user's giant files (three 1 TiB sparse
#    files and one that grows by 1 GiB every 10 ms), after another user's 200,000
#    directories, and behind another user's 12 unique files with a key (the local
#    VirusTotal stand-in of the build tree): how long each threat waits;
#  - a 20,000-file source tree unpacked into the home: how long the monitor takes to
#    catch up after tar ends, what it writes meanwhile, how many notifications it sends;
#  - another user's floods in the shared folders, each for KORVANE_FLOOD_SECONDS (30 by
#    default), with the user's EICAR probe written into ~/Downloads every 5 s: four
#    processes creating and unlinking files in /tmp and /dev/shm ("churn"), four toggling
#    the modes of 5,000 directories in /tmp beside a home of 20,000 files ("modes"), and
#    ten folders of 20,000 names moved into /tmp and back every 3 s ("moves"): the
#    slowest probe, the peak RSS (VmHWM) and the RSS after the flood beside the idle one,
#    the walks after lost events, and the user's unchanged files analysed again.
# notify-send is a stand-in that returns at once, so the figures measure Korvane.
# Usage: burst_bench.sh [build dir]   (installed into a temporary prefix; KORVANE_PREFIX
# names an installed program instead; KORVANE_BURST_RUNS="giants keyed" runs only those).
# Needs root: the flood comes from a real second user, and the run gets private, empty
# /tmp, /var/tmp and /dev/shm (a mount namespace), so that no other program's files are
# analysed meanwhile and none of ours are left.
set -euo pipefail

build=$(cd "${1:-$(dirname "$0")/../build}" && pwd)
script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

if [ "${KORVANE_BURST_PRIVATE:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "burst_bench needs root (a second user, a mount namespace)" >&2; exit 1; }
    for tool in unshare useradd userdel runuser sha256sum xargs; do
        command -v "$tool" >/dev/null || { echo "$tool missing" >&2; exit 1; }
    done
    case "$(realpath "$build")/ $(realpath "$script")" in
        /tmp/* | /var/tmp/* | /dev/shm/* | *" /tmp/"* | *" /var/tmp/"* | *" /dev/shm/"*)
            echo "burst_bench mounts fresh /tmp, /var/tmp and /dev/shm: run it from a tree outside them" >&2
            exit 1
            ;;
    esac
    exec unshare --mount --propagation private env KORVANE_BURST_PRIVATE=1 bash "$script" "$build"
fi
for shared in /tmp /var/tmp /dev/shm; do mount -t tmpfs -o mode=1777,nr_inodes=400k tmpfs "$shared"; done

# The home lies outside the shared roots, which the monitor watches on their own.
work=$(mktemp -d /var/lib/korvane-burst.XXXXXX)
flood_user=korvflood$$
bench_user=korvuser$$
monitor=""
finish() {
    if [ -n "$monitor" ]; then kill -9 "$monitor" 2>/dev/null || true; fi
    if declare -F stop_other >/dev/null; then stop_other; fi
    userdel "$flood_user" 2>/dev/null || true
    userdel "$bench_user" 2>/dev/null || true
    rm -rf "$work"
}
trap finish EXIT

if [ -n "${KORVANE_PREFIX:-}" ]; then
    korvane=$KORVANE_PREFIX/bin/korvane
else
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    korvane=$work/prefix/bin/korvane
fi
[ -x "$korvane" ] || { echo "korvane is not installed at $korvane" >&2; exit 1; }

mkdir -p "$work/bin"
printf '#!/bin/sh\necho "$*" >> %s/notify.log\n' "$work" > "$work/bin/notify-send"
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
# The local VirusTotal stand-in, built with the tests.
fake_vt=$build/tests/fake_virustotal
rss_kib() { awk -v f="$2" '$1 == f":" { print $2 }' "/proc/$1/status"; }
# The process's CPU time so far, in seconds.
cpu_seconds() { awk -v t="$(getconf CLK_TCK)" '{ printf "%.1f", ($14 + $15) / t }' "/proc/$1/stat"; }
written_bytes() { awk '$1 == "wchar:" { print $2 }' "/proc/$1/io"; }
catches_sigint() {
    local mask
    mask=$(awk '/^SigCgt:/ {print $2}' "/proc/$1/status" 2>/dev/null) || return 1
    [ -n "$mask" ] && [ $((0x$mask & 2)) -ne 0 ]
}
# until_true LIMIT_SECONDS CMD...: polls every 10 ms; false when the limit passes.
until_true() {
    local limit=$1
    shift
    local deadline
    deadline=$(awk -v n="$(now)" -v l="$limit" 'BEGIN { printf "%.3f", n + l }')
    until "$@"; do
        awk -v n="$(now)" -v d="$deadline" 'BEGIN { exit !(n > d) }' && return 1
        sleep 0.01
    done
}

# start_monitor NAME: a fresh HOME and monitor; sets HOME, out, monitor.
start_monitor() {
    export HOME=$work/$1
    mkdir -p "$HOME/Downloads"
    out=$work/$1.out
    : > "$work/notify.log"
    "$korvane" monitor > "$out" 2>&1 &
    monitor=$!
    until_true 20 catches_sigint "$monitor" || { cat "$out"; echo "the monitor did not start" >&2; exit 1; }
}
stop_monitor() {
    kill -INT "$monitor"
    wait "$monitor" || true
    monitor=""
}

# A tree of N real text files, each named apart (kb-NNNNNN-name) so that its analysis
# line can be told from any other.
make_tree() {
    local n=$1 dest=$2 i=0 f rel
    while IFS= read -r f; do
        i=$((i + 1))
        rel=${f#/usr/share/doc/}
        mkdir -p "$dest/$(dirname "$rel")"
        cp "$f" "$dest/$(dirname "$rel")/kb-$(printf %06d $i)-$(basename "$rel")"
    done < <(find /usr/share/doc -type f -size -64k -readable | sort | head -n "$n")
    [ "$i" -eq "$n" ] || { echo "only $i files under /usr/share/doc" >&2; exit 1; }
}

# A heading goes out as its analysis starts, and again before the rest of its block when
# another file's lines came between: one analysis is one heading followed by its digest.
analyses() {
    awk '/^\[\*\] Hash SHA-256: / && prev ~ /^\[\*\] Analyse de kb-[0-9][0-9][0-9][0-9][0-9][0-9]-/ {
             print substr(prev, 1, 24) }
         { prev = $0 }' "$out"
}
analysed() { analyses | wc -l; }
quarantined() { grep -q "^\[\*\] Fichier mis en quarantaine sous le nom: .*_$1\.quarantine\$" "$out"; }

burst() {
    local n=$1 goal=$2
    make_tree "$n" "$work/tree-$n"
    local digest_start digest_end
    digest_start=$(now)
    find "$work/tree-$n" -type f -print0 | xargs -0 sha256sum > /dev/null
    digest_end=$(now)
    local last_dir
    last_dir=$(find "$work/tree-$n" -type f | sort | tail -n 1 | xargs dirname)
    last_dir=${last_dir#"$work/tree-$n"}

    start_monitor "home-$n"
    sleep 1
    local idle_rss written_before
    idle_rss=$(rss_kib "$monitor" VmRSS)
    written_before=$(written_bytes "$monitor")
    local copy_start copy_end threat_at all_at
    copy_start=$(now)
    cp -r "$work/tree-$n" "$HOME/Downloads/tree"
    printf '%s' "$eicar" > "$HOME/Downloads/tree$last_dir/eicar-$n.com"
    copy_end=$(now)
    until_true 300 quarantined "eicar-$n.com" || { echo "the threat was never quarantined" >&2; exit 1; }
    threat_at=$(now)
    enough() { [ "$(analysed)" -ge "$n" ]; }
    until_true 600 enough || { echo "only $(analysed) of $n analysed" >&2; exit 1; }
    all_at=$(now)
    sleep 1.5  # any second analysis of a file would show by now
    local peak_rss count twice written
    peak_rss=$(rss_kib "$monitor" VmHWM)
    written=$(($(written_bytes "$monitor") - written_before))
    count=$(analysed)
    twice=$(analyses | sort | uniq -d | wc -l)
    stop_monitor

    local total floor pace
    total=$(elapsed "$copy_start" "$all_at")
    floor=$(awk -v d="$(elapsed "$digest_start" "$digest_end")" 'BEGIN { printf "%.2f", 1 + d }')
    pace=$(awk -v n="$n" -v t="$total" 'BEGIN { s = t - 1; if (s < 0.01) s = 0.01; printf "%.0f", n / s }')
    echo "== burst of $n files (copy took $(elapsed "$copy_start" "$copy_end") s)"
    echo "threat quarantined $(elapsed "$copy_end" "$threat_at") s after the copy ended   (goal <= $goal s)"
    echo "files analysed: $count of $n, $twice twice   (goal: $n, 0 twice)"
    echo "all analysed $total s after the copy began; floor $floor s (1 s settle + $(elapsed "$digest_start" "$digest_end") s sha256sum of the tree)"
    echo "pace after the first second: $pace files/s   (goal >= 50)"
    echo "written by the monitor meanwhile: $((written / 1048576)) MiB (console lines, state files)"
    echo "monitor RSS: peak $((peak_rss / 1024)).$(((peak_rss % 1024) * 10 / 1024)) MiB, idle $((idle_rss / 1024)).$(((idle_rss % 1024) * 10 / 1024)) MiB   (goal: peak under 16 MiB)"
}

flood() {
    local n=100000
    useradd -M -N -r -s /usr/sbin/nologin "$flood_user"
    start_monitor home-flood
    sleep 1
    local flood_start flood_end landed caught
    flood_start=$(now)
    runuser -u "$flood_user" -- sh -c "mkdir /tmp/flood && cd /tmp/flood && seq -f 'f%g' $n | xargs touch"
    flood_end=$(now)
    printf '%s' "$eicar" > "$HOME/Downloads/late.com"
    landed=$(now)
    until_true 120 quarantined late.com || { echo "the threat in the home was not caught within 120 s" >&2; exit 1; }
    caught=$(now)
    local flood_seen flood_safe
    flood_seen=$(grep -c '^\[\*\] Analyse de f[0-9]*\.\.\.$' "$out" || true)
    flood_safe=$(grep -c 'Le fichier f[0-9]* a été analysé et semble sûr' "$work/notify.log" || true)
    stop_monitor
    echo "== another user's flood of $n files into /tmp (made in $(elapsed "$flood_start" "$flood_end") s)"
    echo "EICAR in the home caught $(elapsed "$landed" "$caught") s after it landed   (goal <= 3 s)"
    echo "by then: $flood_seen flood files analysed, $flood_safe safe notifications for them   (goal: 0 notifications)"
    rm -rf /tmp/flood
}

# run_as_other CMD: a shell command run by the second user in the background, in a
# process group of its own; sets other (the group's number).
other=""
run_as_other() {
    id "$flood_user" >/dev/null 2>&1 || useradd -M -N -r -s /usr/sbin/nologin "$flood_user"
    setsid runuser -u "$flood_user" -- sh -c "$1" &
    other=$!
}
stop_other() {
    if [ -n "$other" ]; then
        kill -KILL -- "-$other" 2>/dev/null || true
        wait "$other" 2>/dev/null || true
    fi
    other=""
}

# eicar_wait NAME GOAL LABEL: writes the EICAR file ~/Downloads/NAME and prints how long
# it waits for its quarantine.
eicar_wait() {
    local name=$1 goal=$2 label=$3 landed caught
    mkdir -p "$(dirname "$HOME/Downloads/$name")"
    printf '%s' "$eicar" > "$HOME/Downloads/$name"
    landed=$(now)
    if until_true 120 quarantined "$(basename "$name")"; then
        caught=$(now)
        echo "$label: EICAR download caught $(elapsed "$landed" "$caught") s after it landed   (goal <= $goal s)"
    else
        echo "$label: EICAR download NOT caught within 120 s   (goal <= $goal s)"
    fi
}

giants() {
    start_monitor home-giants
    run_as_other "mkdir /tmp/giant && cd /tmp/giant && for i in 1 2 3; do truncate -s 1T big\$i; done &&
        : > grow && while :; do truncate -s +1G grow; sleep 0.01; done"
    until_true 20 test -e /tmp/giant/grow || true
    sleep 2  # the workers have taken the giant files by now
    echo "== beside another user's three 1 TiB sparse files and one growing by 1 GiB every 10 ms"
    eicar_wait giant-eicar.com 5 "giant files"
    stop_other
    stop_monitor
    rm -rf /tmp/giant
}

directories() {
    local n=200000 made_start made_end
    id "$flood_user" >/dev/null 2>&1 || useradd -M -N -r -s /usr/sbin/nologin "$flood_user"
    start_monitor home-dirs
    made_start=$(now)
    runuser -u "$flood_user" -- sh -c "mkdir /tmp/dirs && cd /tmp/dirs && seq -f 'd%g' $n | xargs mkdir"
    made_end=$(now)
    echo "== after another user's $n directories in /tmp (made in $(elapsed "$made_start" "$made_end") s; limit $(cat /proc/sys/fs/inotify/max_user_watches) watches)"
    eicar_wait new/dir-eicar.com 5 "200k directories"
    grep -m1 'Limite de surveillances\|autres utilisateurs' "$out" || true
    stop_monitor
    rm -rf /tmp/dirs
}

keyed() {
    [ -x "$fake_vt" ] || { echo "== behind another user's 12 files with a key: skipped (no $fake_vt)"; return; }
    local vt=$work/vt mine_digest
    mkdir -p "$vt"
    printf 'the user\x27s malicious download %s\n' $$ > "$work/mine.bin"
    mine_digest=$(sha256sum "$work/mine.bin" | cut -d' ' -f1)
    printf '%s 200 {"data":{"attributes":{"last_analysis_stats":{"malicious":9,"undetected":60}}}}\n' \
        "$mine_digest" > "$vt/answers"
    "$fake_vt" --dir "$vt" --answers "$vt/answers" &
    local vt_pid=$!
    until_true 20 test -s "$vt/port" || { echo "the VirusTotal stand-in did not start" >&2; exit 1; }
    VIRUSTOTAL_API_KEY=bench-key VIRUSTOTAL_BASE_URL="https://127.0.0.1:$(cat "$vt/port")" \
        VIRUSTOTAL_CA_BUNDLE="$vt/ca.pem" start_monitor home-keyed
    runuser -u "$flood_user" -- sh -c 'mkdir /tmp/drop && for i in $(seq 1 12); do echo "unique $$ $i" > /tmp/drop/f$i; done'
    sleep 2
    local landed caught
    cp "$work/mine.bin" "$HOME/Downloads/mine.bin"
    landed=$(now)
    echo "== behind another user's 12 unique files in /tmp, with a key"
    if until_true 120 quarantined mine.bin; then
        caught=$(now)
        echo "the user's malicious download quarantined $(elapsed "$landed" "$caught") s after it landed   (goal <= 20 s)"
    else
        echo "the user's malicious download NOT quarantined within 120 s   (goal <= 20 s)"
    fi
    echo "requests sent: $(wc -l < "$vt/requests.log")"
    stop_monitor
    kill "$vt_pid" 2>/dev/null || true
    wait "$vt_pid" 2>/dev/null || true
    rm -rf /tmp/drop
}

unpack() {
    local n=20000 i
    mkdir -p "$work/src-tree"
    for i in $(seq 1 $n); do
        printf 'source %s\n' "$i" > "$work/src-tree/f$((i % 200))-$i.c"
    done
    # 200 directories of 100 files, as a source tree holds them.
    (cd "$work/src-tree" && for d in $(seq 0 199); do mkdir -p "d$d" && mv f"$d"-*.c "d$d/"; done)
    tar -C "$work" -cf "$work/src.tar" src-tree
    start_monitor home-unpack
    local written_before tar_end caught_up notifications
    written_before=$(written_bytes "$monitor")
    tar -C "$HOME/Downloads" -xf "$work/src.tar"
    tar_end=$(now)
    enough() { [ "$(grep -c '^\[\*\] Analyse de f[0-9]*-[0-9]*\.c\.\.\.$' "$out" || true)" -ge "$n" ]; }
    until_true 600 enough || true
    caught_up=$(now)
    sleep 1.5
    notifications=$(wc -l < "$work/notify.log")
    local written
    written=$(($(written_bytes "$monitor") - written_before))
    stop_monitor
    echo "== $n-file source tree unpacked into the home"
    echo "caught up $(elapsed "$tar_end" "$caught_up") s after tar ended   (goal <= 20 s)"
    echo "written by the monitor meanwhile: $((written / 1048576)) MiB   (goal < 100 MiB)"
    echo "notifications: $notifications   (goal: a handful)"
}

flood_seconds=${KORVANE_FLOOD_SECONDS:-30}
kept_before=0

# probe_during SECONDS: writes an EICAR probe into ~/Downloads every 5 s while the flood
# runs, and prints how long the slowest waited for its quarantine.
probe_during() {
    local until_at worst=0 n=0 landed caught wait
    until_at=$(awk -v n="$(now)" -v s="$1" 'BEGIN { printf "%.3f", n + s }')
    while awk -v n="$(now)" -v d="$until_at" 'BEGIN { exit !(n < d) }'; do
        n=$((n + 1))
        printf '%s' "$eicar" > "$work/probe"
        runuser -u "$bench_user" -- cp "$work/probe" "$HOME/Downloads/probe-$n.com"
        landed=$(now)
        if until_true 60 quarantined "probe-$n.com"; then
            caught=$(now)
            wait=$(elapsed "$landed" "$caught")
        else
            wait=60
        fi
        worst=$(awk -v a="$worst" -v b="$wait" 'BEGIN { print (b > a) ? b : a }')
        sleep 5
    done
    echo "$n probes, slowest caught after $worst s   (goal <= 5 s)"
}

# flood_report NAME IDLE_RSS: the figures every flood prints once it has ended.
flood_report() {
    local peak after walks again
    peak=$(rss_kib "$monitor" VmHWM)
    sleep 5  # what the flood left queued is worked off by now
    after=$(rss_kib "$monitor" VmRSS)
    walks=$(grep -c "^\[!\] File d'événements saturée" "$out" || true)
    again=$(($(grep -c '^\[\*\] Analyse de kept-[0-9]*\.txt\.\.\.$' "$out" || true) - kept_before))
    echo "peak RSS $((peak / 1024)) MiB   (goal < 150 MiB); RSS 5 s after the flood $((after / 1024)) MiB, idle $(($2 / 1024)) MiB   (goal: back to idle)"
    echo "walks after lost events (of the shared folders alone: they have an instance of their own): $walks"
    echo "the user's unchanged files analysed again: $again   (goal: 0)"
    echo "the monitor's CPU time: $(cpu_seconds "$monitor") s (the flood's work, on its threads)"
}

# start_flood_monitor NAME: the monitor of an ordinary user (who cannot read the other
# user's private folders), whose home holds ten of the user's files, judged once before
# the flood, that must not be analysed again.
start_flood_monitor() {
    id "$flood_user" >/dev/null 2>&1 || useradd -M -N -r -s /usr/sbin/nologin "$flood_user"
    id "$bench_user" >/dev/null 2>&1 || useradd -M -N -r -s /usr/sbin/nologin "$bench_user"
    chmod 0711 "$work"
    export HOME=$work/$1
    mkdir -p "$HOME/Downloads"
    chown -R "$bench_user" "$HOME"
    out=$work/$1.out
    : > "$out"
    : > "$work/notify.log"
    chmod 0666 "$work/notify.log"
    setpriv --reuid "$bench_user" --regid "$(id -g "$bench_user")" --init-groups \
        "$korvane" monitor > "$out" 2>&1 &
    monitor=$!
    until_true 20 catches_sigint "$monitor" || { cat "$out"; echo "the monitor did not start" >&2; exit 1; }
    local i
    for i in $(seq 1 10); do runuser -u "$bench_user" -- sh -c "echo kept $i > '$HOME/kept-$i.txt'"; done
    judged() { [ "$(grep -c '^\[\*\] Analyse de kept-' "$out" || true)" -ge 10 ]; }
    until_true 30 judged || true
    kept_before=$(grep -c '^\[\*\] Analyse de kept-[0-9]*\.txt\.\.\.$' "$out" || true)
}

churn() {
    start_flood_monitor home-churn
    local idle
    idle=$(rss_kib "$monitor" VmRSS)
    run_as_other "for d in /tmp /tmp /dev/shm /dev/shm; do
        ( mkdir -p \$d/churn\$\$; cd \$d/churn\$\$ || exit; i=0
          while :; do i=\$((i + 1)); : > f\$i; rm -f f\$i; done ) &
        done; wait"
    echo "== another user creating and unlinking files in /tmp and /dev/shm (4 processes, $flood_seconds s)"
    probe_during "$flood_seconds"
    stop_other
    flood_report churn "$idle"
    stop_monitor
    rm -rf /tmp/churn* /dev/shm/churn*
}

modes() {
    mkdir -p "$work/home-modes/Downloads"
    (cd "$work/home-modes" && mkdir -p big && cd big && seq -f 'h%g' 20000 | xargs touch)
    chmod -R a+rX "$work/home-modes"
    start_flood_monitor home-modes
    local idle
    idle=$(rss_kib "$monitor" VmRSS)
    runuser -u "$flood_user" -- sh -c "mkdir /tmp/modes && cd /tmp/modes && seq -f 'd%g' 5000 | xargs mkdir"
    run_as_other "cd /tmp/modes && for p in 1 2 3 4; do
        ( while :; do ls | xargs chmod 0700; ls | xargs chmod 0755; done ) &
        done; wait"
    echo "== another user toggling the modes of 5,000 directories in /tmp (4 processes, $flood_seconds s), a home of 20,000 files"
    probe_during "$flood_seconds"
    stop_other
    flood_report modes "$idle"
    stop_monitor
    rm -rf /tmp/modes
}

moves() {
    start_flood_monitor home-moves
    local idle
    idle=$(rss_kib "$monitor" VmRSS)
    # Their folders wait in a private folder of theirs in /tmp, which the user cannot
    # read, hence not watch: each move out of it comes into the watched trees anew.
    runuser -u "$flood_user" -- sh -c "mkdir -m 0700 /tmp/.store && cd /tmp/.store &&
        for k in \$(seq 1 10); do mkdir m\$k && (cd m\$k && seq -f 'n%g' 20000 | xargs touch); done"
    run_as_other "while :; do for k in \$(seq 1 10); do mv /tmp/.store/m\$k /tmp/m\$k; done; sleep 3;
        for k in \$(seq 1 10); do mv /tmp/m\$k /tmp/.store/m\$k; done; done"
    echo "== another user moving 10 folders of 20,000 names into /tmp and out every 3 s ($flood_seconds s)"
    probe_during "$flood_seconds"
    stop_other
    flood_report moves "$idle"
    stop_monitor
    rm -rf /tmp/.store /tmp/m*
}

# KORVANE_BURST_RUNS picks some of the runs (default: all, in this order).
for run in ${KORVANE_BURST_RUNS:-burst300 burst3000 flood giants directories keyed unpack churn modes moves}; do
    case $run in
        burst300) burst 300 2.0 ;;
        burst3000) burst 3000 5 ;;
        flood | giants | directories | keyed | unpack | churn | modes | moves) "$run" ;;
        *) echo "unknown run: $run" >&2; exit 2 ;;
    esac
done
