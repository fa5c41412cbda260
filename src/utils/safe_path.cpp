// The component-wise walk: one O_PATH descriptor for the directory reached so far, and
// for each directory above it what it was (inode, owner, mode) and its path, so that ".."
// and the checks need no path to be looked up again.

#include "utils/safe_path.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "utils/fs.h"

namespace korvane::fs {

namespace {

constexpr int OPEN_ENTRY = O_PATH | O_NOFOLLOW | O_CLOEXEC;

bool trusted(uid_t owner, uid_t user) { return owner == user || owner == 0; }

// A folder where others may put names of their own.
bool shared_folder(const struct stat& st) { return (st.st_mode & (S_ISVTX | S_IWOTH)) != 0; }

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct Level {
    struct stat st;
    std::string path;
    bool below_shared;  // some folder above this one is shared
};

std::string child_path(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.back() != '/') out += '/';
    out += name;
    return out;
}

// The components of `path`, last first, pushed onto `pending`.
void push_components(std::string_view path, std::vector<std::string>& pending) {
    std::vector<std::string> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty()) parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
}

// Opens `name` in `dir` without following it; its descriptor and what it is, or -1.
int open_entry(int dir, const std::string& name, struct stat& st) {
    FileDescriptor fd(openat_retrying(dir, name.c_str(), OPEN_ENTRY));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return -1;
    return fd.release();
}

// The target of the link open on `fd` (the very inode whose owner was checked).
std::optional<std::string> read_link(int fd, int& errnum) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
    if (n < 0) {
        errnum = errno;
        return std::nullopt;
    }
    if (static_cast<std::size_t>(n) >= target.size()) {
        errnum = ENAMETOOLONG;
        return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(n));
    return target;
}

}  // namespace

std::optional<std::string> open_directory_safely(std::string_view path, SafeDirectory& out,
                                                 const SafeWalkOptions& options) {
    const uid_t self = ::geteuid();
    const uid_t user = options.user.value_or(self);
    out.errnum = 0;
    out.link_refused = false;
    const auto failed = [&out](std::string_view where, int errnum) {
        out.errnum = errnum;
        return path_error(where, errnum);
    };
    const auto refuse_link = [&out](std::string reason) {
        out.link_refused = true;
        return reason;
    };
    if (path.empty() || path.front() != '/') return failed(path, EINVAL);

    FileDescriptor current(open_retrying("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat root_st;
    if (current.get() < 0 || ::fstat(current.get(), &root_st) != 0) return failed("/", errno);
    std::vector<Level> levels;
    levels.push_back({root_st, std::string(1, '/'), false});

    std::vector<std::string> pending;
    push_components(path, pending);
    int links_followed = 0;

    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == ".") continue;
        const Level& here = levels.back();

        if (name == "..") {
            if (levels.size() == 1) continue;  // the root is its own parent
            struct stat st;
            FileDescriptor up(
                openat_retrying(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (up.get() < 0 || ::fstat(up.get(), &st) != 0)
                return failed(child_path(here.path, ".."), errno);
            levels.pop_back();
            // The directory walked through was moved elsewhere meanwhile.
            if (!same_inode(st, levels.back().st))
                return "le dossier " + levels.back().path + " a changé pendant l'opération";
            current.reset(up.release());
            continue;
        }

        const std::string where = child_path(here.path, name);
        struct stat st;
        bool created = false;
        int fd = open_entry(current.get(), name, st);
        if (fd < 0 && errno == ENOENT && options.create_missing) {
            if (::mkdirat(current.get(), name.c_str(), 0777) == 0)
                created = true;
            else if (errno != EEXIST)
                return failed(where, errno);
            fd = open_entry(current.get(), name, st);
        }
        if (fd < 0) return failed(where, errno);
        FileDescriptor entry(fd);

        if (S_ISLNK(st.st_mode)) {
            if (!trusted(st.st_uid, user))
                return refuse_link("le lien symbolique " + where +
                                   " appartient à un autre utilisateur");
            if (!trusted(here.st.st_uid, user))
                return refuse_link("le lien symbolique " + where +
                                   " se trouve dans un dossier d'un autre utilisateur");
            if (++links_followed > MAX_LINKS_FOLLOWED) return failed(where, ELOOP);
            int errnum = 0;
            std::optional<std::string> target = read_link(entry.get(), errnum);
            if (!target) return failed(where, errnum);
            if (target->empty()) return failed(where, ENOENT);
            if (target->front() == '/') {
                levels.resize(1);
                FileDescriptor root(open_retrying("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (root.get() < 0) return failed("/", errno);
                current.reset(root.release());
            }
            push_components(*target, pending);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return failed(where, ENOTDIR);
        // What we have just made is ours; anything else there was put in its place.
        if (created && st.st_uid != self)
            return "le dossier " + where + " a changé pendant l'opération";
        const bool below_shared = here.below_shared || shared_folder(here.st);
        if (below_shared && !options.others_directories && !trusted(st.st_uid, user))
            return "le dossier " + where + " appartient à un autre utilisateur";
        levels.push_back({st, where, below_shared});
        current.reset(entry.release());
    }

    out.fd.reset(current.release());
    out.st = levels.back().st;
    out.resolved = levels.back().path;
    return std::nullopt;
}

}  // namespace korvane::fs
