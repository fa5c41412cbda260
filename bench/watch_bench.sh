#!/bin/bash
# Compares the recursive watcher with inotifywait (inotify-tools) and Python watchdog:
# placing watches over 20,021 directories, bursts of new files, queue latency.
# Usage: watch_bench.sh [build dir]   (the work tree goes under $TMPDIR, default /tmp)
#        watch_bench.sh media [build dir]   a home file's queueing while a medium of
#        300,000 files in 30,000 directories (a fresh tmpfs) is walked; needs root
set -euo pipefail

if [ "${1:-}" = media ]; then
    build=${2:-$(dirname "$0")/../build}
    bench=$(realpath "$build/bench/watch_bench")
    [ -x "$bench" ] || { echo "watch_bench not built in $build (target watch_bench)" >&2; exit 1; }
    [ "$(id -u)" -eq 0 ] || { echo "mounting the medium needs root" >&2; exit 1; }
    watches=$(cat /proc/sys/fs/inotify/max_user_watches)
    [ "$watches" -ge 40000 ] || { echo "fs.inotify.max_user_watches is $watches; the medium needs about 30,400" >&2; exit 1; }
    work=$(mktemp -d "${TMPDIR:-/tmp}/watch-bench-media-XXXXXX")
    trap 'rm -rf "$work"' EXIT
    mkdir "$work/medium" "$work/home"
    # A private mount: the medium vanishes with the benchmark, whatever happens to it.
    unshare --mount --propagation private sh -c '
        mount -t tmpfs -o size=2g tmpfs "$1/medium" && exec "$2" media "$1/medium" "$1/home"
    ' sh "$work" "$bench"
    exit
fi
build=${1:-$(dirname "$0")/../build}
bench=$build/bench/watch_bench
[ -x "$bench" ] || { echo "watch_bench not built in $build (target watch_bench)" >&2; exit 1; }
command -v inotifywait >/dev/null || { echo "inotifywait missing (package inotify-tools)" >&2; exit 1; }
command -v stdbuf >/dev/null || { echo "stdbuf missing (coreutils)" >&2; exit 1; }

# The system interpreter is the one that carries the packaged watchdog.
python=""
for candidate in /usr/bin/python3 python3; do
    if "$candidate" -c 'import watchdog' 2>/dev/null; then python=$candidate; break; fi
done
[ -n "$python" ] || { echo "Python watchdog missing (package python3-watchdog)" >&2; exit 1; }

watches=$(cat /proc/sys/fs/inotify/max_user_watches)
if [ "$watches" -lt 25000 ]; then
    echo "fs.inotify.max_user_watches is $watches; the tree needs about 20,100" >&2
    exit 1
fi

exec "$bench" run "${TMPDIR:-/tmp}" "$python"
