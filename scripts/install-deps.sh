#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking Korvane need.
# Runs as root (or through sudo), without questions, on a fresh Debian 12 machine.
set -euo pipefail

packages=(
    build-essential cmake pkg-config git
    qt6-base-dev libcurl4-openssl-dev libssl-dev rapidjson-dev libcli11-dev
    # Qt's own dialog texts in French
    qt6-translations-l10n
    libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libxcb1-dev
    openssl ca-certificates
    # fuzzing (scripts/fuzz.sh): clang with libFuzzer and the sanitizer runtimes
    clang libclang-rt-14-dev
    # the Debian package: its build, its checks, and what its test uses once installed
    debhelper dpkg-dev fakeroot lintian scdoc desktop-file-utils appstream bash-completion
    man-db librsvg2-bin
    # end-to-end and desktop tests
    xvfb xauth xdotool trayer x11-utils imagemagick tmux fonts-dejavu-core
    # a private session bus and a StatusNotifier panel for the tray tests
    dbus dbus-x11 python3-dbus python3-gi
    # reference tools the benchmarks measure against
    coreutils time inotify-tools python3 python3-watchdog hyperfine
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
