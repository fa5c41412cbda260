// The verdict cache file: any content loads without harm, and what the cache then writes
// reads back to the same entries (after a restart nothing is lost or added).

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/detection/cache.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string cache_file = korvane::fuzz::scratch_dir() + "/.scan_cache.json";
    const std::string probe = "/fuzz/probe";
    const std::string digest(64, 'a');
    korvane::fuzz::write_input(cache_file, data, size);

    std::size_t stored = 0;
    {
        korvane::cache::ScanCache cache(cache_file);
        // One store rewrites the whole file from memory.
        cache.set_result(probe, 1.5, digest, true);
        stored = cache.size();
    }
    korvane::cache::ScanCache restarted(cache_file);
    if (restarted.size() != stored) korvane::fuzz::fail("entries lost or added by a restart");
    if (restarted.get_result(probe, 1.5) != true) korvane::fuzz::fail("the stored verdict lost");
    return 0;
}
