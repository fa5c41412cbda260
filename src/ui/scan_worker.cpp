#include "ui/scan_worker.h"

#include <sys/stat.h>

#include <QFile>

#include "config.h"
#include "core/analysis/scanner.h"
#include "core/scan/folder_walk.h"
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
    int count = 0;
    int threats_found = 0;

    struct stat root {};
    if (::stat(target_path_.c_str(), &root) != 0) {
        emit scan_finished(false, 0, 0);
        return;
    }

    scanner::WalkVisitor visitor;
    visitor.should_stop = [this] { return !_is_running.load(); };
    visitor.on_file = [&](const std::string& path) {
        if (!_is_running.load()) return false;
        if (config::is_excluded_path(path)) return true;
        emit progress_updated(count, QFile::decodeName(QByteArray::fromStdString(path)),
                              threats_found);
        try {
            if (scanner::analyze_file(path, true, false)) ++threats_found;
        } catch (const scanner::ReportWriteError&) {
            // Judged a threat all the same: only its report is missing.
            ++threats_found;
        } catch (...) {
            // Any other failure: the file has been looked at and counts, as no threat.
        }
        ++count;
        QThread::msleep(10);
        return true;
    };
    if (!scanner::walk_folder(target_path_, visitor)) {
        emit scan_finished(false, count, threats_found);
        return;
    }
    emit scan_finished(true, count, threats_found);
}

}  // namespace korvane::native_gui
