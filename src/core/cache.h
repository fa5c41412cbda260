#pragma once
// The verdict cache: for each path, the verdict reached for the file that was there and
// its modification time then. An unchanged file (same path, same mtime to the last bit)
// gets its remembered verdict without being read again. Kept on disk, rewritten whole
// and atomically after every store; bounded by emptying once it exceeds 10000 entries.
//
// Thread safety: every operation is one atomic step under the cache's own lock.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace korvane::cache {

struct CacheEntry {
    double mtime = 0;
    std::string sha256;
    bool is_dangerous = false;
};

class ScanCache {
public:
    static constexpr std::size_t MAX_ENTRIES = 10000;

    // Loads `cache_file` (the settings' SCAN_CACHE_FILE when empty); a missing, empty or
    // malformed file gives an empty cache. Members other than [number, string, boolean]
    // are dropped. Keys are decoded back to bytes, so a path that is not UTF-8 survives.
    explicit ScanCache(std::string cache_file = {});

    std::optional<bool> get_result(const std::string& filepath, double current_mtime);
    void set_result(const std::string& filepath, double current_mtime, const std::string& sha256,
                    bool is_dangerous);

    std::size_t size();
    const std::string& cache_file() const { return cache_file_; }

private:
    void load_cache_();
    void save_cache_();

    std::mutex lock_;
    std::string cache_file_;
    // One stored path with its entry and that entry's text in the file, made once per
    // store so that a save only concatenates.
    struct Slot {
        std::string path;
        CacheEntry entry;
        std::string member_text;
    };
    void put_(std::string path, CacheEntry entry);

    // Insertion order is kept so that the file lists entries as they were stored: the
    // slots sit in a deque (which never moves its elements as it grows) and the index
    // maps each path, viewed in place, to its position.
    std::deque<Slot> entries_;
    std::unordered_map<std::string_view, std::size_t> index_;
    std::size_t text_size_ = 0;  // the file text's size, to reserve it in one go
};

// The one cache of the process, created (and its file loaded) at first use.
ScanCache& scan_cache();

}  // namespace korvane::cache
