#pragma once
// Threat reports: one UTF-8 text file per threat in the reports directory, and the
// clearing of the reports that hold no threat.
//
// Thread safety: each report is a file of its own; no lock is taken.

#include <optional>
#include <string>

#include "core/scan_result.h"

namespace korvane::scanner {

// Writes "report_{base name}_{%Y%m%d_%H%M%S}.txt" into `reports_dir` (the settings'
// REPORTS_DIR when empty; a base name too long for the file name is shortened at a
// character boundary) and prints "Rapport généré: {path}". The report is written to a
// new file and renamed into place, replacing one of the same name. Gives the system's
// description of a failure to write it, or nothing; a failed write leaves nothing.
std::optional<std::string> generate_report(const std::string& filepath,
                                           const std::string& file_hash,
                                           const ScanResult& scan_result, bool quarantined,
                                           const std::string& reports_dir = {});

// Removes the regular files of the reports directory: with `clean_only`, only those that
// hold none of the threat markers. A failure to list or delete prints
// "Erreur lors du nettoyage des rapports : {e}" and ends the clearing.
void clear_reports(bool clean_only = true, const std::string& reports_dir = {});

}  // namespace korvane::scanner
