#include "utils/pinned_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <utility>

#include "utils/fs.h"
#include "utils/safe_path.h"

namespace korvane::fs {

namespace {

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The parent of `path`, absolute: a relative one is taken from the working directory, as
// the kernel would take it. Its ".." are left to the walk, which takes them after the
// links before them, as the kernel does too.
std::optional<std::string> absolute_parent_of(const std::string& path) {
    std::string parent = dir_name(path);
    if (!parent.empty() && parent.front() == '/') return parent;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
    return parent.empty() ? std::string(cwd) : join_path(cwd, parent);
}

// Walks to `path`'s parent one component at a time, following only the user's and root's
// links: a link that another user planted in the middle of the path cannot bring the
// analysis (and a quarantine after it) to a directory of the user's. Other users' own
// directories are walked through: their files are judged as well.
std::optional<std::string> open_parent(const std::string& path, SafeDirectory& dir) {
    const std::optional<std::string> parent = absolute_parent_of(path);
    if (!parent) {
        dir.errnum = errno;
        dir.link_refused = false;
        return path_error(".", errno);
    }
    // The common case in one call: with no link anywhere on the path, the kernel's own
    // lookup reaches the very directory that the walk would. Any failure (a link on the
    // way, a kernel without openat2, a missing component) is left to the walk, which
    // judges links and says why.
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, AT_FDCWD, parent->c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        dir.fd.reset(static_cast<int>(fd));
        if (::fstat(dir.fd.get(), &dir.st) == 0) {
            dir.resolved = *parent;
            return std::nullopt;
        }
        dir.fd.reset();
    }
    SafeWalkOptions options;
    options.others_directories = true;
    return open_directory_safely(*parent, dir, options);
}

}  // namespace

PinStatus pin_file(const std::string& path, PinnedFile& file, int& errnum) {
    file.path = path;
    file.name = base_name(path);
    if (file.name.empty() || file.name == "." || file.name == "..") {
        errnum = EISDIR;
        return PinStatus::not_regular;
    }
    SafeDirectory parent;
    if (auto error = open_parent(path, parent)) {
        errnum = parent.errnum;
        file.error = std::move(*error);
        if (parent.link_refused) return PinStatus::link;
        return errnum == ENOENT || errnum == ENOTDIR ? PinStatus::missing : PinStatus::error;
    }
    file.dir.reset(parent.fd.release());
    file.dir_st = parent.st;
    const int fd = openat_retrying(file.dir.get(), file.name.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        errnum = errno;
        if (errnum == ENOENT) return PinStatus::missing;
        if (errnum == ELOOP) return PinStatus::link;
        // What cannot be opened is still described by its directory entry.
        if (::fstatat(file.dir.get(), file.name.c_str(), &file.st, AT_SYMLINK_NOFOLLOW) != 0)
            return PinStatus::error;
        if (S_ISLNK(file.st.st_mode)) return PinStatus::link;
        if (!S_ISREG(file.st.st_mode)) return PinStatus::not_regular;
        return errnum == EACCES || errnum == EPERM ? PinStatus::unreadable : PinStatus::error;
    }
    file.fd.reset(fd);
    if (::fstat(fd, &file.st) != 0) {
        errnum = errno;
        return PinStatus::error;
    }
    if (!S_ISREG(file.st.st_mode)) {
        errnum = S_ISDIR(file.st.st_mode) ? EISDIR : EINVAL;
        return PinStatus::not_regular;
    }
    return PinStatus::ok;
}

bool name_still_names_file(const PinnedFile& file) {
    struct stat now;
    return ::fstatat(file.dir.get(), file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_inode(now, file.st);
}

bool parent_path_unchanged(const PinnedFile& file) {
    SafeDirectory now;
    return !open_parent(file.path, now) && same_inode(now.st, file.dir_st);
}

}  // namespace korvane::fs
