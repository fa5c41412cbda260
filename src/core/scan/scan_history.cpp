// The history is appended to, one record a line, so that the end of a scan costs one
// short write however long the history has grown. An append is a single write to a file
// opened for appending, which the kernel places whole at the end: two processes that end
// a scan at once both keep their record. A line cut short by a kill is a damaged record,
// dropped when read. Once the file has grown past REWRITE_AT_BYTES it is replaced whole
// by its newest records.
#include "core/scan/scan_history.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "config.h"
#include "utils/descriptor.h"
#include "utils/fs.h"
#include "utils/json.h"
#include "utils/no_destructor.h"
#include "utils/time_text.h"

namespace korvane::scan_history {

namespace {

// What a reader takes: a history grown somewhat past REWRITE_AT_BYTES, and a last record
// of extreme paths.
constexpr std::size_t MAX_FILE_BYTES = 16 * 1024 * 1024;
// What a rewrite keeps at most, so that the next one is many scans away.
constexpr std::size_t KEPT_BYTES = REWRITE_AT_BYTES / 2;

struct HistoryFile {
    std::mutex mutex;  // serialises this process's appends and rewrites
    std::optional<std::string> path_for_testing;
};

HistoryFile& history_file() {
    static NoDestructor<HistoryFile> file;
    return *file;
}

std::string file_path() {
    HistoryFile& file = history_file();
    if (file.path_for_testing) return *file.path_for_testing;
    return fs::join_path(config::settings().BASE_DIR, ".scan_history.jsonl");
}

std::string local_iso(std::time_t time) {
    return time_text::local_time_text(time, "%Y-%m-%dT%H:%M:%S");
}

std::optional<std::string> text_member(const rapidjson::Value& value, const char* name) {
    auto member = value.FindMember(name);
    if (member == value.MemberEnd() || !member->value.IsString()) return std::nullopt;
    return json::decode_surrogate_escapes(
        std::string_view(member->value.GetString(), member->value.GetStringLength()));
}

std::optional<int> count_member(const rapidjson::Value& value, const char* name) {
    auto member = value.FindMember(name);
    if (member == value.MemberEnd() || !member->value.IsInt() || member->value.GetInt() < 0)
        return std::nullopt;
    return member->value.GetInt();
}

std::optional<ScanRecord> parse_record(const rapidjson::Value& value) {
    if (!value.IsObject()) return std::nullopt;
    ScanRecord record;
    auto started = text_member(value, "started");
    auto ended = text_member(value, "ended");
    auto files = count_member(value, "files");
    auto threats = count_member(value, "threats");
    auto unchecked = count_member(value, "unchecked");
    auto access_errors = count_member(value, "access_errors");
    auto targets_given = count_member(value, "targets_given");
    auto stopped = value.FindMember("stopped");
    auto targets = value.FindMember("targets");
    if (!started || !ended || !files || !threats || !unchecked || !access_errors ||
        stopped == value.MemberEnd() || !stopped->value.IsBool() || targets == value.MemberEnd() ||
        !targets->value.IsArray())
        return std::nullopt;
    record.started = *started;
    record.ended = *ended;
    record.files = *files;
    record.threats = *threats;
    record.unchecked = *unchecked;
    record.access_errors = *access_errors;
    record.stopped = stopped->value.GetBool();
    record.targets_given = targets_given.value_or(0);
    for (const rapidjson::Value& target : targets->value.GetArray()) {
        if (!target.IsString() || record.targets.size() >= MAX_TARGETS_KEPT) continue;
        record.targets.push_back(json::decode_surrogate_escapes(
            std::string_view(target.GetString(), target.GetStringLength())));
    }
    return record;
}

// One record as one line of JSON, ending with its line break. Every control character
// of a path is written as an escape, so a record never spans two lines.
std::string record_line(const ScanRecord& record) {
    std::string out = "{\"started\": ";
    json::append_quoted(out, record.started);
    out += ", \"ended\": ";
    json::append_quoted(out, record.ended);
    out += ", \"targets\": [";
    for (std::size_t i = 0; i < record.targets.size() && i < MAX_TARGETS_KEPT; ++i) {
        out += i == 0 ? "" : ", ";
        json::append_quoted(out, record.targets[i]);
    }
    out += "], \"targets_given\": " + std::to_string(record.targets_given);
    out += ", \"files\": " + std::to_string(record.files);
    out += ", \"threats\": " + std::to_string(record.threats);
    out += ", \"unchecked\": " + std::to_string(record.unchecked);
    out += ", \"access_errors\": " + std::to_string(record.access_errors);
    out += ", \"stopped\": ";
    out += record.stopped ? "true" : "false";
    out += "}\n";
    return out;
}

// The newest MAX_RECORDS records that read whole, oldest first.
std::vector<ScanRecord> load_from(const std::string& path) {
    std::vector<ScanRecord> records;
    const std::optional<std::string> content = fs::read_private_state_file(path, MAX_FILE_BYTES);
    if (!content) return records;
    // From the last line back, so that a long history costs no more than its newest part.
    const std::string_view text(*content);
    std::size_t end = text.size();
    while (end > 0 && records.size() < MAX_RECORDS) {
        std::size_t line_end = end;
        if (text[line_end - 1] == '\n') --line_end;
        const std::size_t cut =
            line_end == 0 ? std::string_view::npos : text.rfind('\n', line_end - 1);
        const std::size_t begin = cut == std::string_view::npos ? 0 : cut + 1;
        const std::string_view line = text.substr(begin, line_end - begin);
        end = begin;
        if (line.empty()) continue;
        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(
            line.data(), line.size());
        if (doc.HasParseError()) continue;
        if (auto record = parse_record(doc)) records.push_back(std::move(*record));
    }
    std::reverse(records.begin(), records.end());
    return records;
}

// Replaces the file whole with its newest records, as many as fit in KEPT_BYTES (the
// newest always).
bool rewrite(const std::string& path, std::vector<ScanRecord> records) {
    std::vector<std::string> lines;
    std::size_t total = 0;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        std::string line = record_line(*it);
        if (!lines.empty() && total + line.size() > KEPT_BYTES) break;
        total += line.size();
        lines.push_back(std::move(line));
    }
    std::string text;
    text.reserve(total);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) text += *it;
    return !fs::write_private_state_file(path, text, ".scan_history.jsonl.tmp_");
}

}  // namespace

