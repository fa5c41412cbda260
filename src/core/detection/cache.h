#pragma once
// The verdict cache: for each path, the verdict reached for the file that was there and
// its modification time then. An unchanged file (same path, same mtime to the last bit)
// gets its remembered verdict without being read again. Kept on disk, rewritten whole
// and atomically; bounded by emptying once it exceeds 10000 entries.
//
// Saves can be coalesced: a burst of stores (a big unpack gives thousands a minute) then
// costs one rewrite a second instead of one per file, and the file on disk catches up at
// most `delay` after a store, and at every flush. A crash loses at most that delay's
// verdicts, which are analysed again at their next event.
//
// Thread safety: every lookup and store is one atomic step under the cache's own lock.
// The file is written outside it, one save at a time, so lookups never wait for the disk.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

namespace korvane::cache {

struct CacheEntry {
    double mtime = 0;
    std::string sha256;
    bool is_dangerous = false;
};

using Clock = std::chrono::steady_clock;

// How a cache's stores reach its file.
struct SavePolicy {
    // How long after a store the file catches up; zero saves within every store.
    std::chrono::milliseconds delay{0};
    // A thread of the cache's own saves when the delay is up. Without it only
    // `save_if_due` and `flush` save.
    bool background = true;
    // The time of a store (Clock::now when empty).
    std::function<Clock::time_point()> clock;
};

class ScanCache {
public:
    static constexpr std::size_t MAX_ENTRIES = 10000;
    // How long the file may lag behind the stores in the process's one cache.
    static constexpr std::chrono::milliseconds SAVE_DELAY{1000};

    // Loads `cache_file` (the settings' SCAN_CACHE_FILE when empty); a missing, empty or
    // malformed file gives an empty cache. Members other than [number, string, boolean]
    // are dropped. Keys are decoded back to bytes, so a path that is not UTF-8 survives.
    explicit ScanCache(std::string cache_file = {}, SavePolicy policy = {});
    // Flushes.
    ~ScanCache();
    ScanCache(const ScanCache&) = delete;
    ScanCache& operator=(const ScanCache&) = delete;

    std::optional<bool> get_result(const std::string& filepath, double current_mtime);
    // The whole entry, digest included, on the same terms.
    std::optional<CacheEntry> get_entry(const std::string& filepath, double current_mtime);
    void set_result(const std::string& filepath, double current_mtime, const std::string& sha256,
                    bool is_dangerous);

    // Drops every clean verdict, keeping the threats, and writes the file at once.
    void forget_clean();

    // Writes the entries now when the file does not hold them all yet: the program calls
    // it before it ends, and wherever the file must be current. A failed write is
    // swallowed, as every save's is.
    void flush();
    // Saves when the oldest store the file lacks is at least the delay old at `now`; tells
    // whether it saved.
    bool save_if_due(Clock::time_point now);

    std::size_t size();
    // How many times the file has been written (or a write tried).
    std::uint64_t saves();
    const std::string& cache_file() const { return cache_file_; }

private:
    void load_cache_();
    std::string file_text_() const;
    // With `guard` holding `lock_`; gives it back held.
    void save_(std::unique_lock<std::mutex>& guard);
    void run_saver_();

    std::mutex lock_;
    std::string cache_file_;
    SavePolicy policy_;
    // What the stores have changed and what the file holds, counted in stores.
    std::uint64_t generation_ = 0;
    std::uint64_t saved_generation_ = 0;
    std::uint64_t saves_ = 0;
    bool save_pending_ = false;  // a store waits for the saver, due at `save_due_`
    Clock::time_point save_due_{};
    bool saving_ = false;  // a save is writing the file, outside the lock
    bool stopping_ = false;
    std::condition_variable changed_;
    std::thread saver_;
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

}  // namespace korvane::cache
