#pragma once
// The history of the scans the user asked for, console and window alike: when each began
// and ended, what it was given, what it found and whether it ran to its end. Kept in a
// private file of the data directory (mode 0600, never opened through a link, read only
// when it is ours and of bounded size), one record a line, the last MAX_RECORDS read.
//
// Thread safety: every function may be called from any thread; appends within one process
// are serialised. Between processes each append adds its line whole, so two scans that end
// at once are both kept.

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "core/scan/folder_scan.h"

namespace korvane::scan_history {

inline constexpr std::size_t MAX_RECORDS = 1000;
// The targets kept with one record: a scan of a thousand dropped files keeps the first
// ones, and `targets_given` says how many there were.
inline constexpr std::size_t MAX_TARGETS_KEPT = 32;
// Past this size an append writes the file anew with its newest records only, at most
// MAX_RECORDS and at most half of it.
inline constexpr std::size_t REWRITE_AT_BYTES = 4 * 1024 * 1024;

struct ScanRecord {
    std::string started;  // local ISO 8601 time, "2026-12-16T14:05:09"
    std::string ended;
    std::vector<std::string> targets;
    int files = 0;
    int threats = 0;
    int unchecked = 0;  // analysed without a verdict from VirusTotal
    int access_errors = 0;
    bool stopped = false;   // ended by the user rather than at the end of what was given
    int targets_given = 0;  // how many targets the scan had (0: as many as `targets`)
};

// The record of one scan of `targets` that ran from `started` to `ended`.
ScanRecord make_record(const scanner::FolderScanResult& result,
                       const std::vector<std::string>& targets, std::time_t started,
                       std::time_t ended);

// Adds `record` as the newest; false when the file cannot be written.
bool append(const ScanRecord& record);
// The records, oldest first; empty when there is none or the file cannot be read.
std::vector<ScanRecord> load();

// Where the history lies; defaults to ".scan_history.jsonl" in the data directory.
void set_file_for_testing(const std::string& path);

}  // namespace korvane::scan_history
