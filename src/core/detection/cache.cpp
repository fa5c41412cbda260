// The cache file is rewritten whole at every save, so writing it is the hot path. Each
// entry keeps its own member text (escaped path, time, digest, verdict, in the file's
// 2-space layout), made once when the entry is stored; a save then only joins those
// texts into one string under the lock and hands it to one atomic replace outside it.
//
// Saves are counted in generations: each store makes a new one, and a save writes the
// generation it found. One save runs at a time (`saving_`), so the file never goes back
// to an older generation.
//
// Reading is forgiving. A file that cannot be read or parsed gives an empty cache; a
// member that is not a (number, text, boolean) triple is dropped, since an entry of other
// types could neither be served as a verdict nor written back faithfully.
//
// The file is read as a stream of parse events rather than into a document: anyone who
// can write to it picks its shape, so the reader keeps only a nesting count and the
// entries it accepts, whatever the depth. Numbers arrive as their text and are converted
// by the standard library, which rounds correctly for every spelling (the library's own
// conversion misreads a zero with a large exponent such as 0e215).

#include "core/detection/cache.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <system_error>
#include <vector>

#include "config.h"
#include "utils/fs.h"
#include "utils/json.h"

namespace korvane::cache {

namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// The parse events of a cache file, turned into its entries in file order. Depth 1 is
// inside the top-level object, depth 2 inside one member's value.
class CacheFileReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CacheFileReader> {
public:
    std::vector<std::pair<std::string, CacheEntry>> entries;

    bool Default() { return element_(Kind::other); }  // null, and any other kind of value
    bool Bool(bool value) {
        if (depth_ == 2 && position_ == 2) entry_.is_dangerous = value;
        return element_(Kind::boolean);
    }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
        if (depth_ == 2 && position_ == 0) {
            const auto [end, error] = std::from_chars(text, text + length, entry_.mtime);
            // Out of range (1e-400): no double, so no time a file system gives.
            if (error != std::errc{} || end != text + length) return element_(Kind::other);
        }
        return element_(Kind::number);
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        if (depth_ == 2 && position_ == 1) entry_.sha256.assign(text, length);
        return element_(Kind::string);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        if (depth_ == 1) key_.assign(text, length);
        return true;
    }
    bool StartObject() { return open_(false); }
    bool EndObject(rapidjson::SizeType) { return close_(); }
    bool StartArray() { return open_(true); }
    bool EndArray(rapidjson::SizeType) { return close_(); }

private:
    enum class Kind { number, string, boolean, other };
    static constexpr Kind ENTRY_KINDS[3] = {Kind::number, Kind::string, Kind::boolean};

    // A value anywhere: outside the top-level object it means the file is no object.
    bool element_(Kind kind) {
        if (depth_ == 0) return false;
        if (depth_ == 2) {
            well_formed_ = well_formed_ && position_ < 3 && kind == ENTRY_KINDS[position_];
            ++position_;
        }
        return true;
    }
    bool open_(bool is_array) {
        if (depth_ == 0 && is_array) return false;
        if (depth_ == 1) {
            well_formed_ = is_array;
            position_ = 0;
            entry_ = CacheEntry{};
        } else if (depth_ >= 2) {
            element_(Kind::other);
        }
        ++depth_;
        return true;
    }
    bool close_() {
        --depth_;
        if (depth_ == 1 && well_formed_ && position_ == 3) {
            entries.emplace_back(json::decode_surrogate_escapes(key_), std::move(entry_));
        }
        return true;
    }

    std::size_t depth_ = 0;
    std::string key_;
    CacheEntry entry_;
    std::size_t position_ = 0;  // of the next element in the member's array
    bool well_formed_ = false;
};

std::string member_text(const std::string& path, const CacheEntry& entry) {
    std::string text;
    text.reserve(path.size() + entry.sha256.size() + 64);
    json::append_quoted(text, path);
    text += ": [\n    ";
    json::append_double(text, entry.mtime);
    text += ",\n    ";
    json::append_quoted(text, entry.sha256);
    text += entry.is_dangerous ? ",\n    true\n  ]" : ",\n    false\n  ]";
    return text;
}

// What a member adds to the file besides its own text: the ",\n  " before it.
constexpr std::size_t MEMBER_SEPARATOR_SIZE = 4;

}  // namespace

ScanCache::ScanCache(std::string cache_file, SavePolicy policy)
    : cache_file_(std::move(cache_file)), policy_(std::move(policy)) {
    if (cache_file_.empty()) cache_file_ = config::settings().SCAN_CACHE_FILE;
    if (!policy_.clock) policy_.clock = [] { return Clock::now(); };
    load_cache_();
    if (policy_.delay.count() > 0 && policy_.background)
        saver_ = std::thread([this] { run_saver_(); });
}

ScanCache::~ScanCache() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (saver_.joinable()) saver_.join();
    flush();
}

