#!/usr/bin/env python3
"""The same verdict store written the straightforward Python way, for comparison.

Builds the 10,000 entries that cache_bench.cpp builds (same generator, same bytes), then
times one store: json.dump(indent=2, ensure_ascii=True) to a temporary file opened with
mode 0600, chmod, os.replace. Prints the median over many runs in milliseconds.

    cache_store_reference.py [--runs N] [--compare FILE]

--compare FILE checks that the reference text equals FILE byte for byte (the file that
cache_bench writes when KORVANE_CACHE_BENCH_DUMP is set).
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time
import uuid

ENTRY_COUNT = 10000
MASK = (1 << 64) - 1


def splitmix64(state):
    state = (state + 0x9E3779B97F4A7C15) & MASK
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return state, z ^ (z >> 31)


def make_entries():
    dirs = ["Documents", "Téléchargements", "Images", "Musique", "Vidéos",
            "Bureau", "projets/korvane/src", ".local/share/Steam"]
    subs = ["2024", "2025", "perso", "travail", "archives", "école"]
    stems = ["rapport", "facture", "photo", "résumé", "données",
             "archive", "notes", "présentation", "IMG", "main"]
    exts = [".pdf", ".txt", ".jpg", ".zip", ".odt", ".mp3", ".tar.gz"]
    cache = {}
    state = 42
    for i in range(ENTRY_COUNT):
        path = (f"/home/utilisateur/{dirs[i % 8]}/{subs[(i // 8) % 6]}/"
                f"{stems[i % 10]}_{i}{exts[i % 7]}")
        mtime = (1765000000000000 + 123456789 * i) / 1e6
        parts = []
        for _ in range(4):
            state, value = splitmix64(state)
            parts.append(f"{value:016x}")
        cache[path] = [mtime, "".join(parts), i % 50 == 0]
    return cache


def store(cache, cache_file):
    directory = os.path.dirname(os.path.abspath(cache_file))
    temp = os.path.join(directory, f".tmp_{uuid.uuid4().hex}")
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(cache, f, indent=2, ensure_ascii=True)
    os.chmod(temp, 0o600)
    os.replace(temp, cache_file)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--compare")
    args = parser.parse_args()

    cache = make_entries()
    with tempfile.TemporaryDirectory(prefix="korvane-bench-") as directory:
        cache_file = os.path.join(directory, ".scan_cache.json")
        store(cache, cache_file)
        if args.compare:
            with open(cache_file, "rb") as f, open(args.compare, "rb") as g:
                same = f.read() == g.read()
            print("identical" if same else "DIFFERENT", file=sys.stderr)
            if not same:
                return 1
        first = next(iter(cache))
        times = []
        for run in range(args.runs):
            cache[first][0] += 1.0  # a changed file, as in the C++ benchmark
            start = time.perf_counter()
            store(cache, cache_file)
            times.append((time.perf_counter() - start) * 1000.0)
    print(f"{statistics.median(times):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
