#include "core/scan/folder_scan.h"

#include <exception>
#include <thread>

#include "config.h"
#include "core/analysis/scanner.h"
#include "core/scan/folder_walk.h"
#include "utils/fs.h"

namespace korvane::scanner {

namespace {

struct FolderScan {
    const FolderScanHooks& hooks;
    FolderScanResult result;

    bool stop_requested() const { return hooks.should_stop && hooks.should_stop(); }

    // Gives false when the scan must end.
    bool scan_file(const std::string& path) {
        if (stop_requested()) return false;
        if (config::is_excluded_path(path)) return true;
        if (hooks.on_file_start) hooks.on_file_start(path, result);
        try {
            if (analyze_file(path, /*is_full_scan=*/true, /*is_download=*/false)) ++result.threats;
        } catch (const ReportWriteError& failure) {
            // Judged a threat all the same: only its report is missing.
            ++result.threats;
            tell_failure(path, failure);
        } catch (const std::exception& failure) {
            tell_failure(path, failure);
        } catch (...) {
            // Nothing of ours throws anything else; the file counts, as no threat.
        }
        ++result.files_checked;
        return !pause();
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

    void record(const std::function<void(const AccessError&)>& tell, const std::string& path,
                int errnum) {
        result.access_errors.push_back({path, fs::error_text(errnum)});
        if (tell) tell(result.access_errors.back());
    }
};

}  // namespace

FolderScanResult scan_folder(const std::string& root, const FolderScanHooks& hooks) {
    FolderScan scan{hooks, {}};
    WalkVisitor visitor;
    visitor.on_file = [&scan](const std::string& path) { return scan.scan_file(path); };
    visitor.on_directory_error = [&scan](const std::string& path, int errnum) {
        scan.record(scan.hooks.on_directory_error, path, errnum);
    };
    visitor.on_file_error = [&scan](const std::string& path, int errnum) {
        scan.record(scan.hooks.on_file_error, path, errnum);
    };
    visitor.should_stop = [&scan] { return scan.stop_requested(); };
    scan.result.stopped = !walk_folder(root, visitor);
    return std::move(scan.result);
}

}  // namespace korvane::scanner
