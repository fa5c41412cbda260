/*
 * Creates a uniquely named directory with mkdtemp and removes the whole tree in the destructor,
 * next to small file helpers the tests use inside it.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace korvane::testing {

TempDir::TempDir(const std::string& under) {
    std::string parent = under;
    if (parent.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // An empty or unset TMPDIR falls back to /tmp.
        parent = tmp && *tmp ? tmp : "/tmp";
    }
    std::string pattern = parent + "/korvane-test-XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated buffer
    // rather than the string's own storage.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed under " + parent);
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // Every error goes into ec, so the destructor never throws and a failed step only leaves files
    // behind.
    std::error_code ec;
    // Quarantined files have mode 000 and a test may leave a directory unreadable:
    // give owners their rights back so the whole tree can go.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinks are skipped because chmod follows them and would change their targets;
        // directories need 0700 for their children to be listed and removed.
        if (!it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling symlink still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    // Throws when dir cannot be listed; "." and ".." are never included, and the names are sorted
    // bytewise.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace korvane::testing
