// The history is small and read rarely (the window's history page, a test), so each
// append reads the whole file and writes it back whole: a reader never meets half a
// record, and a process killed midway leaves the former history.
#include "core/scan/scan_history.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "config.h"
#include "core/lookup/state_entries.h"
#include "utils/fs.h"
#include "utils/json.h"
#include "utils/no_destructor.h"
#include "utils/time_text.h"

namespace korvane::scan_history {

namespace {

// A thousand records with their targets kept, each path at most a few kilobytes.
constexpr std::size_t MAX_FILE_BYTES = 16 * 1024 * 1024;

struct HistoryFile {
    std::mutex mutex;  // serialises the read-modify-write of appends
    std::optional<std::string> path_for_testing;
};

HistoryFile& history_file() {
    static NoDestructor<HistoryFile> file;
    return *file;
}

std::string file_path() {
    HistoryFile& file = history_file();
    if (file.path_for_testing) return *file.path_for_testing;
    return fs::join_path(config::settings().BASE_DIR, ".scan_history.json");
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

void append_record(std::string& out, const ScanRecord& record) {
    out += "    {\n      \"started\": ";
    json::append_quoted(out, record.started);
    out += ",\n      \"ended\": ";
    json::append_quoted(out, record.ended);
    out += ",\n      \"targets\": [";
    for (std::size_t i = 0; i < record.targets.size() && i < MAX_TARGETS_KEPT; ++i) {
        out += i == 0 ? "" : ", ";
        json::append_quoted(out, record.targets[i]);
    }
    out += "],\n      \"targets_given\": " + std::to_string(record.targets_given);
    out += ",\n      \"files\": " + std::to_string(record.files);
    out += ",\n      \"threats\": " + std::to_string(record.threats);
    out += ",\n      \"unchecked\": " + std::to_string(record.unchecked);
    out += ",\n      \"access_errors\": " + std::to_string(record.access_errors);
    out += ",\n      \"stopped\": ";
    out += record.stopped ? "true" : "false";
    out += "\n    }";
}

std::string render(const std::vector<ScanRecord>& records) {
    std::string out = "{\n  \"entries\": [\n";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) out += ",\n";
        append_record(out, records[i]);
    }
    out += records.empty() ? "  ]\n}\n" : "\n  ]\n}\n";
    return out;
}

std::vector<ScanRecord> load_from(const std::string& path) {
    std::vector<ScanRecord> records;
    lookup_state::for_each_entry(path, MAX_FILE_BYTES, [&](const rapidjson::Value& value) {
        if (auto record = parse_record(value)) records.push_back(std::move(*record));
    });
    if (records.size() > MAX_RECORDS)
        records.erase(records.begin(),
                      records.begin() + static_cast<std::ptrdiff_t>(records.size() - MAX_RECORDS));
    return records;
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
    std::vector<ScanRecord> records = load_from(path);
    records.push_back(record);
    if (records.back().targets.size() > MAX_TARGETS_KEPT)
        records.back().targets.resize(MAX_TARGETS_KEPT);
    if (records.size() > MAX_RECORDS) records.erase(records.begin());
    std::string text = render(records);
    // Paths of extreme length could still outgrow what a reader takes: the oldest go.
    while (text.size() > MAX_FILE_BYTES && records.size() > 1) {
        records.erase(records.begin(),
                      records.begin() + static_cast<std::ptrdiff_t>(records.size() / 4 + 1));
        text = render(records);
    }
    return !fs::write_private_state_file(path, text, ".scan_history.json.tmp_");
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
