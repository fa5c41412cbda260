#include "ui/scan_worker.h"

#include <sys/stat.h>

#include <QFile>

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

}  // namespace

ScanWorkerThread::ScanWorkerThread(const std::string& target_path)
    : QThread(nullptr), target_path_(expand_home(target_path)) {}

void ScanWorkerThread::stop() { _is_running.store(false); }

void ScanWorkerThread::run() {
    struct stat root {};
    if (::stat(target_path_.c_str(), &root) != 0) {
        emit scan_finished(false, 0, 0);
        return;
    }

    // The window shows only the counts: errors and failures go untold, and the pause
    // between files is the plain one.
    scanner::FolderScanHooks hooks;
    hooks.should_stop = [this] { return !_is_running.load(); };
    hooks.on_file_start = [this](const std::string& path, const scanner::FolderScanResult& so_far) {
        emit progress_updated(so_far.files_checked,
                              QFile::decodeName(QByteArray::fromStdString(path)), so_far.threats);
    };
    const scanner::FolderScanResult result = scanner::scan_folder(target_path_, hooks);
    QString why;
    for (const scanner::UncheckedFiles& files : result.unchecked)
        why += (why.isEmpty() ? "" : ", ") + QString::fromStdString(files.why);
    emit scan_gaps(static_cast<int>(result.access_errors.size()), result.unchecked_count(), why,
                   scanner::local_only_line(engine::current()).has_value());
    emit scan_finished(!result.stopped, result.files_checked, result.threats);
}

}  // namespace korvane::native_gui
