// Copies through descriptors. The content goes the cheapest way the two file systems
// allow. A copy that is to stand under a name is first made under a temporary name of
// our own, created exclusively, and renamed over that name only once complete and
// synced: nobody sees a partial copy there, nor opens ours before it has its final mode.

#include "utils/fs_copy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "utils/console.h"
#include "utils/descriptor.h"
#include "utils/fs_atomic.h"
#include "utils/fs_error.h"
#include "utils/fs_io.h"
#include "utils/fs_path.h"

namespace korvane::fs {

namespace {

bool copy_by_read_write(int in, int out) {
    std::vector<char> buffer(DEFAULT_CHUNK_SIZE * 2);
    for (;;) {
        const ssize_t n = read_full(in, buffer.data(), buffer.size());
        if (n < 0) return false;
        if (n == 0) return true;
        if (!write_all(out, buffer.data(), static_cast<std::size_t>(n))) return false;
    }
}

// Errors by which a way of copying says that it does not serve this pair of files (a
// kernel or file system without it, two file systems it cannot join, a file it will not
// take): the next way may still serve.
bool fallback_errno(int e) {
    return e == ENOSYS || e == EXDEV || e == EINVAL || e == EOPNOTSUPP || e == EPERM ||
           e == EBADF || e == ETXTBSY;
}

// Runs one in-kernel way of copying to its end. Gives done (all copied), next (this way
// does not serve here and nothing was moved yet) or failed. A first call that moves
// nothing may come from a file system whose files report no size (procfs and the like),
// so it gives next as well: plain reads still find the content.
enum class KernelCopy { done, next, failed };

template <typename Step>
KernelCopy copy_in_kernel(bool& moved_any, Step step) {
    for (;;) {
        const ssize_t n = step();
        if (n > 0) {
            moved_any = true;
            continue;
        }
        if (n == 0) return moved_any ? KernelCopy::done : KernelCopy::next;
        if (errno == EINTR) continue;
        return moved_any || !fallback_errno(errno) ? KernelCopy::failed : KernelCopy::next;
    }
}

// Copies the content in the kernel where it can: copy_file_range (which may share
// extents), then sendfile, then plain reads and writes. Both descriptors are at offset 0.
bool copy_content(int in, int out) {
    bool moved_any = false;
    for (auto step :
         {+[](int i, int o) { return ::copy_file_range(i, nullptr, o, nullptr, 1 << 30, 0); },
          +[](int i, int o) { return ::sendfile(o, i, nullptr, 1 << 30); }}) {
        switch (copy_in_kernel(moved_any, [&] { return step(in, out); })) {
            case KernelCopy::done:
                return true;
            case KernelCopy::failed:
                return false;
            case KernelCopy::next:
                break;
        }
    }
    return copy_by_read_write(in, out);
}

// Names whose value cannot be set on the destination (a file system without user
// attributes, a name reserved to the administrator) are left out; anything else fails.
bool ignorable_xattr_errno(int e) {
    return e == ENOTSUP || e == EPERM || e == ENODATA || e == EINVAL;
}

bool copy_xattrs(int in, int out) {
    ssize_t size;
    std::vector<char> names;
    for (;;) {
        size = ::flistxattr(in, nullptr, 0);
        if (size < 0) return ignorable_xattr_errno(errno);
        if (size == 0) return true;
        names.resize(static_cast<std::size_t>(size));
        size = ::flistxattr(in, names.data(), names.size());
        if (size >= 0) break;
        if (errno != ERANGE) return ignorable_xattr_errno(errno);
    }
    std::vector<char> value;
    for (std::size_t pos = 0; pos < static_cast<std::size_t>(size);) {
        const char* name = names.data() + pos;
        pos += std::strlen(name) + 1;
        ssize_t length;
        for (;;) {
            length = ::fgetxattr(in, name, nullptr, 0);
            if (length < 0) break;
            value.resize(static_cast<std::size_t>(length) + 1);
            length = ::fgetxattr(in, name, value.data(), value.size());
            if (length >= 0 || errno != ERANGE) break;
        }
        if (length < 0) {
            if (ignorable_xattr_errno(errno)) continue;
            return false;
        }
        if (::fsetxattr(out, name, value.data(), static_cast<std::size_t>(length), 0) != 0 &&
            !ignorable_xattr_errno(errno))
            return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> copy_opened_file(int in, const struct stat& st, int out,
                                            const std::string& out_path) {
    if (!copy_content(in, out)) return path_error(out_path, errno);
    // Attributes go on before the mode: setting a user attribute needs write permission
    // on the inode, which a mode such as 000 would take away.
    if (!copy_xattrs(in, out)) return path_error(out_path, errno);
    // The permission bits only: a copy of ours with another's set-user-ID or set-group-ID
    // bit would run as us for whoever may execute it.
    if (::fchmod(out, st.st_mode & 0777) != 0) return path_error(out_path, errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) return path_error(out_path, errno);
    return std::nullopt;
}

std::optional<std::string> copy_file_with_metadata(const std::string& source,
                                                   const std::string& destination,
                                                   bool follow_links) {
    FileDescriptor in(open_retrying(
        source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW)));
    if (in.get() < 0) return path_error(source, errno);
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return path_error(source, errno);
    if (!S_ISREG(st.st_mode)) return path_error(source, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    struct stat there;
    if (::lstat(destination.c_str(), &there) == 0 && there.st_dev == st.st_dev &&
        there.st_ino == st.st_ino)
        return path_error(destination, EINVAL);

    const std::string parent = dir_name(destination);
    FileDescriptor dir(
        open_retrying(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return path_error(parent, errno);
    return copy_into_place(in.get(), st, dir.get(), base_name(destination), destination);
}

std::optional<std::string> copy_into_place(int in, const struct stat& st, int dir_fd,
                                           const std::string& name, const std::string& display_path,
                                           std::optional<mode_t> final_mode,
                                           const std::function<void()>& before_rename) {
    // A name of our own that nobody else can have opened: created here, exclusively,
    // readable by its owner alone until the copy gives it its final mode, and renamed
    // over `name` only once complete.
    const std::string temp = ".korvane_" + random_hex32() + ".tmp";
    FileDescriptor out(
        ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return path_error(display_path, errno);
    const auto fail = [&](std::optional<std::string> error) {
        out.reset();
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return error;
    };
    if (::lseek(in, 0, SEEK_SET) < 0) return fail(path_error(display_path, errno));
    if (auto error = copy_opened_file(in, st, out.get(), display_path)) return fail(error);
    if (final_mode && ::fchmod(out.get(), *final_mode) != 0)
        return fail(path_error(display_path, errno));
    if (::fsync(out.get()) != 0) return fail(path_error(display_path, errno));
    if (!out.close()) return fail(path_error(display_path, errno));
    if (before_rename) before_rename();
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0)
        return fail(path_error(display_path, errno));
    return std::nullopt;
}

std::optional<std::string> create_backup(const std::string& filepath,
                                         std::string_view suffix_type) {
    FileDescriptor in(open_retrying(filepath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) return std::nullopt;
    struct stat st;
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const std::string parent = dir_name(filepath);
    FileDescriptor dir(
        open_retrying(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::nullopt;
    return backup_opened_file(in.get(), st, dir.get(), base_name(filepath), filepath, suffix_type);
}

std::optional<std::string> backup_opened_file(int in, const struct stat& st, int dir_fd,
                                              const std::string& name,
                                              const std::string& display_path,
                                              std::string_view suffix_type) {
    std::string suffix = ".";
    suffix += suffix_type;
    suffix += '_';
    suffix += std::to_string(static_cast<long long>(std::time(nullptr)));
    if (suffix.find('/') != std::string::npos) return std::nullopt;
    // Whatever sits at the backup name is replaced, never written into: someone else may
    // have planted it there to read what we copy.
    if (copy_into_place(in, st, dir_fd, name + suffix, display_path + suffix)) return std::nullopt;
    console::say("[*] Sauvegarde créée : " + display_path + suffix);
    return display_path + suffix;
}

}  // namespace korvane::fs
