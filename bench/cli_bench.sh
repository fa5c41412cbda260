#!/usr/bin/env bash
# Console program figures, each beside its reference, measured in one run:
#  - start-up: `korvane list` (1,000 records) and `korvane scan` of one small file against a
#    bare C++ program that does nothing (goal: within 3 times), with no Qt library loaded;
#  - a folder scan of 1,500 small files without a key, first and cached, against the
#    floor of 1,500 x 10 ms (the pause after each file that keeps a scan gentle on the disk) (goals: 1.15 and 1.05);
#  - a scan of a 1 GiB file against sha256sum (goal: at most 0.45), peak memory < 32 MiB.
# Usage: bench/cli_bench.sh [build-dir]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-bench-XXXXXX")
trap 'chmod -R u+rwx "$work"; rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
korvane="$work/prefix/bin/korvane"
export HOME="$work/home"
mkdir -p "$HOME"
unset VIRUSTOTAL_API_KEY DISPLAY WAYLAND_DISPLAY
# No notify-send for the program: the figures are its own, not the desktop's.
mkdir -p "$work/emptybin"
quiet_path="$work/emptybin"

# The reference: a C++ program that does nothing, with the C++ runtime loaded as every
# C++ program has it.
printf 'int main() { return 0; }\n' > "$work/bare.cpp"
/usr/bin/g++ -O2 -Wl,--no-as-needed -o "$work/bare" "$work/bare.cpp" -lstdc++

# 1,000 quarantine records.
"$korvane" list >/dev/null
/usr/bin/python3 - "$HOME/.local/share/korvane/quarantine/metadata.json" <<'PY'
import json, sys
records = {f"1765781234_{i:08x}_fichier_{i}.pdf.quarantine": {
    "original_path": f"/home/u/Téléchargements/fichier_{i}.pdf",
    "original_name": f"fichier_{i}.pdf", "original_mode": "0o644",
    "quarantined_at": "2026-12-15T07:01:02.123456"} for i in range(1000)}
json.dump(records, open(sys.argv[1], "w"), indent=4, ensure_ascii=True)
PY
printf 'petit fichier\n' > "$HOME/small.txt"
"$korvane" scan --path "$HOME/small.txt" >/dev/null   # cache the verdict once

echo "== Start-up (hyperfine, mean) =="
PATH="$quiet_path" /usr/bin/hyperfine -N --warmup 20 --runs 200 --export-json "$work/start.json" \
    "$work/bare" "$korvane list" "$korvane scan --path $HOME/small.txt" >/dev/null
/usr/bin/python3 - "$work/start.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
bare = r[0]["mean"]
print(f"{'command':40} {'mean ms':>9} {'x bare':>7}  goal <= 3")
for x in r:
    print(f"{x['command'].split('/')[-1][:40]:40} {x['mean']*1000:9.2f} {x['mean']/bare:7.2f}")
PY
for words in "list" "scan --path $HOME/small.txt"; do
    # shellcheck disable=SC2086
    if LD_DEBUG=files "$korvane" $words 2>&1 >/dev/null | grep -q 'file=.*libQt'; then
        echo "!! '$words' loaded Qt"
    else
        echo "'$words': no Qt library loaded"
    fi
done

echo
echo "== Folder scan of 1,500 small files, no key =="
mkdir -p "$work/tree"
for d in $(seq 1 15); do
    mkdir -p "$work/tree/d$d"
    for f in $(seq 1 100); do printf 'contenu %s %s\n' "$d" "$f" > "$work/tree/d$d/f$f.txt"; done
done
floor=15.0
for pass in first cached; do
    start=$(/usr/bin/date +%s.%N)
    PATH="$quiet_path" "$korvane" scan --path "$work/tree" >/dev/null
    end=$(/usr/bin/date +%s.%N)
    /usr/bin/python3 -c "t=$end-$start; print(f'$pass scan: {t:6.2f} s  = {t/$floor:5.3f} x floor (15 s)  goal: ' + ('1.15' if '$pass'=='first' else '1.05'))"
done

echo
echo "== Scan of a 1 GiB file, no key, against sha256sum =="
/usr/bin/head -c 1073741824 /dev/urandom > "$work/big.bin"
/usr/bin/cat "$work/big.bin" >/dev/null
s0=$(/usr/bin/date +%s.%N); /usr/bin/sha256sum "$work/big.bin" >/dev/null; s1=$(/usr/bin/date +%s.%N)
PATH="$quiet_path" /usr/bin/time -f '%M' -o "$work/rss" "$korvane" scan --path "$work/big.bin" >/dev/null
k1=$(/usr/bin/date +%s.%N)
/usr/bin/python3 -c "
s=$s1-$s0; k=$k1-$s1; rss=int(open('$work/rss').read().split()[-1])/1024
print(f'sha256sum {s:6.2f} s   korvane scan {k:6.2f} s   ratio {k/s:5.3f} (goal <= 0.45)   peak RSS {rss:5.1f} MiB (goal < 32)')"
