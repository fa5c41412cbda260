#!/usr/bin/env bash
# The Debian package, end to end on this machine: built from a copy of the sources the
# distribution's way, checked by lintian and the desktop validators, installed with
# apt-get, used by a freshly created ordinary user, then purged. The package and the
# user are removed whatever happens. Needs root (apt-get, useradd); exit 77 = skipped.
set -euo pipefail

SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
step() { echo "== $* ($((SECONDS - started)) s)"; }
# wait_for CMD...: polls until CMD succeeds, for at most 20 seconds.
wait_for() {
    local deadline=$((SECONDS + 20))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.05
    done
}
started=$SECONDS

[ "$(id -u)" -eq 0 ] || skip "needs root to install the package and create a user"
for tool in dpkg-buildpackage lintian desktop-file-validate appstreamcli scdoc rsvg-convert \
    convert compare identify Xvfb xwininfo xprop python3 runuser useradd; do
    command -v "$tool" >/dev/null || fail "$tool is missing: scripts/install-deps.sh installs it"
done
if dpkg-query -W -f='${Status}' korvane 2>/dev/null | grep -q "ok installed"; then
    fail "korvane is installed already; this test installs and purges its own build"
fi

T=$(mktemp -d "${TMPDIR:-/tmp}/korvane-package-XXXXXX")
USER_NAME="kvpkg$$"
installed=0
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    if [ "$installed" -eq 1 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq korvane >/dev/null 2>&1 || true
    fi
    if id "$USER_NAME" >/dev/null 2>&1; then
        userdel --remove "$USER_NAME" 2>/dev/null || true
    fi
    rm -rf "$T"
}
trap cleanup EXIT

