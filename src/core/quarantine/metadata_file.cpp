// The quarantine's metadata file on disk (its text is quarantine_metadata's). It is
// always replaced whole: a synced draft beside it, renamed over it, so a reader without
// the lock still finds a complete file. One that cannot be read or parsed is copied aside
// for the user and reset to an empty one, so that the store keeps working.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/quarantine/quarantine.h"
#include "core/quarantine/quarantine_metadata.h"
#include "core/quarantine/store_internal.h"
#include "utils/console.h"
#include "utils/fs.h"

namespace korvane::quarantine {

namespace {

constexpr std::string_view METADATA_WRITE_FAILED =
    "Échec de l'écriture des métadonnées de quarantaine";

using console::say;

std::vector<Record> reset_corrupt(const std::string& metadata_file, const std::string& reason) {
    say("[!] Avertissement : Métadonnées de quarantaine corrompues ou illisibles (" + reason +
        ").");
    fs::create_backup(metadata_file, "corrupted");
    detail::write_records({});
    return {};
}

}  // namespace

namespace detail {

std::mutex& metadata_lock() {
    static std::mutex lock;
    return lock;
}

bool write_records(const std::vector<Record>& records) {
    const Paths paths = current_paths();
    std::optional<std::string> error = failing_metadata_writes();
    if (!error) {
        // The draft lies beside the file until it is renamed: the start-up sweep must
        // not take it for a leftover meanwhile.
        const QuarantineDirectory directory(fs::dir_name(paths.metadata_file),
                                            QuarantineDirectory::Lock::shared);
        fs::AtomicWriteOptions options;
        options.temp_prefix = paths.metadata_file + ".tmp_";
        // Losing this file loses the way back for every quarantined file.
        options.sync = true;
        error = fs::atomic_write_file(paths.metadata_file, render_metadata(records), options);
    }
    if (error) {
        say("[!] Erreur lors de la sauvegarde des métadonnées : " + *error);
        return false;
    }
    return true;
}

std::vector<Record> read_records() {
    const std::string metadata_file = current_paths().metadata_file;
    struct stat st;
    if (::stat(metadata_file.c_str(), &st) != 0 && errno == ENOENT) return {};

    std::string error;
    std::optional<std::string> content = fs::read_whole_file(metadata_file, &error);
    if (!content) return reset_corrupt(metadata_file, error);
    ParsedMetadata parsed = parse_metadata(std::move(*content));
    if (parsed.error) return reset_corrupt(metadata_file, *parsed.error);
    return std::move(parsed.records);
}

std::optional<std::string> record_quarantine(const std::string& id, QuarantineEntry entry) {
    std::lock_guard guard(metadata_lock());
    std::vector<Record> records = read_records();
    Record record{id, std::move(entry), std::nullopt};
    auto it =
        std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.id == id; });
    if (it != records.end())
        *it = std::move(record);
    else
        records.push_back(std::move(record));
    if (!write_records(records)) return std::string(METADATA_WRITE_FAILED);
    return std::nullopt;
}

void forget_record(const std::string& id) {
    std::lock_guard guard(metadata_lock());
    std::vector<Record> records = read_records();
    const auto it =
        std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.id == id; });
    if (it == records.end()) return;
    records.erase(it);
    write_records(records);
}

}  // namespace detail

QuarantineMetadata load_quarantine_metadata() {
    QuarantineMetadata metadata;
    std::vector<Record> records = detail::read_records();
    metadata.reserve(records.size());
    for (Record& record : records) {
        if (record.raw_value) continue;
        metadata.emplace_back(std::move(record.id), std::move(record.entry));
    }
    return metadata;
}

bool save_quarantine_metadata(const QuarantineMetadata& metadata) {
    std::vector<Record> records;
    records.reserve(metadata.size());
    for (const auto& [id, entry] : metadata) records.push_back({id, entry, std::nullopt});
    return detail::write_records(records);
}

}  // namespace korvane::quarantine
