// One verdict store on a full cache: the entry is replaced, then the whole file (10,000
// entries) is serialised and atomically replaced. That is what every analysed file costs.
//
// The data comes from the same generator as cache_store_reference.py, so both write the
// same bytes; with KORVANE_CACHE_BENCH_DUMP set, the file as stored is copied there for
// the comparison.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/detection/cache.h"
#include "utils/json.h"

namespace {

constexpr int ENTRY_COUNT = 10000;

struct Entry {
    std::string path;
    double mtime;
    std::string sha256;
    bool is_dangerous;
};

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Paths under a home directory, some with accents; modification times with 6 decimals.
std::vector<Entry> make_entries() {
    const char* dirs[] = {
        "Documents",           "Téléchargements",   "Images", "Musique", "Vidéos", "Bureau",
        "projets/korvane/src", ".local/share/Steam"};
    const char* subs[] = {"2024", "2025", "perso", "travail", "archives", "école"};
    const char* stems[] = {"rapport", "facture", "photo",        "résumé", "données",
                           "archive", "notes",   "présentation", "IMG",    "main"};
    const char* exts[] = {".pdf", ".txt", ".jpg", ".zip", ".odt", ".mp3", ".tar.gz"};
    std::vector<Entry> entries;
    entries.reserve(ENTRY_COUNT);
    std::uint64_t state = 42;
    for (int i = 0; i < ENTRY_COUNT; ++i) {
        std::string path = std::string("/home/utilisateur/") + dirs[i % 8] + "/" +
                           subs[(i / 8) % 6] + "/" + stems[i % 10] + "_" + std::to_string(i) +
                           exts[i % 7];
        double mtime = static_cast<double>(1765000000000000LL + 123456789LL * i) / 1e6;
        char sha[65];
        for (int part = 0; part < 4; ++part)
            std::snprintf(sha + 16 * part, 17, "%016llx",
                          static_cast<unsigned long long>(splitmix64(state)));
        entries.push_back({std::move(path), mtime, std::string(sha, 64), i % 50 == 0});
    }
    return entries;
}

std::string cache_text(const std::vector<Entry>& entries) {
    std::string text = "{";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        text += i ? ",\n  " : "\n  ";
        korvane::json::append_quoted(text, entries[i].path);
        text += ": [\n    ";
        korvane::json::append_double(text, entries[i].mtime);
        text += ",\n    ";
        korvane::json::append_quoted(text, entries[i].sha256);
        text += entries[i].is_dangerous ? ",\n    true\n  ]" : ",\n    false\n  ]";
    }
    text += "\n}";
    return text;
}

void BM_SetResultOnFullCache(benchmark::State& state) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korvane-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string dir = pattern;
    const std::string cache_file = dir + "/.scan_cache.json";
    const std::vector<Entry> entries = make_entries();
    std::ofstream(cache_file, std::ios::binary) << cache_text(entries);

    korvane::cache::ScanCache cache(cache_file);
    if (cache.size() != entries.size()) {
        state.SkipWithError("the prepared cache did not load whole");
        return;
    }

    std::size_t rounds = 0;
    for (auto _ : state) {
        const Entry& e = entries[rounds % entries.size()];
        // A new modification time each round, as for a file that changed.
        cache.set_result(e.path, e.mtime + 1.0 + static_cast<double>(rounds), e.sha256,
                         e.is_dangerous);
        ++rounds;
    }
    state.counters["entries"] = static_cast<double>(cache.size());

    if (const char* dump = std::getenv("KORVANE_CACHE_BENCH_DUMP")) {
        // Put the generated values back so the file holds exactly the reference data.
        for (std::size_t i = 0; i < std::max<std::size_t>(1, std::min(rounds, entries.size())); ++i)
            cache.set_result(entries[i].path, entries[i].mtime, entries[i].sha256,
                             entries[i].is_dangerous);
        std::filesystem::copy_file(cache_file, dump,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SetResultOnFullCache)->Unit(benchmark::kMillisecond)->Repetitions(10);

}  // namespace

BENCHMARK_MAIN();
