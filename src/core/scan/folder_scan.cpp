/*
 * Runs scans of one folder tree, or of a list of targets the user gave, and counts each file's
 * analysis into a FolderScanResult. scan_folder gives walk_folder a visitor whose callbacks send
 * each file into FolderScan::scan_file, which checks for a stop and for exclusion, announces the
 * file, analyses it and pauses. Errors from the walk become access errors and are told through the
 * hooks. scan_targets stats each normalised target and either walks it through scan_folder or
 * analyses a lone regular file through a fresh FolderScan, then merges each part into one total
 * with add_to.
 */
#include "core/scan/folder_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "config.h"
#include "core/analysis/scanner.h"
#include "core/scan/folder_walk.h"
#include "utils/french.h"
#include "utils/fs.h"

namespace korvane::scanner {

namespace {

// Holds references to the hooks and the engine, so both must outlive the scan; the result is built
// up in place and moved out at the end.
struct FolderScan {
    const FolderScanHooks& hooks;
    engine::Engine& engine;
    FolderScanResult result;

    // With no should_stop hook, the scan never stops early.
    bool stop_requested() const { return hooks.should_stop && hooks.should_stop(); }

    // Gives false when the scan must end.
    bool scan_file(const std::string& path) {
        // A stop is checked first, so even an excluded name ends the walk once a stop has come; an
        // excluded file then returns true with no announcement, analysis, count or pause.
        if (stop_requested()) return false;
        if (config::is_excluded_path(path)) return true;
        if (hooks.on_file_start) hooks.on_file_start(path, result);
        analyse_and_count(path, Source::folder_scan);
        // pause gives true when a stop came, and the negation turns that into false, which ends
        // the walk.
        return !pause();
    }

    // One analysis, counted: a file met but not reached is an access error (the scan is
    // incomplete, and says so); a file judged a threat counts as one whatever failed after
    // the verdict (its report); any other failure is told and the file still counts.
    void analyse_and_count(const std::string& path, Source source) {
        try {
            const AnalysisOutcome outcome = analyze(engine, AnalysisRequest{path, source});
            // Returns before files_checked is raised, so a file that was not reached is only an
            // access error; `told` keeps the hook from telling an error the analysis already told.
            if (outcome.kind == AnalysisOutcome::Kind::not_reached) {
                result.access_errors.push_back({path, outcome.why});
                if (!outcome.told && hooks.on_file_error)
                    hooks.on_file_error(result.access_errors.back());
                return;
            }
            result.count(outcome);
        } catch (const ReportWriteError& failure) {
            ++result.threats;
            tell_failure(path, failure);
        } catch (const std::exception& failure) {
            tell_failure(path, failure);
        } catch (...) {
            // Nothing of ours throws anything else; the file counts, as no threat.
        }
        // Reached after a counted outcome or after any caught failure, so every file except one
        // that was not reached counts as checked.
        ++result.files_checked;
    }

    // True when a stop came during the pause (or the analysis before it).
    bool pause() const {
        if (hooks.pause) return hooks.pause(PAUSE_AFTER_FILE);
        std::this_thread::sleep_for(PAUSE_AFTER_FILE);
        return false;
    }

    void tell_failure(const std::string& path, const std::exception& failure) const {
        if (hooks.on_failure) hooks.on_failure(path, failure.what());
    }

    // The reference handed to `tell` points into the vector and is only valid during the call,
    // since a later push_back may reallocate.
    void record(const std::function<void(const AccessError&)>& tell, const std::string& path,
                int errnum) {
        result.access_errors.push_back({path, fs::error_text(errnum)});
        if (tell) tell(result.access_errors.back());
    }

