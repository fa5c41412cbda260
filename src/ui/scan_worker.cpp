#include "ui/scan_worker.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "core/scan/folder_scan.h"
#include "core/scan/scan_history.h"
#include "utils/escape.h"
#include "utils/fs.h"

namespace korvane::native_gui {

namespace {

std::string expand_home(const std::string& path) {
    if (path == "~") return fs::home_dir();
    if (path.size() > 1 && path[0] == '~' && path[1] == '/')
        return fs::join_path(fs::home_dir(), std::string_view(path).substr(2));
    return path;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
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

    const std::time_t started = std::time(nullptr);
    // The window shows only the counts: errors and failures go untold, and the pause
    // between files is the plain one.
    scanner::FolderScanHooks hooks;
    hooks.should_stop = [this] { return !_is_running.load(); };
    hooks.on_file_start = [this](const std::string& path, const scanner::FolderScanResult& so_far) {
        emit progress_updated(so_far.files_checked,
                              QString::fromStdString(escape::for_display(path)), so_far.threats);
    };
    // The full scan walks its root; what the user chose may hold files too.
    const scanner::FolderScanResult result = chosen_
                                                 ? scanner::scan_targets(targets_, hooks)
                                                 : scanner::scan_folder(targets_.front(), hooks);
    scan_history::append(scan_history::make_record(result, targets_, started, std::time(nullptr)));
    QString why;
    for (const scanner::UncheckedFiles& files : result.unchecked)
        why += (why.isEmpty() ? "" : ", ") + QString::fromStdString(files.why);
    emit scan_gaps(static_cast<int>(result.access_errors.size()), result.unchecked_count(), why,
                   scanner::local_only_line(engine::current()).has_value());
    emit scan_finished(!result.stopped, result.files_checked, result.threats);
}

}  // namespace korvane::native_gui
