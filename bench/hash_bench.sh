#!/usr/bin/env bash
# Digest + local-signature speed and memory on a 1 GiB file: one read for both, against
# the single-thread SHA-256 floor measured in the same run (and sha256sum beside).
#
#   bench/hash_bench.sh [BUILD_DIR]
#
# Makes the file in a temporary directory (pseudo-random bytes, no EICAR signature), reads
# it once so that every measurement runs from the page cache, then runs the benchmark
# program, which times the floor, sha256sum and the analysis's reading in one run and
# prints them side by side. When GNU time is installed its peak-memory figure is shown.
set -euo pipefail

build_dir=${1:-$(dirname "$0")/../build}
bench=$build_dir/bench/hash_bench
if [[ ! -x $bench ]]; then
    echo "hash_bench not found in $build_dir/bench (build the hash_bench target)" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/hash-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
file=$work/big.bin

echo "Creating a 1 GiB file in $work ..."
head -c $((1 << 30)) /dev/urandom > "$file"
cat "$file" > /dev/null

if [[ -x /usr/bin/time ]]; then
    /usr/bin/time -f "GNU time: peak RSS %M KiB, elapsed %e s" "$bench" "$file"
else
    "$bench" "$file"
fi
