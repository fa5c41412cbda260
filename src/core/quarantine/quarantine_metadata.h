#pragma once
// The metadata file of the quarantine as text, parsed and rendered; the file itself (its
// lock, its atomic replacement, the reset of a corrupt one) is metadata_file.cpp's.
//
// Thread safety: pure functions.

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
    // Members of the record that this program does not know (or that are not text), each
    // as its JSON text, so that a rewrite of the file keeps them; written after the four
    // fields above.
    std::vector<std::pair<std::string, std::string>> other_fields;
};

// Quarantine ID to record, in the order of the file.
using QuarantineMetadata = std::vector<std::pair<std::string, QuarantineEntry>>;

// One member of the top-level object.
struct Record {
    std::string id;
    QuarantineEntry entry;
    // A record that is not an object, as JSON text indented for its place.
    std::optional<std::string> raw_value;
};

struct ParsedMetadata {
    std::vector<Record> records;  // in file order, a repeated ID keeping its last value
    // Why the text cannot serve (broken JSON, not an object, nested too deeply); the
    // records are then empty.
    std::optional<std::string> error;
};

// Reads the file's whole text (white space alone reads as an empty quarantine).
ParsedMetadata parse_metadata(std::string content);

// The file's text for these records.
std::string render_metadata(const std::vector<Record>& records);

}  // namespace korvane::quarantine
