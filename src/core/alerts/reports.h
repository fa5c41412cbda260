#pragma once
// Threat reports: one UTF-8 text file per threat in the reports directory, and the
// clearing of the reports that hold no threat.
//
// Thread safety: each report is a file of its own; no lock is taken.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "core/scan_result.h"

namespace korvane::scanner {

// Reports of threats in other users' files a day, past which they are only counted in the
// day's summary report: another user must not fill the reports directory.
inline constexpr std::uint64_t OTHERS_REPORTS_PER_DAY = 100;

// Writes "report_{base name}_{%Y%m%d_%H%M%S}.txt" into `reports_dir` (the settings'
// REPORTS_DIR when empty; the base name with its control, reordering and invisible
// characters escaped (escape::for_file_name), shortened at a character boundary when too
// long for the file name). The path and the remote texts inside are escaped for the
// terminal, so a name cannot forge a line of the report. Prints "Rapport généré: {path}".
// A report never replaces another, nor anything else at its name: when the name is taken, a counter
// goes before
// ".txt" ("_2", "_3"...). The report is complete before it appears under its name. Gives
// the system's description of a failure to write it, or nothing; a failed write leaves
// nothing. `now` stands for the current time.
std::optional<std::string> generate_report(const std::string& filepath,
                                           const std::string& file_hash,
                                           const ScanResult& scan_result, bool quarantined,
                                           const std::string& reports_dir = {},
                                           std::optional<std::time_t> now = {});

// The day's summary of the threats in other users' files that got no report of their own
// (a day's bound keeps another user from filling the reports directory): how many, how
// many of them were quarantined, and the last one's path. Kept in
// "report_autres_utilisateurs_{%Y%m%d}.txt" (a counter before ".txt" when a summary of
// that day from an earlier run is there), made once per day and run ("Rapport généré:
// {path}") and brought up to date by each later call ("Rapport de synthèse mis à jour:
// {path}"). Gives the failure to write it, or nothing. `now` stands for the current time.
std::optional<std::string> update_unreported_summary(std::uint64_t count, std::uint64_t quarantined,
                                                     const std::string& last_path,
                                                     const std::string& reports_dir = {},
                                                     std::optional<std::time_t> now = {});

// Removes the regular files of the reports directory: with `clean_only`, only those that
// hold none of the threat markers. A failure to list or delete prints
// "Erreur lors du nettoyage des rapports : {e}" and ends the clearing.
void clear_reports(bool clean_only = true, const std::string& reports_dir = {});

}  // namespace korvane::scanner
