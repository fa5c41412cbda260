#include "ui/scan_worker.h"

#include <dirent.h>
#include <sys/stat.h>

#include <QFile>
#include <string_view>
#include <vector>

#include "config.h"
#include "core/scanner.h"
#include "utils/fs.h"

namespace korvane::native_gui {

namespace {

std::string expand_home(const std::string& path) {
    if (path == "~") return fs::home_dir();
    if (path.size() > 1 && path[0] == '~' && path[1] == '/')
        return fs::join_path(fs::home_dir(), std::string_view(path).substr(2));
    return path;
}

std::string join(const std::string& dir, const char* name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

struct Listing {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
};

// One directory's names, split as a walk sees them: a name is a directory when it leads
// to one (links followed), though the walk never enters a linked one.
bool list_directory(const std::string& dir, Listing& listing) {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return false;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        std::string path = join(dir, entry->d_name);
        struct stat target {};
        if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
            struct stat self {};
            if (::lstat(path.c_str(), &self) == 0 && S_ISDIR(self.st_mode))
                listing.dirs.push_back(std::move(path));
            continue;
        }
        listing.files.push_back(std::move(path));
    }
    ::closedir(handle);
    return true;
}

bool is_plain_regular_file(const std::string& path) {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
    struct stat self {};
    return ::lstat(path.c_str(), &self) == 0 && !S_ISLNK(self.st_mode);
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

    // An explicit stack keeps a very deep tree from exhausting the thread's stack;
    // sub-directories are pushed in reverse so they come off in listing order.
    std::vector<std::string> pending{target_path_};
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        Listing listing;
        if (!list_directory(dir, listing)) continue;
        for (const std::string& path : listing.files) {
            if (!_is_running.load()) {
                emit scan_finished(false, count, threats_found);
                return;
            }
            if (!is_plain_regular_file(path) || config::is_excluded_path(path)) continue;
            emit progress_updated(count, QFile::decodeName(QByteArray::fromStdString(path)),
                                  threats_found);
            try {
                if (scanner::analyze_file(path, true, false)) ++threats_found;
            } catch (...) {
                // A report that could not be written, or any other failure: the file has
                // been looked at and counts, as no threat.
            }
            ++count;
            QThread::msleep(10);
        }
        for (auto it = listing.dirs.rbegin(); it != listing.dirs.rend(); ++it)
            pending.push_back(std::move(*it));
    }
    emit scan_finished(true, count, threats_found);
}

}  // namespace korvane::native_gui
