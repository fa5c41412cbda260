/*
 * Writes files through a temporary name and a rename, creates the directories such writes need,
 * and reads back small state files of the program's own. write_private_state_file fixes the
 * options (mode 0600, parent created, temporary prefix in the target's own directory) and hands
 * off to atomic_write_file. That function calls make_directories, names the temporary file with
 * random_hex32, then writes, optionally syncs, sets the mode, closes and renames.
 * read_private_state_file checks type, owner and size on the open descriptor before streaming it
 * through stream_opened_file.
 */
#include "utils/fs_atomic.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <random>

#include "utils/descriptor.h"
#include "utils/fs_error.h"
#include "utils/fs_io.h"
#include "utils/fs_path.h"

namespace korvane::fs {

std::string random_hex32() {
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // getrandom may fill fewer bytes than asked, so the loop resumes at `filled`; EINTR simply
        // retries.
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // A kernel without getrandom(2): its random device serves the same source.
            std::random_device device;
            // Fills every remaining byte, which also ends the outer loop.
            for (; filled < sizeof bytes; ++filled)
                bytes[filled] = static_cast<unsigned char>(device());
        }
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out(32, '0');
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        // Each byte gives two digits, high nibble first: 0xA7 becomes "a7" at positions 2*i and
        // 2*i+1.
        out[2 * i] = HEX[bytes[i] >> 4];
        out[2 * i + 1] = HEX[bytes[i] & 0xF];
    }
    return out;
}

std::optional<std::string> atomic_write_file(const std::string& target, std::string_view content,
                                             const AtomicWriteOptions& options) {
    if (options.create_parent) {
        const std::string parent = dir_name(target);
        if (!parent.empty()) {
            if (auto error = make_directories(parent)) return error;
        }
    }
    const std::string temp = options.temp_prefix + random_hex32();
    // O_EXCL makes a name clash fail instead of opening an existing file; the creation mode is
    // still cut by the umask, which the fchmod below undoes when a mode is set.
    FileDescriptor fd(open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC,
                                    options.mode.value_or(0666)));
    if (fd.get() < 0) return path_error(temp, errno);
    const auto fail = [&](int errnum) {
        // The descriptor is released before the unlink, so nothing stays open on the removed file.
        fd.reset();
        ::unlink(temp.c_str());
        return path_error(temp, errnum);
    };
    if (!write_all(fd.get(), content.data(), content.size())) return fail(errno);
    if (options.sync && ::fsync(fd.get()) != 0) return fail(errno);
    if (options.mode && ::fchmod(fd.get(), *options.mode) != 0) return fail(errno);
    if (!fd.close()) return fail(errno);
    // With the prefix built by write_private_state_file the temporary file sits in the target's
    // directory, so the rename stays on one file system.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        // A rename failure names the target, not the temporary file.
        return path_error(target, e);
    }
    return std::nullopt;
}

std::optional<std::string> write_private_state_file(const std::string& target,
                                                    std::string_view content,
                                                    std::string_view temp_name) {
    // An absolute path keeps dir_name non-empty, so the temporary file and any missing parent are
    // placed beside the target.
    const std::string absolute = normalize_path(target);
    AtomicWriteOptions options;
    options.temp_prefix = join_path(dir_name(absolute), temp_name);
    options.mode = 0600;
    options.create_parent = true;
    return atomic_write_file(absolute, content, options);
}

std::optional<std::string> make_directories(const std::string& path, mode_t mode) {
    if (path.empty()) return path_error(path, ENOENT);
    // The common case at every start: everything is already there.
    struct stat existing;
    // A path that exists but is not a directory falls through to the loop, which reports it.
    if (::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return std::nullopt;
    std::size_t pos = 0;
    for (;;) {
        // Searching from pos + 1 skips a leading slash, so "/a/b" yields the prefixes "/a" then
        // "/a/b"; once pos is npos, last is true and the loop returns before pos + 1 is used
        // again.
        pos = path.find('/', pos + 1);
        const std::string prefix = path.substr(0, pos);
        const bool last =
            pos == std::string::npos || path.find_first_not_of('/', pos) == std::string::npos;
        // A prefix ending in '/' comes from a doubled slash and is skipped; an existing middle
        // component is passed over, and a non-directory there makes a later mkdir fail.
        if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), mode) != 0) {
            const int e = errno;
            if (e != EEXIST) return path_error(prefix, e);
            // Only the final component needs this check, since no later mkdir would catch a plain
            // file there.
            if (last) {
                struct stat st;
                if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                    return path_error(prefix, EEXIST);
            }
        }
        if (last) return std::nullopt;
    }
}

std::optional<std::string> read_private_state_file(const std::string& path, std::size_t max_bytes) {
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps a FIFO from
    // blocking the open before fstat refuses it.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return std::nullopt;
    std::string content;
    std::optional<std::string> failure = stream_opened_file(
        fd.get(), path,
        [&](std::string_view piece) {
            content.append(piece);
            return content.size() <= max_bytes;
        },
        DEFAULT_CHUNK_SIZE, max_bytes + 1);
    // Every failure, read errors included, gives nothing rather than a message.
    if (failure || content.size() > max_bytes) return std::nullopt;
    return content;
}

}  // namespace korvane::fs
