#pragma once
// A folder scan as both front ends make it: the tree walked as walk_folder says, every
// regular file that is not excluded handed to the analysis as part of a full scan, then
// a short pause, so that a scan of a large tree never takes the whole machine. A file
// judged a threat counts as one whatever failed after the verdict (its report); any other
// failure of one analysis is told and the walk goes on, so that one file that defeats the
// analysis cannot hide every threat after it. The file still counts as checked.
//
// What the front ends do differently (how they show progress, sleep, learn of a stop and
// tell of errors) comes in as hooks; the policy above is this module's alone.
//
// Thread safety: a scan shares nothing of its own; several may run at once. The hooks
// run on the calling thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/scanner.h"
#include "core/engine/engine.h"

namespace korvane::scanner {

// The pause after each analysed file.
constexpr std::chrono::milliseconds PAUSE_AFTER_FILE{10};

// A directory that could not be listed, or a listed name that could not be examined.
struct AccessError {
    std::string path;
    std::string text;  // the system's description of the error
};

// Files that were analysed but got no verdict from VirusTotal, for one reason.
struct UncheckedFiles {
    std::string why;  // "quota atteint", "VirusTotal injoignable"...
    int count = 0;
};

struct FolderScanResult {
    int files_checked = 0;
    int threats = 0;
    // Directories that could not be listed, and files met but not analysed (another
    // user's link on the way, no descriptor left, unreadable, vanished between the
    // listing and the opening): the scan is incomplete.
    std::vector<AccessError> access_errors;
    std::vector<UncheckedFiles> unchecked;  // in the order their reasons were first met
    bool stopped = false;  // ended by a stop request rather than at the end of the tree
    // scan_targets: the targets that named nothing (normalised), each told as it came.
    std::vector<std::string> missing_targets;

    int unchecked_count() const;
    // Counts one analysis's outcome.
    void count(const AnalysisOutcome& outcome);
};

// What one target of scan_targets turned out to be, as it is begun.
enum class TargetKind {
    folder,         // walked as scan_folder walks it (also anything that is no regular file)
    file,           // a regular file (links followed), analysed alone
    internal_file,  // a file inside the quarantine or reports directory: not analysed
    missing,        // nothing there (a dangling link counts as nothing)
};

struct FolderScanHooks {
    // scan_targets: each target as it is begun, normalised.
    std::function<void(const std::string& target, TargetKind kind)> on_target;
    // Just before a file is analysed, with the counts so far (this file not included).
    std::function<void(const std::string& path, const FolderScanResult& so_far)> on_file_start;
    // The pause after each analysed file; true when a stop came meanwhile, which ends the
    // scan at once. Without one, a plain sleep.
    std::function<bool(std::chrono::milliseconds pause)> pause;
    // Asked before each directory and before each file name; true ends the scan. A stop
    // never cuts an analysis short: it waits for the one under way.
    std::function<bool()> should_stop;
    // Each access error, as it is met, unless the analysis has told it already; it is in
    // the result whether told or not.
    std::function<void(const AccessError& error)> on_directory_error;
    std::function<void(const AccessError& error)> on_file_error;
    // An analysis that failed (`what`: the failure's text). A failure that is not a
    // standard exception is passed over silently.
    std::function<void(const std::string& path, const std::string& what)> on_failure;
};

// Scans the tree under `root` through `engine` (the process's when none is given). A root
// that cannot be listed (missing, or no directory) is one directory access error. An
// excluded file (config::is_excluded_path) is neither announced, analysed, counted nor
// followed by a pause.
FolderScanResult scan_folder(const std::string& root, const FolderScanHooks& hooks,
                             engine::Engine* engine = nullptr);

// Scans each of `targets` in turn into one result: a path as the user gave it ("~"
// expanded and made absolute, links not resolved). A folder (or anything that is not a
// regular file) is walked as scan_folder walks it; a regular file is analysed alone, as a
// scan of that one file (its safe verdict notified), unless its path lies inside the
// quarantine or reports directory (a plain text test); a path that names nothing is
// noted in `missing_targets` and passed over. A stop ends the scan between two targets as
// between two files, and after a single file's analysis.
FolderScanResult scan_targets(const std::vector<std::string>& targets, const FolderScanHooks& hooks,
                              engine::Engine* engine = nullptr);

// The line that tells the files left without a verdict from VirusTotal, when there are
// any: "[!] 3 fichiers n'ont pas pu être vérifiés auprès de VirusTotal (quota atteint) :
// ils le seront à la prochaine analyse."
std::optional<std::string> unchecked_line(const FolderScanResult& result);
// The line that says only the local test signature was looked for, without a key.
std::optional<std::string> local_only_line(const engine::Engine& engine);

}  // namespace korvane::scanner
