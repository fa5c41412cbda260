#include "ui/scan_worker.h"

#include <sys/stat.h>

#include <QFile>
#include <algorithm>
#include <thread>

#include "config.h"
#include "core/scan/folder_scan.h"
#include "utils/fs.h"

namespace korvane::native_gui {

namespace {

std::string expand_home(const std::string& path) {
    if (path == "~") return fs::home_dir();
    if (path.size() > 1 && path[0] == '~' && path[1] == '/')
        return fs::join_path(fs::home_dir(), std::string_view(path).substr(2));
    return path;
}

// A file chosen by itself is judged as the walk judges each of its files: excluded ones
// are passed over, the others announced, analysed as part of a full scan, and followed by
// the pause.
void scan_one_file(const std::string& path, const scanner::FolderScanHooks& hooks,
                   scanner::FolderScanResult& result) {
    if (config::is_excluded_path(path)) return;
    if (hooks.on_file_start) hooks.on_file_start(path, result);
    try {
        const scanner::AnalysisOutcome outcome = scanner::analyze(
            engine::current(), scanner::AnalysisRequest{path, scanner::Source::folder_scan});
        if (outcome.kind == scanner::AnalysisOutcome::Kind::not_reached) {
            result.access_errors.push_back({path, outcome.why});
        } else {
            result.count(outcome);
            ++result.files_checked;
        }
    } catch (const scanner::ReportWriteError&) {
        // Judged a threat all the same: only its report is missing.
        ++result.files_checked;
        ++result.threats;
    } catch (...) {
        ++result.files_checked;
    }
    std::this_thread::sleep_for(scanner::PAUSE_AFTER_FILE);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// One root's result added to the whole scan's.
void add_result(scanner::FolderScanResult& total, scanner::FolderScanResult&& part) {
    total.files_checked += part.files_checked;
    total.threats += part.threats;
    for (scanner::AccessError& error : part.access_errors)
        total.access_errors.push_back(std::move(error));
    for (const scanner::UncheckedFiles& files : part.unchecked) {
        auto same =
            std::find_if(total.unchecked.begin(), total.unchecked.end(),
                         [&](const scanner::UncheckedFiles& f) { return f.why == files.why; });
        if (same == total.unchecked.end())
            total.unchecked.push_back(files);
        else
            same->count += files.count;
    }
    total.stopped = total.stopped || part.stopped;
}

}  // namespace

ScanWorkerThread::ScanWorkerThread(const std::string& target_path)
    : QThread(nullptr), targets_{expand_home(target_path)} {}

ScanWorkerThread::ScanWorkerThread(std::vector<std::string> targets)
    : QThread(nullptr), targets_(std::move(targets)), chosen_(true) {
    if (targets_.empty()) targets_.push_back(fs::home_dir());
}

void ScanWorkerThread::stop() { _is_running.store(false); }

void ScanWorkerThread::run() {
    // Nothing at all to scan is a scan that could not start.
    if (std::none_of(targets_.begin(), targets_.end(), exists)) {
        emit scan_finished(false, 0, 0);
        return;
    }

    scanner::FolderScanResult result;
    // The window shows only the counts: errors and failures go untold, and the pause
    // between files is the plain one.
    scanner::FolderScanHooks hooks;
    hooks.should_stop = [this] { return !_is_running.load(); };
    hooks.on_file_start = [this, &result](const std::string& path,
                                          const scanner::FolderScanResult& so_far) {
        emit progress_updated(result.files_checked + so_far.files_checked,
                              QFile::decodeName(QByteArray::fromStdString(path)),
                              result.threats + so_far.threats);
    };
    for (const std::string& target : targets_) {
        if (!_is_running.load()) {
            result.stopped = true;
            break;
        }
        struct stat st {};
        if (chosen_ && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            scanner::FolderScanResult one;
            scan_one_file(target, hooks, one);
            add_result(result, std::move(one));
        } else {
            add_result(result, scanner::scan_folder(target, hooks));
        }
        if (result.stopped) break;
    }
    QString why;
    for (const scanner::UncheckedFiles& files : result.unchecked)
        why += (why.isEmpty() ? "" : ", ") + QString::fromStdString(files.why);
    emit scan_gaps(static_cast<int>(result.access_errors.size()), result.unchecked_count(), why,
                   scanner::local_only_line(engine::current()).has_value());
    emit scan_finished(!result.stopped, result.files_checked, result.threats);
}

}  // namespace korvane::native_gui
