// The state file is a JSON object {"entries": [...]}, one object per entry with the
// fields of Entry, written like the other state files (ASCII, 2-space indent, atomic,
// 0600). It is read with suspicion: only a regular file of our own and of modest size,
// and only entries whose every field has the right type and a sane value.

#include "core/lookup/second_look.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "config.h"
#include "core/detection/file_place.h"
#include "core/detection/sha256.h"
#include "core/lookup/answer_memo.h"
#include "core/lookup/state_entries.h"
#include "core/lookup/virustotal.h"
#include "utils/descriptor.h"
#include "utils/fs.h"
#include "utils/json.h"
#include "utils/pinned_file.h"
#include "utils/time_text.h"

namespace korvane::second_look {

namespace {

// The cap handed to `for_each_entry`: a state file above one mebibyte is not read.
constexpr std::size_t MAX_STATE_BYTES = 1 << 20;

// Accepts any JSON number, integer or real, that is finite and at least 0. `mtime` and
// `first_seen` are read this way because they are stored as reals.
std::optional<double> number(const rapidjson::Value& object, const char* key) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsNumber()) return std::nullopt;
    const double value = it->value.GetDouble();
    if (!std::isfinite(value) || value < 0) return std::nullopt;
    return value;
}

// Only values that rapidjson holds as an unsigned 64-bit integer pass, so a fraction, a negative
// value or a string of digits is refused.
std::optional<std::uint64_t> whole(const rapidjson::Value& object, const char* key) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsUint64()) return std::nullopt;
    return it->value.GetUint64();
}

std::optional<std::string> text(const rapidjson::Value& object, const char* key) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsString()) return std::nullopt;
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

// Each of the eight fields is required. An entry with one missing or of the wrong type is dropped
// whole, rather than filled with a default.
std::optional<Entry> entry_from(const rapidjson::Value& value) {
    if (!value.IsObject()) return std::nullopt;
    Entry entry;
    auto path = text(value, "path");
    auto sha256 = text(value, "sha256");
    auto mtime = number(value, "mtime");
    auto size = whole(value, "size");
    auto device = whole(value, "device");
    auto inode = whole(value, "inode");
    auto first_seen = number(value, "first_seen");
    auto looks = whole(value, "looks");
    if (!path || !sha256 || !mtime || !size || !device || !inode || !first_seen || !looks)
        return std::nullopt;
    // The path is decoded before the check, so the absolute-path and NUL tests apply to the path
    // as it will be used.
    entry.path = json::decode_surrogate_escapes(*path);
    if (!entry.path.starts_with('/') || entry.path.find('\0') != std::string::npos)
        return std::nullopt;
    // An entry with `looks` already at LOOKS has no look left to take, so it is refused like a
    // corrupt one.
    if (!crypto::is_sha256_hex(*sha256) ||
        *looks >= static_cast<std::uint64_t>(SecondLookList::LOOKS))
        return std::nullopt;
    entry.sha256 = std::move(*sha256);
    entry.mtime = *mtime;
    entry.size = *size;
    entry.device = *device;
    entry.inode = *inode;
    entry.first_seen = *first_seen;
    entry.looks = static_cast<int>(*looks);
    return entry;
}

// The first look comes LOOK_AFTER[0] seconds after `first_seen`, and every later one LOOK_AFTER[1]
// seconds after it. The clamp maps looks 0 to index 0 and looks 1, 2 or more to index 1.
double due_at(const Entry& entry) {
    return entry.first_seen + SecondLookList::LOOK_AFTER[std::clamp(entry.looks, 0, 1)];
}

}  // namespace

SecondLookList::SecondLookList(std::string state_file, std::shared_ptr<ratelimit::Clock> clock)
    : state_file_(std::move(state_file)), clock_(clock ? std::move(clock) : system_clock()) {
    load_();
}

void SecondLookList::load_() {
    // When a path appears twice in the file, the later entry wins and takes the later place. The
    // trim below then drops the oldest entries from the front until MAX_ENTRIES remain.
    lookup_state::for_each_entry(state_file_, MAX_STATE_BYTES, [&](const rapidjson::Value& value) {
        std::optional<Entry> entry = entry_from(value);
        if (!entry) return;
        std::erase_if(entries_, [&](const Entry& e) { return e.path == entry->path; });
        entries_.push_back(std::move(*entry));
    });
    if (entries_.size() > MAX_ENTRIES)
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(
                                                                entries_.size() - MAX_ENTRIES));
}