ScanRecord make_record(const scanner::FolderScanResult& result,
                       const std::vector<std::string>& targets, std::time_t started,
                       std::time_t ended) {
    ScanRecord record;
    record.started = local_iso(started);
    record.ended = local_iso(ended);
    record.targets.assign(
        targets.begin(),
        targets.begin() + static_cast<std::ptrdiff_t>(std::min(targets.size(), MAX_TARGETS_KEPT)));
    record.targets_given = static_cast<int>(targets.size());
    record.files = result.files_checked;
    record.threats = result.threats;
    record.unchecked = result.unchecked_count();
    record.access_errors = static_cast<int>(result.access_errors.size());
    record.stopped = result.stopped;
    return record;
}

bool append(const ScanRecord& record) {
    HistoryFile& file = history_file();
    std::lock_guard guard(file.mutex);
    const std::string path = file_path();
    const std::string line = record_line(record);
    fs::FileDescriptor fd(::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st {};
    const bool ours = fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                      st.st_uid == ::geteuid();
    if (!ours) {
        // A link, a pipe or anything not ours at the name is replaced by a history of its
        // own, never written through.
        if (fd.get() < 0 && errno != ELOOP && errno != ENXIO) return false;
        return rewrite(path, {record});
    }
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return false;
    if (!fs::write_all(fd.get(), line.data(), line.size())) return false;
    if (static_cast<std::uint64_t>(st.st_size) + line.size() <= REWRITE_AT_BYTES) return true;
    fd.reset();
    return rewrite(path, load_from(path));
}

std::vector<ScanRecord> load() {
    HistoryFile& file = history_file();
    std::string path;
    {
        std::lock_guard guard(file.mutex);
        path = file_path();
    }
    return load_from(path);
}

void set_file_for_testing(const std::string& path) {
    HistoryFile& file = history_file();
    std::lock_guard guard(file.mutex);
    file.path_for_testing = path;
}

}  // namespace korvane::scan_history
