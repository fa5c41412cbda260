/*
 * Finds the running executable through /proc/self/exe. From its directory it reads a build tree's
 * source top from a marker file, and it looks for the desktop helper beside the executable, then
 * in a libexec path relative to it. Failures give an empty text or nothing, never an error.
 */
#include "platform/self_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "utils/fs.h"

namespace korvane::self {

std::string executable_path() {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        // readlink neither ends the text with a null nor reports cutting it, so a result that
        // fills the buffer may be cut: the buffer doubles (4096, 8192, …) until the result fits.
        if (static_cast<std::size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

std::string executable_dir() { return fs::dir_name(executable_path()); }

std::optional<std::string> source_root() {
    const std::string dir = executable_dir();
    if (dir.empty()) return std::nullopt;
    const auto content = fs::read_whole_file(fs::join_path(dir, "korvane-source-root"));
    if (!content) return std::nullopt;
    // Only the first line counts: a content of "/src/k\r\n" gives "/src/k".
    std::string root = content->substr(0, content->find_first_of("\r\n"));
    if (root.empty()) return std::nullopt;
    return root;
}

std::optional<std::string> find_gui_helper() {
    const std::string dir = executable_dir();
    if (dir.empty()) return std::nullopt;
    for (const std::string& candidate :
         {fs::join_path(dir, "korvane-gui"),
          fs::normalize_path(fs::join_path(dir, "../libexec/korvane/korvane-gui"))}) {
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

}  // namespace korvane::self
