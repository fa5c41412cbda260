// The cache file is rewritten whole after every store, so writing it is the hot path. Each
// entry keeps its own member text (escaped path, time, digest, verdict, in the layout the
// program has always written), made once when the entry is stored; a save then only
// joins those texts into one string and hands it to one atomic replace.
//
// Reading is forgiving. A file that cannot be read or parsed gives an empty cache; a
// member that is not a (number, text, boolean) triple is dropped, since an entry of other
// types could neither be served as a verdict nor written back faithfully.

#include "core/cache.h"

#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::optional<CacheEntry> entry_from_json(const rapidjson::Value& value) {
    if (!value.IsArray() || value.Size() != 3) return std::nullopt;
    const rapidjson::Value& mtime = value[0];
    const rapidjson::Value& sha256 = value[1];
    const rapidjson::Value& verdict = value[2];
    if (!mtime.IsNumber() || !sha256.IsString() || !verdict.IsBool()) return std::nullopt;
    return CacheEntry{mtime.GetDouble(), std::string(sha256.GetString(), sha256.GetStringLength()),
                      verdict.GetBool()};
}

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

ScanCache::ScanCache(std::string cache_file)
    : cache_file_(cache_file.empty() ? config::settings().SCAN_CACHE_FILE : std::move(cache_file)) {
    load_cache_();
}

void ScanCache::load_cache_() {
    struct stat st {};
    if (stat(cache_file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::optional<std::string> text = fs::read_whole_file(cache_file_);
    if (!text) return;
    std::string_view body = trim(*text);
    if (body.empty()) return;

    rapidjson::Document doc;
    // Full precision: a stored modification time must read back to the very same double.
    // Iterative: the file may have been written by anyone able to write there, and a
    // recursive parse of deep nesting would run out of stack. Nothing below looks deeper
    // than a member's three elements, and the document's memory pool is freed whole.
    constexpr unsigned FLAGS = rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag;
    if (json::is_ascii(body)) {
        doc.Parse<FLAGS>(body.data(), body.size());
    } else {
        doc.Parse<FLAGS | rapidjson::kParseValidateEncodingFlag>(body.data(), body.size());
    }
    if (doc.HasParseError() || !doc.IsObject()) return;

    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        std::optional<CacheEntry> entry = entry_from_json(it->value);
        if (!entry) continue;
        std::string path = json::decode_surrogate_escapes(
            std::string_view(it->name.GetString(), it->name.GetStringLength()));
        // A repeated key keeps its first place and its last well-formed value.
        put_(std::move(path), std::move(*entry));
    }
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

void ScanCache::save_cache_() {
    std::string text;
    if (entries_.empty()) {
        text = "{}";
    } else {
        text.reserve(text_size_ + 8);
        text += '{';
        const char* separator = "\n  ";
        for (const Slot& slot : entries_) {
            text += separator;
            separator = ",\n  ";
            text += slot.member_text;
        }
        text += "\n}";
    }

    // The entries in memory stay right when the file cannot be written; the next store
    // that succeeds writes them all.
    (void)fs::write_private_state_file(cache_file_, text, ".tmp_");
}

std::optional<bool> ScanCache::get_result(const std::string& filepath, double current_mtime) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = index_.find(filepath);
    if (found == index_.end()) return std::nullopt;
    const CacheEntry& entry = entries_[found->second].entry;
    if (entry.mtime != current_mtime) return std::nullopt;
    return entry.is_dangerous;
}

void ScanCache::set_result(const std::string& filepath, double current_mtime,
                           const std::string& sha256, bool is_dangerous) {
    std::lock_guard<std::mutex> guard(lock_);
    // Emptying rather than evicting keeps the file bounded with no bookkeeping per entry.
    if (entries_.size() > MAX_ENTRIES) {
        index_.clear();
        entries_.clear();
        text_size_ = 0;
    }
    put_(filepath, CacheEntry{current_mtime, sha256, is_dangerous});
    save_cache_();
}

void ScanCache::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    index_.clear();
    entries_.clear();
    text_size_ = 0;
    save_cache_();
}

std::size_t ScanCache::size() {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.size();
}

ScanCache& scan_cache() {
    static ScanCache cache(config::settings().SCAN_CACHE_FILE);
    return cache;
}

}  // namespace korvane::cache