    // One file the user named: analysed as a scan of that file alone, with no pause after.
    void scan_single_file(const std::string& path) { analyse_and_count(path, Source::file_scan); }
};

// Adds what one target's walk found to the whole scan's result.
void add_to(FolderScanResult& total, FolderScanResult&& part) {
    // For example, a total of {quota atteint: 2} plus a part of {quota atteint: 1, VirusTotal
    // injoignable: 1} gives {quota atteint: 3, VirusTotal injoignable: 1}, with reasons kept in
    // the order they were first met.
    total.files_checked += part.files_checked;
    total.threats += part.threats;
    for (AccessError& error : part.access_errors) total.access_errors.push_back(std::move(error));
    for (const UncheckedFiles& files : part.unchecked) {
        auto same = std::find_if(total.unchecked.begin(), total.unchecked.end(),
                                 [&](const UncheckedFiles& u) { return u.why == files.why; });
        if (same == total.unchecked.end())
            total.unchecked.push_back(files);
        else
            same->count += files.count;
    }
    // Once set, stopped stays set.
    total.stopped = total.stopped || part.stopped;
}

// A plain substring test: the path matches if either directory's text appears anywhere in it.
bool inside_internal_folders(const std::string& path) {
    const auto& settings = config::settings();
    return path.find(settings.QUARANTINE_DIR) != std::string::npos ||
           path.find(settings.REPORTS_DIR) != std::string::npos;
}

}  // namespace

int FolderScanResult::unchecked_count() const {
    int total = 0;
    for (const UncheckedFiles& files : unchecked) total += files.count;
    return total;
}

void FolderScanResult::count(const AnalysisOutcome& outcome) {
    if (outcome.is_threat) ++threats;
    if (outcome.kind == AnalysisOutcome::Kind::skipped_for_quota ||
        outcome.kind == AnalysisOutcome::Kind::unanswered) {
        auto same = std::find_if(unchecked.begin(), unchecked.end(),
                                 [&](const UncheckedFiles& u) { return u.why == outcome.why; });
        // A new reason goes in at the end with a count of 0 and is raised just below, which keeps
        // the first-met order.
        if (same == unchecked.end()) same = unchecked.insert(unchecked.end(), {outcome.why, 0});
        ++same->count;
    }
}

std::optional<std::string> unchecked_line(const FolderScanResult& result) {
    const int count = result.unchecked_count();
    if (count == 0) return std::nullopt;
    std::string why;
    for (const UncheckedFiles& files : result.unchecked)
        why += (why.empty() ? "" : ", ") + files.why;
    // Reasons are joined with ", ", for example "quota atteint, VirusTotal injoignable";
    // takes_singular chooses between the singular and plural wording.
    if (french::takes_singular(count))
        return "[!] 1 fichier n'a pas pu être vérifié auprès de VirusTotal (" + why +
               ") : il le sera à la prochaine analyse.";
    return "[!] " + std::to_string(count) +
           " fichiers n'ont pas pu être vérifiés auprès de VirusTotal (" + why +
           ") : ils le seront à la prochaine analyse.";
}

std::optional<std::string> local_only_line(const engine::Engine& engine) {
    if (engine.has_api_key()) return std::nullopt;
    return std::string(
        "[!] Aucune clé d'API VirusTotal : seule la signature locale du fichier de test EICAR "
        "a été recherchée.");
}

FolderScanResult scan_folder(const std::string& root, const FolderScanHooks& hooks,
                             engine::Engine* engine) {
    // A null engine means the process's current engine.
    FolderScan scan{hooks, engine ? *engine : engine::current(), {}};
    WalkVisitor visitor;
    visitor.on_file = [&scan](const std::string& path) { return scan.scan_file(path); };
    visitor.on_directory_error = [&scan](const std::string& path, int errnum) {
        scan.record(scan.hooks.on_directory_error, path, errnum);
    };
    visitor.on_file_error = [&scan](const std::string& path, int errnum) {
        scan.record(scan.hooks.on_file_error, path, errnum);
    };
    visitor.should_stop = [&scan] { return scan.stop_requested(); };
    // walk_folder gives false when a stop ended it early.
    scan.result.stopped = !walk_folder(root, visitor);
    return std::move(scan.result);
}

FolderScanResult scan_targets(const std::vector<std::string>& targets, const FolderScanHooks& hooks,
                              engine::Engine* engine) {
    engine::Engine& chosen = engine ? *engine : engine::current();
    FolderScanResult total;
    const auto tell = [&hooks](const std::string& target, TargetKind kind) {
        if (hooks.on_target) hooks.on_target(target, kind);
    };
    for (const std::string& given : targets) {
        if (hooks.should_stop && hooks.should_stop()) {
            total.stopped = true;
            break;
        }
        // The path is normalised before stat, so missing_targets and on_target both get the
        // normalised form; stat follows links, so a dangling link lands in the missing branch.
        const std::string target = fs::normalize_path(given);
        struct stat st;
        if (::stat(target.c_str(), &st) != 0) {
            total.missing_targets.push_back(target);
            tell(target, TargetKind::missing);
            continue;
        }
        // Anything that is not a regular file goes to scan_folder, which turns a root it cannot
        // list into an access error; a stop inside the folder ends the whole loop.
        if (!S_ISREG(st.st_mode)) {
            tell(target, TargetKind::folder);
            add_to(total, scan_folder(target, hooks, &chosen));
            if (total.stopped) break;
            continue;
        }
        // Only regular files are checked against the internal folders.
        if (inside_internal_folders(target)) {
            tell(target, TargetKind::internal_file);
            continue;
        }
        tell(target, TargetKind::file);
        // A fresh FolderScan per file lets its result merge through add_to like a folder's part,
        // and this path takes no pause.
        FolderScan scan{hooks, chosen, {}};
        scan.scan_single_file(target);
        add_to(total, std::move(scan.result));
        // The analysis under way always runs to its end; a stop that came meanwhile ends
        // the scan here.
        if (hooks.should_stop && hooks.should_stop()) {
            total.stopped = true;
            break;
        }
    }
    return total;
}

}  // namespace korvane::scanner
