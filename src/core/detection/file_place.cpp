/*
 * Sorts a file into one of three places by two tests: whether its owner is the process's effective
 * user, and whether its path lies under the home directory, one of the user's media folders, or a
 * mount point directly inside "/media" that belongs to the user. account_name reads the user
 * database for the effective uid, and media_roots and is_users_medium build on that name. place_of
 * applies the owner test first, so another user's file is in `others` wherever its path lies.
 * place_of_path only supplies the owner for place_of.
 */
#include "core/detection/file_place.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "utils/fs.h"

namespace korvane::place {

namespace {

// Trailing slashes are stripped but a lone "/" is kept. A match then needs the path to end at the
// root or go on with '/': for root "/media/x/", "/media/x/a" matches, while "/media/xy" fails
// because path[8] is 'y'.
bool lies_under(std::string_view path, std::string_view root) {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    // An empty root matches nothing, so an empty home directory puts no path under it.
    if (root.empty() || !path.starts_with(root)) return false;
    return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

constexpr std::string_view SHARED_MEDIA = "/media/";

bool in_home_or_media(std::string_view path) {
    if (lies_under(path, fs::home_dir())) return true;
    for (const std::string& root : media_roots()) {
        if (lies_under(path, root)) return true;
    }
    // A medium the user mounted directly inside the shared "/media".
    if (!path.starts_with(SHARED_MEDIA)) return false;
    const std::string_view rest = path.substr(SHARED_MEDIA.size());
    // Only the first component after "/media/" is tested; "/media/disk/a/b" checks "/media/disk".
    const std::string name(rest.substr(0, rest.find('/')));
    // "." and ".." are refused, so the stat below only ever looks at an entry inside "/media"
    // itself.
    if (name.empty() || name == "." || name == "..") return false;
    struct stat st;
    const std::string mount_point = std::string(SHARED_MEDIA) + name;
    return ::stat(mount_point.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           is_users_medium(name, st.st_uid);
}

}  // namespace

std::string account_name() {
    // Starts at 16 KiB and doubles on ERANGE up to 1 MiB; an ERANGE at that size falls through and
    // gives "".
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    for (;;) {
        const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_name) return {};
        return found->pw_name;
    }
}

std::vector<std::string> media_roots() {
    const std::string user = account_name();
    // Without an account name there is no folder of the user's: "/run/media/" itself holds
    // every user's.
    if (user.empty()) return {};
    return {"/run/media/" + user, "/media/" + user};
}

bool is_users_medium(std::string_view name, uid_t owner) {
    const std::string user = account_name();
    if (!user.empty() && name == user) return true;
    return owner == ::geteuid();
}

Place place_of(std::string_view path, uid_t owner) {
    if (!owned_by_user(owner)) return Place::others;
    return in_home_or_media(path) ? Place::home_or_media : Place::own_shared;
}

Place place_of_path(const std::string& path) {
    struct stat st;
    // When the lookup fails, the effective uid stands in as the owner, so a name that names
    // nothing counts as the user's.
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return place_of(path, ::geteuid());
    return place_of(path, st.st_uid);
}

bool is_users_own(Place place) { return place != Place::others; }

bool owned_by_user(uid_t owner) { return owner == ::geteuid(); }

}  // namespace korvane::place
