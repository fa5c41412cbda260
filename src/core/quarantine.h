#pragma once
// The quarantine: a threat is moved, content unaltered, into the quarantine directory
// under a new name (its quarantine ID) with mode 000, and its origin is recorded in
// metadata.json; restoring puts it back with its former permission bits.
//
// Every step that checks a path and then acts on it works on an opened descriptor or
// re-checks the inode it acted on, so a symbolic link swapped in meanwhile is refused.
//
// Thread safety: every read-modify-write of the metadata file runs under one
// process-wide lock; listing reads without it (the file is always replaced whole).

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::quarantine {

struct QuarantineEntry {
    std::optional<std::string> original_path;
    std::optional<std::string> original_name;
    std::optional<std::string> original_mode;   // "0o644"
    std::optional<std::string> quarantined_at;  // ISO 8601, local time
};

// Quarantine ID to record, in the order of the file.
using QuarantineMetadata = std::vector<std::pair<std::string, QuarantineEntry>>;

// Where the store keeps its files; defaults to the settings.
struct Paths {
    std::string quarantine_dir;
    std::string metadata_file;
};
void set_paths_for_testing(const Paths& paths);

// Creates an empty metadata file when none exists (start-up).
void initialize();

QuarantineMetadata load_quarantine_metadata();
bool save_quarantine_metadata(const QuarantineMetadata& metadata);

// (true, quarantine ID) or (false, failure text); prints its own failure line.
std::pair<bool, std::string> quarantine_file(const std::string& filepath);

// Puts the file back at its recorded path; prints its own success or error line.
bool restore_file(const std::string& safe_name);

// Test seam: when set, the next metadata writes fail with this text.
void fail_metadata_writes_for_testing(std::optional<std::string> failure);

}  // namespace korvane::quarantine
