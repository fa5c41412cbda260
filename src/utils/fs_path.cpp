/*
 * Turns path text into other path text: expanding a leading tilde, making a path absolute and
 * folding its components, and splitting or joining it at slashes. Only `home_of_user` and
 * `current_directory` consult the system, through the user database and getcwd; `normalize_path`
 * uses them and then works on the string alone.
 */
#include "utils/fs_path.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace korvane::fs {

namespace {

std::optional<std::string> home_of_user(const std::string& user) {
    // Grows by doubling while the lookup reports ERANGE, up to 1 MiB; past that, or for an unknown
    // user or one with no home, the result is nothing.
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    for (;;) {
        const int rc =
            user.empty() ? ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)
                         : ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
        return std::string(found->pw_dir);
    }
}

// When getcwd fails for any reason but a short buffer, the root "/" stands in for the working
// directory.
std::string current_directory() {
    std::vector<char> buffer(4096);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size())) return buffer.data();
        if (errno != ERANGE || buffer.size() > (1u << 20)) return "/";
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::string home_dir() {
    if (const char* home = std::getenv("HOME")) return home;
    return home_of_user({}).value_or("/");
}

std::string normalize_path(std::string_view filepath) {
    std::string path(filepath);
    if (!path.empty() && path[0] == '~') {
        const std::size_t slash = path.find('/');
        // With no slash, everything after the tilde is the user: "~bob" gives "bob", "~bob/x"
        // gives "bob", "~/x" gives "".
        const std::string user = path.substr(1, slash == std::string::npos ? slash : slash - 1);
        std::optional<std::string> home = user.empty() ? home_dir() : home_of_user(user);
        if (home) {
            while (home->size() > 1 && home->back() == '/') home->pop_back();
            std::string expanded = std::move(*home);
            if (slash != std::string::npos) expanded.append(path, slash);
            // An empty $HOME with no rest would leave nothing, so the root takes its place.
            if (expanded.empty()) expanded.push_back('/');
            path.swap(expanded);
        }
    }
    // A "~user" whose home is not found stays literal text and becomes relative to the working
    // directory here.
    if (path.empty() || path[0] != '/') path = current_directory() + "/" + path;

    std::vector<std::string_view> parts;
    std::string_view rest(path);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        // A ".." above the root is dropped: "/a/./b//../c" gives "/a/c", "/../a" gives "/a".
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return "/";
    std::string out;
    out.reserve(path.size());
    for (const auto part : parts) {
        out += '/';
        out += part;
    }
    return out;
}

std::string base_name(std::string_view filepath) {
    const std::size_t slash = filepath.rfind('/');
    return std::string(slash == std::string_view::npos ? filepath : filepath.substr(slash + 1));
}

std::string dir_name(std::string_view filepath) {
    const std::size_t slash = filepath.rfind('/');
    if (slash == std::string_view::npos) return {};
    // Trailing slashes before the name are trimmed: "/a//b" gives "/a", while "/b" keeps "/".
    std::string_view head = filepath.substr(0, slash + 1);
    const std::size_t last = head.find_last_not_of('/');
    if (last == std::string_view::npos) return std::string(head);  // only slashes
    return std::string(head.substr(0, last + 1));
}

std::string join_path(std::string_view dir, std::string_view name) {
    // An empty `dir` returns `name` with its leading slashes kept.
    if (dir.empty()) return std::string(name);
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    std::string out(dir);
    // A `dir` of "/" already ends in a slash, so "/" and "/x" join as "/x".
    if (out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string fit_name(std::string_view name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return std::string(name);
    std::size_t cut = max_bytes;
    // Never split a UTF-8 sequence: back off over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

}  // namespace korvane::fs
