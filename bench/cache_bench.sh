#!/bin/sh
# One verdict store on a 10,000-entry cache: the C++ cache against the plain Python
# json.dump of the same data. Builds nothing; give the build directory.
#
#   bench/cache_bench.sh BUILD_DIR
set -eu

build_dir=${1:?usage: $0 BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
bench="$build_dir/bench/cache_bench"
[ -x "$bench" ] || { echo "missing $bench: build the cache_bench target first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

KORVANE_CACHE_BENCH_DUMP="$work/cpp.json" "$bench" \
    --benchmark_format=json --benchmark_out="$work/cpp-results.json" \
    --benchmark_out_format=json >/dev/null

cpp_ms=$(python3 - "$work/cpp-results.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
median = [b for b in runs if b.get("aggregate_name") == "median"]
print(f"{median[0]['real_time']:.3f}")
PY
)
py_ms=$(python3 "$here/cache_store_reference.py" --runs 30 --compare "$work/cpp.json" 2>"$work/compare")
same=$(cat "$work/compare")

printf '%-44s %10s ms\n' "C++ ScanCache::set_result (median)" "$cpp_ms"
printf '%-44s %10s ms\n' "Python json.dump + os.replace (median)" "$py_ms"
printf '%-44s %10s\n' "same file bytes" "$same"
python3 -c "import sys; print(f\"{'speed-up':<44} {float(sys.argv[2]) / float(sys.argv[1]):10.1f} x\")" "$cpp_ms" "$py_ms"