# --- Build, from a copy: the package build writes into its tree and beside it.
version=$(sed -n 's/^project(korvane VERSION \([0-9.]*\) .*/\1/p' "$SOURCE/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
tree="$T/src/korvane-$version"
mkdir -p "$tree"
if git -C "$SOURCE" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$SOURCE" ls-files -z --cached --others --exclude-standard |
        (cd "$SOURCE" && tar --null -T - -cf -) | tar -xf - -C "$tree"
else
    tar -C "$SOURCE" --exclude='./build*' --exclude='./obj-*' -cf - . | tar -xf - -C "$tree"
fi
[ "$(cd "$tree" && dpkg-parsechangelog -S Version)" = "$version" ] ||
    fail "debian/changelog does not carry the project version $version"

# The source package too, made before the build fills the tree, so lintian sees both.
(cd "$T/src" && dpkg-source -b "korvane-$version") >"$T/source.log" 2>&1 || {
    cat "$T/source.log"
    fail "dpkg-source failed"
}
deb="$T/src/korvane_${version}_amd64.deb"
if [ -n "${KORVANE_PACKAGE_DEB:-}" ]; then
    # A package built already, for a quicker look at the checks that follow.
    cp "$KORVANE_PACKAGE_DEB" "$deb"
else
    step "building the package"
    build_start=$SECONDS
    (cd "$tree" && DEB_BUILD_OPTIONS="nocheck noddebs parallel=${KORVANE_PACKAGE_JOBS:-2}" \
        dpkg-buildpackage -us -uc -b) >"$T/build.log" 2>&1 || {
        tail -n 40 "$T/build.log"
        fail "dpkg-buildpackage failed"
    }
    echo "package build: $((SECONDS - build_start)) s"
fi
[ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$T/src")"

step "lintian"
lintian --fail-on error --display-info "$T/src/korvane_$version.dsc" "$deb" >"$T/lintian.txt" 2>&1 || {
    cat "$T/lintian.txt"
    fail "lintian reports errors"
}
cat "$T/lintian.txt"

# --- What the package declares.
field() { dpkg-deb -f "$deb" "$1"; }
for dep in libcurl4 libssl3 libqt6widgets6; do
    field Depends | tr ',' '\n' | grep -q "^ *$dep\b" || fail "Depends lacks $dep: $(field Depends)"
done
for rec in libnotify-bin xdg-utils fonts-noto-color-emoji; do
    field Recommends | tr ',' '\n' | grep -q "^ *$rec$" || fail "Recommends lacks $rec"
done
# What the program opens at run time must be what Depends pulls in.
dpkg-deb -x "$deb" "$T/unpacked"
for soname in libcurl.so.4 libcrypto.so.3; do
    grep -aq "$soname\|${soname%.*}." "$T/unpacked/usr/bin/korvane" ||
        fail "korvane no longer names $soname: Depends needs a look"
done

# Paths of the package that exist before it is installed (directories it shares).
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^$' >"$T/paths"
while read -r path; do [ ! -e "$path" ] || echo "$path"; done <"$T/paths" >"$T/existing"

step "installing"
# Without the Recommends, checked above: the test has no use for them, and a run stays
# off the network when the build dependencies are in place.
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" \
    >"$T/apt.log" 2>&1 || { cat "$T/apt.log"; fail "apt-get install failed"; }
dpkg -L korvane >"$T/listed"
for path in /usr/bin/korvane /usr/libexec/korvane/korvane-gui; do
    [ -x "$path" ] || fail "$path is not installed"
done

step "desktop files"
desktop=/usr/share/applications/korvane.desktop
autostart=/etc/xdg/autostart/korvane-monitor.desktop
metainfo=/usr/share/metainfo/org.korvane.korvane.metainfo.xml
desktop-file-validate "$desktop" || fail "menu entry"
desktop-file-validate "$autostart" || fail "autostart entry"
appstreamcli validate --no-net "$metainfo" || fail "AppStream data"
entry() { sed -n "s/^$2=//p" "$1"; }
# Files and folders chosen in a file manager are handed to the window to scan.
[ "$(entry "$desktop" Exec)" = "korvane gui %F" ] || fail "menu Exec: $(entry "$desktop" Exec)"
[ "$(entry "$desktop" MimeType)" = "inode/directory;application/octet-stream;" ] ||
    fail "menu MimeType: $(entry "$desktop" MimeType)"
[ "$(entry "$desktop" Icon)" = "korvane" ] || fail "menu Icon"
entry "$desktop" Categories | grep -q "System;Security;" || fail "menu categories"
[ "$(entry "$autostart" Exec)" = "korvane monitor" ] || fail "autostart Exec: $(entry "$autostart" Exec)"
# The Exec line's first word is the installed program.
[ "$(command -v "$(entry "$autostart" Exec | cut -d' ' -f1)")" = /usr/bin/korvane ] ||
    fail "the autostart entry does not run /usr/bin/korvane"
grep -q "<release version=\"$version\"" "$metainfo" || fail "AppStream release is not $version"

step "icons"
icons=/usr/share/icons/hicolor
for size in 16 32 48 64 128 256; do
    png="$icons/${size}x${size}/apps/korvane.png"
    [ "$(identify -format '%wx%h' "$png")" = "${size}x${size}" ] || fail "$png is not ${size}x${size}"
done
svg="$icons/scalable/apps/korvane.svg"
[ -f "$svg" ] || fail "no scalable icon"
# pixel IMAGE X Y: its RGBA components, as "R,G,B,A".
pixel() { convert "$1" -crop "1x1+$2+$3" -depth 8 rgba:- | od -An -tu1 | awk '{ print $1 "," $2 "," $3 "," $4 }'; }
png64="$icons/64x64/apps/korvane.png"
# Known pixels of the shield: empty corners, green fill, the white check mark.
while read -r x y want; do
    [ "$(pixel "$png64" "$x" "$y")" = "$want" ] || fail "64 px icon at $x,$y: $(pixel "$png64" "$x" "$y"), not $want"
done <<'PIXELS'
0 0 0,0,0,0
63 63 0,0,0,0
20 20 48,209,88,255
32 52 48,209,88,255
29 39 255,255,255,255
PIXELS
# rmse A B: normalised root mean square difference of two images of one size.
rmse() { { compare -metric RMSE "$1" "$2" null: 2>&1 || true; } | sed -n 's/.*(\(.*\))/\1/p'; }
close() { awk -v d="$1" -v max="$2" 'BEGIN { exit !(d != "" && d <= max) }'; }
rsvg-convert -w 64 -h 64 "$svg" -o "$T/svg64.png"
d=$(rmse "$T/svg64.png" "$png64")
echo "SVG at 64 px against the 64 px icon: RMSE $d"
close "$d" 0.02 || fail "the SVG drawn at 64 px differs from the 64 px icon (RMSE $d)"

# The window's own icon, as korvane-gui sets it on its window (_NET_WM_ICON, ARGB).
# Xvfb picks a free display itself (other tests may start servers of their own), and
# does not reset when its last client leaves: korvane probes the display just before
# the window connects.
Xvfb -displayfd 3 -noreset -screen 0 1280x800x24 -nolisten tcp 3>"$T/display" >"$T/xvfb.log" 2>&1 &
pids+=($!)
display_named() { grep -qsx '[0-9][0-9]*' "$T/display"; }
wait_for display_named || fail "Xvfb did not start: $(cat "$T/xvfb.log")"
n=$(cat "$T/display")
# The toolkit's own hidden windows carry the application's name too: the window is the one
# with a class.
window_id() { DISPLAY=":$n" xwininfo -root -tree 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) "Korvane": ("[^"]*" "[^"]*").*/\1/p' | head -n 1; }
window_shown() { [ -n "$(window_id)" ]; }
mkdir -m 0700 "$T/gui-home" "$T/gui-runtime"
env -i HOME="$T/gui-home" XDG_RUNTIME_DIR="$T/gui-runtime" DISPLAY=":$n" PATH=/usr/bin:/bin \
    /usr/bin/korvane gui >"$T/gui.log" 2>&1 &
gui=$!
pids+=("$gui")
wait_for window_shown || fail "the window did not open: $(cat "$T/gui.log" "$T/xvfb.log")"
DISPLAY=":$n" xprop -id "$(window_id)" -notype 32c _NET_WM_ICON | python3 -c '
import sys
words = [int(w) for w in sys.stdin.read().split("=", 1)[1].replace(",", " ").split()]
width, height = words[0], words[1]
argb = words[2:2 + width * height]
sys.stdout.buffer.write(bytes(c for v in argb for c in ((v >> 16) & 255, (v >> 8) & 255, v & 255, v >> 24)))
open(sys.argv[1], "w").write(f"{width}x{height}")
' "$T/window-icon.size" >"$T/window-icon.rgba"
kill "$gui"
[ "$(cat "$T/window-icon.size")" = 128x128 ] || fail "window icon size $(cat "$T/window-icon.size")"
convert -size 128x128 -depth 8 "rgba:$T/window-icon.rgba" "$T/window-icon.png"
d=$(rmse "$T/window-icon.png" "$icons/128x128/apps/korvane.png")
echo "window icon against the 128 px icon: RMSE $d"
close "$d" 0.002 || fail "the 128 px icon is not the window's icon (RMSE $d)"
convert "$T/window-icon.png" -filter Triangle -resize 64x64 "$T/window-icon-64.png"
d=$(rmse "$T/window-icon-64.png" "$png64")
echo "window icon brought to 64 px against the 64 px icon: RMSE $d"
close "$d" 0.05 || fail "the 64 px icon is not the window's icon at 64 px (RMSE $d)"

step "as a new user"
useradd --create-home --shell /bin/bash "$USER_NAME"
home=$(getent passwd "$USER_NAME" | cut -d: -f6)
as_user() {
    (cd "$home" && runuser -u "$USER_NAME" -- env -i HOME="$home" USER="$USER_NAME" \
        PATH=/usr/bin:/bin LANG=C.UTF-8 "$@")
}
# The test file, put together here so that this script is not itself the test file.
eicar='X5O!P%@AP'
# shellcheck disable=SC2016
eicar+='[4\PZX54(P^)7CC)7}$EICAR'
# shellcheck disable=SC2016
eicar+='-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
# shellcheck disable=SC2016
as_user bash -c 'printf "%s" "$1" >"$HOME/eicar.com"' _ "$eicar"
as_user korvane scan --path "$home/eicar.com" >"$T/scan.out" 2>&1 || { cat "$T/scan.out"; fail "scan status"; }
id=$(sed -n 's/^\[\*\] Fichier mis en quarantaine sous le nom: \(.*\)$/\1/p' "$T/scan.out")
[ -n "$id" ] || { cat "$T/scan.out"; fail "the EICAR file was not quarantined"; }
[ ! -e "$home/eicar.com" ] || fail "the EICAR file is still in place"
data="$home/.local/share/korvane"
[ -e "$data/quarantine/$id" ] || fail "no $id in the user's quarantine"
as_user korvane list >"$T/list.out" 2>&1
grep -q "^$id *| eicar.com *| " "$T/list.out" || { cat "$T/list.out"; fail "list does not show $id"; }

[ "$(as_user man -w korvane)" = /usr/share/man/man1/korvane.1.gz ] || fail "man -w korvane: $(as_user man -w korvane 2>&1)"
as_user env MANWIDTH=80 man -P cat korvane 2>/dev/null | grep -q "VIRUSTOTAL_API_KEY" ||
    fail "the manual page does not render"

# The completion as bash finds it: loaded on demand from its installed place.
complete_words() {
    # shellcheck disable=SC2016
    as_user bash -c '
        . /usr/share/bash-completion/bash_completion
        __load_completion korvane || exit 3
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        _korvane
        printf "%s\n" "${COMPREPLY[@]}"' _ "$@"
}
[ "$(complete_words korvane re)" = restore ] || fail "korvane re completes to '$(complete_words korvane re)'"
[ "$(complete_words korvane restore --file '')" = "$id" ] ||
    fail "--file completes to '$(complete_words korvane restore --file '')', not $id"
[ "$(complete_words korvane scan --path "$home/.loc")" = "$home/.local" ] ||
    fail "--path completes to '$(complete_words korvane scan --path "$home/.loc")'"

# The autostart entry's command, as the session would run it (here without a display:
# the console wait), until Ctrl+C.
read -ra autostart_command <<<"$(entry "$autostart" Exec)"
# shellcheck disable=SC2016
as_user bash -c 'echo $$ >"$HOME/monitor.pid"; exec "$@"' _ "${autostart_command[@]}" \
    >"$T/monitor.out" 2>&1 &
pids+=($!)
monitor_started() { grep -qx "\[\*\] Surveillance active sur : $home" "$T/monitor.out"; }
catches_sigint() {
    local mask
    mask=$(awk '/^SigCgt:/ {print $2}' "/proc/$1/status" 2>/dev/null) || return 1
    [ -n "$mask" ] && [ $((0x$mask & 2)) -ne 0 ]
}
wait_for monitor_started || fail "the autostart command did not start the monitor: $(cat "$T/monitor.out")"
head -n 1 "$T/monitor.out" | grep -qx "Démarrage de la surveillance temps-réel zéro-root..." ||
    fail "the autostart command is not the monitor: $(head -n 3 "$T/monitor.out")"
monitor=$(cat "$home/monitor.pid")
wait_for catches_sigint "$monitor" || fail "the monitor never began its wait"
kill -INT "$monitor"
wait_for sh -c "! kill -0 $monitor 2>/dev/null" || fail "the monitor did not stop on Ctrl+C"
grep -qx "Arrêt de la surveillance." "$T/monitor.out" || fail "no stop line: $(tail -n 3 "$T/monitor.out")"

step "purging"
sum_before=$(sha256sum "$data/quarantine/metadata.json")
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq korvane >"$T/purge.log" 2>&1 || {
    cat "$T/purge.log"
    fail "apt-get purge failed"
}
installed=0
while read -r path; do
    path=${path%/.}
    [ -n "$path" ] || continue
    [ -d "$path" ] && grep -qxF "$path" "$T/existing" && continue
    if [ -e "$path" ] || [ -L "$path" ]; then fail "$path is left after the purge"; fi
done <"$T/listed"
[ "$(sha256sum "$data/quarantine/metadata.json")" = "$sum_before" ] || fail "the purge changed the user's data"
[ -e "$data/quarantine/$id" ] || fail "the purge removed the user's quarantine"
echo "ok ($((SECONDS - started)) s)"
