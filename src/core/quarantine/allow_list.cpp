/*
 * Keeps the allow list in one private JSON file that is always read and written whole. Each change
 * reads the list under an in-process lock, edits it and writes it back. read_list is lenient: it
 * skips malformed entries, keeps a repeated digest only at its last place, and trims the list from
 * the front to MAX_ENTRIES. write_list renders the JSON by hand. contains reads through entries,
 * so it takes the same lock.
 */
#include "core/quarantine/allow_list.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/quarantine/store_internal.h"
#include "utils/fs.h"
#include "utils/json.h"
#include "utils/time_text.h"

namespace korvane::allow_list {

namespace {

// Ten thousand entries with their names, and room to spare.
constexpr std::size_t MAX_FILE_BYTES = 8 * 1024 * 1024;
// Names are cut to this many bytes before they are stored.
constexpr std::size_t MAX_NAME_BYTES = 255;

// Serialises the read-modify-write of changes.
std::mutex& list_lock() {
    static std::mutex lock;
    return lock;
}

std::string file_path() { return quarantine::detail::allow_list_file(); }

// Only lower-case hex counts, so an upper-case digest is refused by add and never found by
// contains.
bool is_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A member that is missing or is not a string comes back as nullopt, the same as absent.
std::optional<std::string> text_member(const rapidjson::Value& value, const char* name) {
    auto member = value.FindMember(name);
    if (member == value.MemberEnd() || !member->value.IsString()) return std::nullopt;
    return json::decode_surrogate_escapes(
        std::string_view(member->value.GetString(), member->value.GetStringLength()));
}

std::vector<AllowedFile> read_list(const std::string& path) {
    std::vector<AllowedFile> list;
    std::optional<std::string> content = fs::read_private_state_file(path, MAX_FILE_BYTES);
    // A file that is missing or cannot be read gives an empty list.
    if (!content) return list;
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(
        content->data(), content->size());
    // A file that will not parse also reads as empty, so the next add replaces it with a list
    // holding only the new entry.
    if (doc.HasParseError() || !doc.IsObject()) return list;
    auto entries = doc.FindMember("entries");
    if (entries == doc.MemberEnd() || !entries->value.IsArray()) return list;
    for (const rapidjson::Value& value : entries->value.GetArray()) {
        if (!value.IsObject()) continue;
        auto sha256 = text_member(value, "sha256");
        if (!sha256 || !is_digest(*sha256)) continue;
        AllowedFile entry{*sha256, text_member(value, "name").value_or(""),
                          text_member(value, "added").value_or("")};
        // A digest listed twice counts once, at its last place.
        std::erase_if(list, [&](const AllowedFile& e) { return e.sha256 == entry.sha256; });
        list.push_back(std::move(entry));
    }
    // For example, 10003 distinct entries lose their first 3, which keeps the newest.
    if (list.size() > MAX_ENTRIES)
        list.erase(list.begin(),
                   list.begin() + static_cast<std::ptrdiff_t>(list.size() - MAX_ENTRIES));
    return list;
}

bool write_list(const std::string& path, const std::vector<AllowedFile>& list) {
    std::string out = "{\n  \"entries\": [";
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Only the first entry is written without a leading comma.
        out += i == 0 ? "\n    {\"sha256\": " : ",\n    {\"sha256\": ";
        json::append_quoted(out, list[i].sha256);
        out += ", \"name\": ";
        json::append_quoted(out, list[i].name);
        out += ", \"added\": ";
        json::append_quoted(out, list[i].added);
        out += "}";
    }
    // An empty list renders as {"entries": []} across three lines.
    out += list.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return !fs::write_private_state_file(path, out, ".allow_list.json.tmp_");
}

}  // namespace

std::vector<AllowedFile> entries() {
    std::lock_guard guard(list_lock());
    return read_list(file_path());
}

bool add(const std::string& sha256, const std::string& name) {
    if (!is_digest(sha256)) return false;
    std::lock_guard guard(list_lock());
    const std::string path = file_path();
    std::vector<AllowedFile> list = read_list(path);
    // Renewing removes the old place, so the digest moves to the end with a fresh time and is the
    // last to be trimmed.
    std::erase_if(list, [&](const AllowedFile& e) { return e.sha256 == sha256; });
    list.push_back({sha256, fs::fit_name(name, MAX_NAME_BYTES),
                    time_text::local_time_text(std::time(nullptr), "%Y-%m-%dT%H:%M:%S")});
    // Only one entry was added, so at most one is in excess.
    if (list.size() > MAX_ENTRIES) list.erase(list.begin());
    return write_list(path, list);
}

bool remove(const std::string& sha256) {
    std::lock_guard guard(list_lock());
    const std::string path = file_path();
    std::vector<AllowedFile> list = read_list(path);
    // When nothing was erased, the file is left unwritten.
    if (std::erase_if(list, [&](const AllowedFile& e) { return e.sha256 == sha256; }) == 0)
        return false;
    return write_list(path, list);
}

bool contains(const std::string& sha256) {
    if (!is_digest(sha256)) return false;
    // Each call reads the file anew.
    const std::vector<AllowedFile> list = entries();
    return std::any_of(list.begin(), list.end(),
                       [&](const AllowedFile& e) { return e.sha256 == sha256; });
}

}  // namespace korvane::allow_list
