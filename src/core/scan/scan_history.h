#pragma once
// The history of the scans the user asked for, console and window alike: when each began
// and ended, what it was given, what it found and whether it ran to its end. Kept in a
// private file of the data directory (mode 0600, replaced whole, read without following a
// link and only when it is ours and of bounded size), the last MAX_RECORDS only.
//
// Thread safety: every function may be called from any thread; appends within one process
// are serialised. Between processes the last one to write wins, as for the other state
// files.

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

// Adds `record` as the newest, dropping the oldest beyond MAX_RECORDS; false when the
// file cannot be written.
bool append(const ScanRecord& record);
// The records, oldest first; empty when there is none or the file cannot be read.
std::vector<ScanRecord> load();

// Where the history lies; defaults to ".scan_history.json" in the data directory.
void set_file_for_testing(const std::string& path);

}  // namespace korvane::scan_history
