#!/usr/bin/env bash
# Idle memory of the desktop part against a minimal Qt 6 Widgets program (one empty window,
# one tray icon), on Xvfb with a tray host; then the quarantine table's rebuild time.
#
# Usage: bench/gui_bench.sh [BUILD_DIR]   (default: build). The build must have the
# desktop part and bench/qt's two programs (korvane_minimal_qt, korvane_table_timing).
# The program is installed into a temporary prefix and run with a temporary HOME.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
IDLE_SECONDS=${IDLE_SECONDS:-3}
for tool in Xvfb trayer xwininfo; do
    command -v "$tool" >/dev/null || { echo "$tool is missing"; exit 1; }
done
find_program() { find "$BUILD" -name "$1" -type f -perm -u+x | head -n 1; }
MINIMAL=$(find_program korvane_minimal_qt)
TIMING=$(find_program korvane_table_timing)
[ -n "$MINIMAL" ] && [ -n "$TIMING" ] || { echo "build bench/qt's programs first"; exit 1; }

T=$(mktemp -d "${TMPDIR:-/tmp}/korvane-gui-bench-XXXXXX")
pids=()
finish() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$T"
}
trap finish EXIT

cmake --install "$BUILD" --prefix "$T/prefix" >/dev/null
export HOME="$T/home" XDG_RUNTIME_DIR="$T/runtime"
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
unset VIRUSTOTAL_API_KEY QT_QPA_PLATFORM WAYLAND_DISPLAY

n=90
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=("$!")
export DISPLAY=":$n"
until xwininfo -root >/dev/null 2>&1; do sleep 0.05; done
trayer --edge top --align right --widthtype pixel --width 200 --height 32 >/dev/null 2>&1 &
pids+=("$!")
until xwininfo -root -tree | grep -q '"panel"'; do sleep 0.05; done

# Starts a program, lets it settle, and sets HWM and RSS to its peak and current
# resident size in KiB.
measure() {
    "$@" >/dev/null 2>&1 &
    local pid=$!
    pids+=("$pid")
    sleep "$IDLE_SECONDS"
    # `korvane` replaces itself with the helper: the same process, read after the exec.
    HWM=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
    RSS=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

measure "$MINIMAL"; ref_hwm=$HWM ref_rss=$RSS
measure "$T/prefix/bin/korvane" gui; win_hwm=$HWM win_rss=$RSS
measure "$T/prefix/bin/korvane" monitor; mon_hwm=$HWM mon_rss=$RSS

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '%-44s %10s %10s %8s\n' "idle, after ${IDLE_SECONDS} s" "peak KiB" "now KiB" "vs ref"
printf '%-44s %10s %10s %8s\n' "minimal Qt 6 (empty window + tray icon)" "$ref_hwm" "$ref_rss" "1.00"
printf '%-44s %10s %10s %8s\n' "korvane gui (window + its tray icon)" "$win_hwm" "$win_rss" "$(ratio "$win_hwm" "$ref_hwm")"
printf '%-44s %10s %10s %8s\n' "korvane monitor (tray icon, watcher, pool)" "$mon_hwm" "$mon_rss" "$(ratio "$mon_hwm" "$ref_hwm")"
echo "goal: within 1.30 x the reference"
echo
echo "quarantine table, 1,000 records (goal: rebuild under 10 ms):"
env -u DISPLAY QT_QPA_PLATFORM=offscreen "$TIMING" 2>/dev/null
