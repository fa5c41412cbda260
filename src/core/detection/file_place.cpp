#include "core/detection/file_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "utils/fs.h"

namespace korvane::place {

namespace {

bool lies_under(std::string_view path, std::string_view root) {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (root.empty() || !path.starts_with(root)) return false;
    return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

bool in_home_or_media(std::string_view path) {
    if (lies_under(path, fs::home_dir())) return true;
    for (const std::string& root : media_roots()) {
        if (lies_under(path, root)) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> media_roots() {
    const char* user = std::getenv("USER");
    return {std::string("/run/media/") + (user ? user : ""), "/media"};
}

Place place_of(std::string_view path, uid_t owner) {
    if (!owned_by_user(owner)) return Place::others;
    return in_home_or_media(path) ? Place::home_or_media : Place::own_shared;
}

Place place_of_path(const std::string& path) {
    struct stat st;
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return place_of(path, ::geteuid());
    return place_of(path, st.st_uid);
}

bool is_users_own(Place place) { return place != Place::others; }

bool owned_by_user(uid_t owner) { return owner == ::geteuid(); }

}  // namespace korvane::place
