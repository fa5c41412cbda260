#include "utils/pinned_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "utils/fs.h"

namespace korvane::fs {

namespace {

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int open_directory(const std::string& path) {
    return open_retrying(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::string parent_of(const std::string& path) {
    const std::string parent = dir_name(path);
    return parent.empty() ? "." : parent;
}

}  // namespace

PinStatus pin_file(const std::string& path, PinnedFile& file, int& errnum) {
    file.path = path;
    file.name = base_name(path);
    if (file.name.empty() || file.name == "." || file.name == "..") {
        errnum = EISDIR;
        return PinStatus::not_regular;
    }
    file.dir.reset(open_directory(parent_of(path)));
    if (file.dir.get() < 0 || ::fstat(file.dir.get(), &file.dir_st) != 0) {
        errnum = errno;
        return errnum == ENOENT || errnum == ENOTDIR ? PinStatus::missing : PinStatus::error;
    }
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
    struct stat now;
    return ::stat(parent_of(file.path).c_str(), &now) == 0 && same_inode(now, file.dir_st);
}

}  // namespace korvane::fs