void SecondLookList::save_() {
    // Called with `mutex_` held, after every change, so the file always matches the list. An empty
    // list is written as "[]".
    std::string out = "{\n  \"entries\": [";
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        out += i == 0 ? "\n    {" : ",\n    {";
        out += "\"path\": ";
        json::append_quoted(out, e.path);
        out += ", \"sha256\": ";
        json::append_quoted(out, e.sha256);
        out += ", \"mtime\": ";
        json::append_double(out, e.mtime);
        out += ", \"size\": " + std::to_string(e.size);
        out += ", \"device\": " + std::to_string(e.device);
        out += ", \"inode\": " + std::to_string(e.inode);
        out += ", \"first_seen\": ";
        json::append_double(out, e.first_seen);
        out += ", \"looks\": " + std::to_string(e.looks) + "}";
    }
    out += entries_.empty() ? "]\n}" : "\n  ]\n}";
    // A failed save only loses what a restart would have remembered.
    (void)fs::write_private_state_file(state_file_, out, ".tmp_second_look_");
}

void SecondLookList::add(Entry entry) {
    std::lock_guard lock(mutex_);
    // Re-adding a path replaces its entry and moves it to the back. When the cap is passed, the
    // entry longest in line is the one dropped.
    std::erase_if(entries_, [&](const Entry& e) { return e.path == entry.path; });
    entries_.push_back(std::move(entry));
    if (entries_.size() > MAX_ENTRIES) entries_.erase(entries_.begin());
    save_();
}

void SecondLookList::remember(const std::string& path, const std::string& sha256,
                              const struct stat& st) {
    // Only the user's own files are followed. The new entry starts with no look taken, and its
    // clock starts now.
    if (!place::owned_by_user(st.st_uid)) return;
    add(Entry{path, sha256, time_text::unix_seconds(st.st_mtim),
              static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
              static_cast<std::uint64_t>(st.st_ino), clock_->now(), 0});
}

// `wait` is infinity when the list is empty. The entry handed back is a copy that stays on the
// list; the caller must end it with `looked` or `drop`.
std::optional<Entry> SecondLookList::due(double& wait) {
    wait = std::numeric_limits<double>::infinity();
    const double now = clock_->now();
    std::lock_guard lock(mutex_);
    const Entry* soonest = nullptr;
    for (const Entry& e : entries_) {
        // A linear scan for the earliest due time. On a tie, the entry nearer the front wins.
        if (!soonest || due_at(e) < due_at(*soonest)) soonest = &e;
    }
    if (!soonest) return std::nullopt;
    if (due_at(*soonest) <= now) return *soonest;
    wait = due_at(*soonest) - now;
    return std::nullopt;
}

void SecondLookList::looked(const Entry& entry, bool still_unknown) {
    std::lock_guard lock(mutex_);
    // Matching on `first_seen` as well as the path means that an entry replaced by `add` after
    // `due` handed it out is left alone.
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.path == entry.path && e.first_seen == entry.first_seen;
    });
    if (it == entries_.end()) return;
    // A still-unknown answer counts one more look. The entry stays until that count reaches LOOKS,
    // and any other answer removes it.
    if (still_unknown && ++it->looks < LOOKS) {
        save_();
        return;
    }
    entries_.erase(it);
    save_();
}

void SecondLookList::drop(const Entry& entry) { looked(entry, false); }

std::vector<Entry> SecondLookList::entries() {
    std::lock_guard lock(mutex_);
    return entries_;
}

bool look_again(SecondLookList& list, const Entry& entry,
                const std::function<void(const std::string& path)>& analyse_again,
                const scanner::VirusTotalEndpoint& endpoint,
                ratelimit::VirusTotalRateLimiter& limiter, scanner::AnswerMemo& memo) {
    // The file must still be ours and the very same one: same device, inode, size and exact mtime
    // as when it was remembered.
    fs::PinnedFile file;
    int errnum = 0;
    if (fs::pin_file(entry.path, file, errnum) != fs::PinStatus::ok ||
        !place::owned_by_user(file.st.st_uid) ||
        static_cast<std::uint64_t>(file.st.st_dev) != entry.device ||
        static_cast<std::uint64_t>(file.st.st_ino) != entry.inode ||
        static_cast<std::uint64_t>(file.st.st_size) != entry.size ||
        time_text::unix_seconds(file.st.st_mtim) != entry.mtime) {
        // Gone or changed: its next event (or none, for a file that is gone) decides.
        list.drop(entry);
        return true;
    }
    // False tells the caller that nothing was done and the entry is still due. Checking the slot
    // before `memo.forget` keeps the memo intact when no lookup can be made.
    if (limiter.seconds_until_slot(ratelimit::Share::spare) > 0) return false;
    // The digest is forgotten first, so the answer comes from this lookup and not from the memo's
    // earlier one.
    memo.forget(entry.sha256);
    const scanner::ScanResult result = scanner::check_virustotal(
        entry.sha256, false, ratelimit::Share::spare, endpoint, limiter, memo);
    // A slot taken by another thread since the check above is reported the same way, with the
    // entry kept.
    if (result.skipped_quota) return false;
    // A threat ends the second look and hands the path back to the full analysis.
    if (result.is_threat()) {
        list.drop(entry);
        analyse_again(entry.path);
        return true;
    }
    // An uncertain answer counts as still unknown. A clean one removes the entry.
    list.looked(entry, result.is_uncertain());
    return true;
}

}  // namespace korvane::second_look