void ScanCache::load_cache_() {
    struct stat st {};
    if (stat(cache_file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::optional<std::string> text = fs::read_whole_file(cache_file_);
    if (!text) return;
    std::string_view body = trim(*text);
    if (body.empty()) return;

    CacheFileReader events;
    rapidjson::Reader reader;
    rapidjson::MemoryStream stream(body.data(), body.size());
    constexpr unsigned FLAGS =
        rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
    const rapidjson::ParseResult parsed =
        json::is_ascii(body)
            ? reader.Parse<FLAGS>(stream, events)
            : reader.Parse<FLAGS | rapidjson::kParseValidateEncodingFlag>(stream, events);
    if (parsed.IsError()) return;

    // A repeated key keeps its first place and its last well-formed value.
    for (auto& [path, entry] : events.entries) put_(std::move(path), std::move(entry));
}

void ScanCache::put_(std::string path, CacheEntry entry) {
    auto found = index_.find(path);
    if (found != index_.end()) {
        Slot& slot = entries_[found->second];
        text_size_ -= slot.member_text.size();
        slot.member_text = member_text(slot.path, entry);
        slot.entry = std::move(entry);
        text_size_ += slot.member_text.size();
        return;
    }
    std::string text = member_text(path, entry);
    text_size_ += text.size() + MEMBER_SEPARATOR_SIZE;
    entries_.push_back(Slot{std::move(path), std::move(entry), std::move(text)});
    index_.emplace(entries_.back().path, entries_.size() - 1);
}

std::string ScanCache::file_text_() const {
    if (entries_.empty()) return "{}";
    std::string text;
    text.reserve(text_size_ + 8);
    text += '{';
    const char* separator = "\n  ";
    for (const Slot& slot : entries_) {
        text += separator;
        separator = ",\n  ";
        text += slot.member_text;
    }
    text += "\n}";
    return text;
}

void ScanCache::save_(std::unique_lock<std::mutex>& guard) {
    changed_.wait(guard, [this] { return !saving_; });
    if (saved_generation_ == generation_) return;
    const std::uint64_t generation = generation_;
    const std::string text = file_text_();
    saving_ = true;
    save_pending_ = false;
    guard.unlock();
    // The entries in memory stay right when the file cannot be written; the next save
    // that succeeds writes them all.
    (void)fs::write_private_state_file(cache_file_, text, ".tmp_");
    guard.lock();
    saving_ = false;
    saved_generation_ = generation;
    ++saves_;
    changed_.notify_all();
}

void ScanCache::run_saver_() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
        if (!save_pending_) {
            changed_.wait(guard);
            continue;
        }
        // The saver keeps real time whatever clock stamps the stores.
        const auto due = save_due_;
        changed_.wait_until(guard, due);
        if (stopping_) break;
        if (save_pending_ && Clock::now() >= save_due_) save_(guard);
    }
}

void ScanCache::flush() {
    std::unique_lock<std::mutex> guard(lock_);
    save_(guard);
}

bool ScanCache::save_if_due(Clock::time_point now) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!save_pending_ || now < save_due_) return false;
    save_(guard);
    return true;
}

std::uint64_t ScanCache::saves() {
    std::lock_guard<std::mutex> guard(lock_);
    return saves_;
}

std::optional<bool> ScanCache::get_result(const std::string& filepath, double current_mtime) {
    const std::optional<CacheEntry> entry = get_entry(filepath, current_mtime);
    if (!entry) return std::nullopt;
    return entry->is_dangerous;
}

std::optional<CacheEntry> ScanCache::get_entry(const std::string& filepath, double current_mtime) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = index_.find(filepath);
    if (found == index_.end()) return std::nullopt;
    const CacheEntry& entry = entries_[found->second].entry;
    if (entry.mtime != current_mtime) return std::nullopt;
    return entry;
}

void ScanCache::set_result(const std::string& filepath, double current_mtime,
                           const std::string& sha256, bool is_dangerous) {
    std::unique_lock<std::mutex> guard(lock_);
    // Emptying rather than evicting keeps the file bounded with no bookkeeping per entry.
    if (entries_.size() > MAX_ENTRIES) {
        index_.clear();
        entries_.clear();
        text_size_ = 0;
    }
    put_(filepath, CacheEntry{current_mtime, sha256, is_dangerous});
    ++generation_;
    if (policy_.delay.count() <= 0) return save_(guard);
    if (save_pending_) return;
    // The first store the file lacks sets the time: a steady stream of stores still
    // reaches the disk once per delay.
    save_pending_ = true;
    save_due_ = policy_.clock() + policy_.delay;
    changed_.notify_all();
}

void ScanCache::forget_clean() {
    std::unique_lock<std::mutex> guard(lock_);
    std::deque<Slot> kept;
    for (Slot& slot : entries_)
        if (slot.entry.is_dangerous) kept.push_back(std::move(slot));
    if (kept.size() == entries_.size()) return;
    entries_ = std::move(kept);
    index_.clear();
    text_size_ = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        index_[entries_[i].path] = i;
        text_size_ += entries_[i].member_text.size() + MEMBER_SEPARATOR_SIZE;
    }
    ++generation_;
    save_(guard);
}

std::size_t ScanCache::size() {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.size();
}

}  // namespace korvane::cache
