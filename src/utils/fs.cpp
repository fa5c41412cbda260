// File helpers on raw POSIX calls.
//
// Paths stay byte strings from end to end. Every descriptor is opened close-on-exec, so
// the programs that we start inherit none of them. Failures come back as
// "{path}: {system text}" so that a caller can print them as they stand.

#include "utils/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "utils/console.h"
#include "utils/descriptor.h"

namespace korvane::fs {

// Loops because write may take only part of the buffer; EINTR retries, and any other error returns
// false with errno left from write. A size of 0 returns true without calling write.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// strerror_r comes in two flavours; either way we want the text.
[[maybe_unused]] const char* pick_error_text(int result, const char* buffer) {
    // Overload resolution picks this one when strerror_r returns int (0 on success, text in the
    // buffer) and the next one when it returns char*, which may point outside the buffer; the
    // overload that goes unused is why both are marked maybe_unused.
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* pick_error_text(const char* result, const char*) { return result; }

// Reads until `size` bytes or the end of the file. Gives the count, or -1 with errno.
ssize_t read_full(int fd, char* data, std::size_t size) {
    // The count falls short of size only at end of file, which lets callers read a short result as
    // the end.
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool copy_by_read_write(int in, int out) {
    // Returns true once a read finds end of file; a read or write error returns false with errno
    // from that call.
    std::vector<char> buffer(DEFAULT_CHUNK_SIZE * 2);
    for (;;) {
        const ssize_t n = read_full(in, buffer.data(), buffer.size());
        if (n < 0) return false;
        if (n == 0) return true;
        if (!write_all(out, buffer.data(), static_cast<std::size_t>(n))) return false;
    }
}

// Errors after which the in-kernel way is given up for the next one, provided nothing has moved
// yet.
bool fallback_errno(int e) {
    return e == ENOSYS || e == EXDEV || e == EINVAL || e == EOPNOTSUPP || e == EPERM ||
           e == EBADF || e == ETXTBSY;
}

// Copies the content in the kernel where it can: copy_file_range (which may share
// extents), then sendfile, then plain reads and writes. Both descriptors are at offset
// 0. A first call that moves nothing may come from a file system whose files report no
// size (procfs and the like), so it falls through to the next way as well.
// Runs one in-kernel way of copying to its end. Gives done (all copied), next (this way
// does not serve here and nothing was moved yet) or failed.
enum class KernelCopy { done, next, failed };

// A zero result ends the copy as done once bytes have moved; before that it means either an empty
// file or one whose content this way cannot see, so the next way tries. After any byte has moved,
// every error is a failure, never a switch to another way.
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

// moved_any is shared by both ways: once either has moved bytes, the result is done or failed and
// the plain loop never runs. Offsets are null, so each call uses and advances the descriptors' own
// file offsets, which is why copy_into_place seeks the source to 0 first.
bool copy_content(int in, int out) {
    bool moved_any = false;
    for (auto step :
         {+[](int i, int o) { return ::copy_file_range(i, nullptr, o, nullptr, 1 << 30, 0); },
          +[](int i, int o) { return ::sendfile(o, i, nullptr, 1 << 30); }}) {
        // The unary plus above turns both captureless lambdas into plain function pointers, so the
        // braced list has one element type.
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
    // ENODATA covers a name that disappears between listing and reading it.
    return e == ENOTSUP || e == EPERM || e == ENODATA || e == EINVAL;
}

bool copy_xattrs(int in, int out) {
    ssize_t size;
    std::vector<char> names;
    for (;;) {
        // A first call with no buffer asks for the size of the name list; an ERANGE on the second
        // call means the list grew in between, so both calls repeat.
        size = ::flistxattr(in, nullptr, 0);
        // A source file system without attributes (ENOTSUP) counts as nothing to copy and returns
        // true.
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
        // The list holds names separated by NUL bytes, so each strlen plus one reaches the next
        // name.
        pos += std::strlen(name) + 1;
        ssize_t length;
        for (;;) {
            length = ::fgetxattr(in, name, nullptr, 0);
            if (length < 0) break;
            // One byte more than the reported length; an ERANGE means the value grew in between,
            // and the size is asked for again.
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

// An empty user means the entry of the real user ID. The buffer starts at 16 KiB and doubles on
// ERANGE up to 1 MiB, past which the ERANGE counts as a failure; an unknown user or a missing home
// directory also gives nullopt.
std::optional<std::string> home_of_user(const std::string& user) {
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

// Falls back to "/" when the directory cannot be named, for instance after it was removed, or when
// it would not fit in 2 MiB, the last size tried after doubling from 4096.
std::string current_directory() {
    std::vector<char> buffer(4096);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size())) return buffer.data();
        if (errno != ERANGE || buffer.size() > (1u << 20)) return "/";
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

// A null or empty text becomes "Unknown error N", so callers always get something to print.
std::string error_text(int errnum) {
    char buffer[256] = {};
    const char* text = pick_error_text(::strerror_r(errnum, buffer, sizeof buffer), buffer);
    if (!text || !*text) return "Unknown error " + std::to_string(errnum);
    return text;
}

// Builds messages such as "/tmp/x: No such file or directory" for ENOENT in the C locale.
std::string path_error(std::string_view path, int errnum) {
    return std::string(path) + ": " + error_text(errnum);
}

// Appends to what content already holds; on a read error it returns false with errno, keeping the
// bytes already appended.
bool read_to_end(int fd, std::string& content) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string home_dir() {
    // A set HOME is taken as it stands; the password entry is consulted only when it is unset.
    if (const char* home = std::getenv("HOME")) return home;
    return home_of_user({}).value_or("/");
}

// Purely lexical: symbolic links are not resolved and nothing is checked on disk.
std::string normalize_path(std::string_view filepath) {
    std::string path(filepath);
    if (!path.empty() && path[0] == '~') {
        const std::size_t slash = path.find('/');
        // For "~bob/x" the slash is at 4, so the user is the 3 bytes "bob"; for "~" or "~/x" it is
        // empty and home_dir answers. An unknown user leaves the path as it is, and it is then
        // treated as relative.
        const std::string user = path.substr(1, slash == std::string::npos ? slash : slash - 1);
        std::optional<std::string> home = user.empty() ? home_dir() : home_of_user(user);
        if (home) {
            while (home->size() > 1 && home->back() == '/') home->pop_back();
            std::string expanded = std::move(*home);
            if (slash != std::string::npos) expanded.append(path, slash);
            if (expanded.empty()) expanded.push_back('/');
            path.swap(expanded);
        }
    }
    if (path.empty() || path[0] != '/') path = current_directory() + "/" + path;

    std::vector<std::string_view> parts;
    std::string_view rest(path);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // Empty and "." parts drop out, and ".." removes the previous part but never climbs above
        // the root: "/a/./b/../c//" gives "/a/c", and "/.." gives "/".
        if (part.empty() || part == ".") continue;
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

// Gives everything after the last slash, so "a/b/" gives an empty name and a path without a slash
// is returned whole.
std::string base_name(std::string_view filepath) {
    const std::size_t slash = filepath.rfind('/');
    return std::string(slash == std::string_view::npos ? filepath : filepath.substr(slash + 1));
}

// "/a//b" gives "/a", "/x" gives "/", and a name without a slash gives empty text, which callers
// here turn into ".".
std::string dir_name(std::string_view filepath) {
    const std::size_t slash = filepath.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::string_view head = filepath.substr(0, slash + 1);
    const std::size_t last = head.find_last_not_of('/');
    if (last == std::string_view::npos) return std::string(head);  // only slashes
    return std::string(head.substr(0, last + 1));
}

// Trailing slashes of dir and leading slashes of name collapse to one: ("a//", "/b") gives "a/b"
// and ("/", "x") gives "/x". An empty dir returns name unchanged, leading slashes included.
std::string join_path(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    std::string out(dir);
    if (out.back() != '/') out += '/';
    out += name;
    return out;
}

// Returns an error text or nullopt. O_NOFOLLOW makes a symbolic link as the last component fail to
// open. On failure after opening, the descriptor stays in fd and closes with it.
std::optional<std::string> open_regular_file(const std::string& filepath, FileDescriptor& fd) {
    // O_NONBLOCK keeps a FIFO or a device from holding us up before fstat can refuse it.
    fd.reset(open_retrying(filepath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return path_error(filepath, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return path_error(filepath, errno);
    // A directory reports EISDIR; any other non-regular file reports EINVAL.
    if (!S_ISREG(st.st_mode)) return path_error(filepath, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return std::nullopt;
}

std::optional<std::string> stream_file_chunks(
    const std::string& filepath, const std::function<bool(std::string_view chunk)>& on_chunk,
    std::size_t chunk_size) {
    FileDescriptor fd;
    if (auto error = open_regular_file(filepath, fd)) return error;
    return stream_opened_file(fd.get(), filepath, on_chunk, chunk_size);
}

// Retries short reads and EINTR at advancing offsets; a short count means end of file.
ssize_t pread_full(int fd, char* buffer, std::size_t size, off_t offset) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t n =
            ::pread(fd, buffer + filled, size - filled, offset + static_cast<off_t>(filled));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(filled);
}

// A chunk_size of 0 selects the default. Reading stops without error when the callback returns
// false, when a chunk comes back short, or once max_bytes is reached. With a chunk size of 4 and
// max_bytes 6, a long file yields 4 bytes and then 2, and the short chunk ends the loop.
std::optional<std::string> stream_opened_file(
    int fd, const std::string& filepath,
    const std::function<bool(std::string_view chunk)>& on_chunk, std::size_t chunk_size,
    std::uint64_t max_bytes) {
    if (chunk_size == 0) chunk_size = DEFAULT_CHUNK_SIZE;
    std::vector<char> buffer(chunk_size);
    off_t offset = 0;
    for (;;) {
        // Positioned reads: the descriptor's own offset stays at the start for the next
        // reader of the same file.
        const std::uint64_t left = max_bytes - static_cast<std::uint64_t>(offset);
        const std::size_t want =
            left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
        const ssize_t got = pread_full(fd, buffer.data(), want, offset);
        if (got < 0) return path_error(filepath, errno);
        const auto filled = static_cast<std::size_t>(got);
        // An end of file on a chunk boundary ends the loop here, so the callback never receives an
        // empty chunk.
        if (filled == 0) return std::nullopt;
        offset += static_cast<off_t>(filled);
        if (!on_chunk(std::string_view(buffer.data(), filled))) return std::nullopt;
        if (filled < buffer.size()) return std::nullopt;
        if (static_cast<std::uint64_t>(offset) >= max_bytes) return std::nullopt;
    }
}

// The content comes first because the later steps set metadata that writing would otherwise
// change; the times come last so that no earlier write moves the modification time.
std::optional<std::string> copy_opened_file(int in, const struct stat& st, int out,
                                            const std::string& out_path) {
    if (!copy_content(in, out)) return path_error(out_path, errno);
    // Attributes go on before the mode: setting a user attribute needs write permission
    // on the inode, which a mode such as 000 would take away.
    if (!copy_xattrs(in, out)) return path_error(out_path, errno);
    // The permission bits only: a copy of ours with another's set-user-ID or set-group-ID
    // bit would run as us for whoever may execute it.
    if (::fchmod(out, st.st_mode & 0777) != 0) return path_error(out_path, errno);
    // Access and modification times only; the change time cannot be set.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) return path_error(out_path, errno);
    return std::nullopt;
}

// follow_links decides whether a symbolic link as the source is copied through or refused.
std::optional<std::string> copy_file_with_metadata(const std::string& source,
                                                   const std::string& destination,
                                                   bool follow_links) {
    FileDescriptor in(open_retrying(
        source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW)));
    if (in.get() < 0) return path_error(source, errno);
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return path_error(source, errno);
    if (!S_ISREG(st.st_mode)) return path_error(source, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    // lstat means a destination that is itself a link is compared as the link. A destination that
    // is the source itself, through the same path or a hard link, is refused with EINVAL.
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

// Errors name display_path so that messages show the caller's path rather than the temporary name.
std::optional<std::string> copy_into_place(int in, const struct stat& st, int dir_fd,
                                           const std::string& name, const std::string& display_path,
                                           std::optional<mode_t> final_mode,
                                           const std::function<void()>& before_rename) {
    // A name of our own that nobody else can have opened: created here, exclusively,
    // readable by its owner alone until the copy gives it its final mode, and renamed
    // over `name` only once complete.
    const std::string temp = ".korvane_" + random_hex32() + ".tmp";
    // O_EXCL with O_NOFOLLOW makes the open fail when anything, a link included, already sits at
    // the temporary name, instead of writing through it.
    FileDescriptor out(
        ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return path_error(display_path, errno);
    // Every later failure closes the temporary file and removes it before returning, so nothing is
    // left beside the destination.
    const auto fail = [&](std::optional<std::string> error) {
        out.reset();
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return error;
    };
    // copy_content reads through the descriptor's own offset, which earlier readers may have
    // moved.
    if (::lseek(in, 0, SEEK_SET) < 0) return fail(path_error(display_path, errno));
    if (auto error = copy_opened_file(in, st, out.get(), display_path)) return fail(error);
    // final_mode, when given, replaces the permission bits that copy_opened_file set from the
    // source.
    if (final_mode && ::fchmod(out.get(), *final_mode) != 0)
        return fail(path_error(display_path, errno));
    // The data is flushed before the rename, so the final name never points at a partly written
    // file after a crash.
    if (::fsync(out.get()) != 0) return fail(path_error(display_path, errno));
    if (!out.close()) return fail(path_error(display_path, errno));
    // Runs after the copy is complete and closed and before the rename; it returns nothing, so it
    // cannot stop the rename.
    if (before_rename) before_rename();
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0)
        return fail(path_error(display_path, errno));
    return std::nullopt;
}

// Every failure gives nullopt with no message. The source is opened without O_NOFOLLOW, so a
// symbolic link's target is what gets backed up.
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

// The suffix is ".{suffix_type}_{seconds since the epoch}", for instance ".bak_42" for type "bak"
// at second 42. A '/' in the type is refused so the backup stays in dir_fd. The path is returned
// only after the copy was renamed into place.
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

// Cuts at max_bytes and backs off to the start of a UTF-8 sequence: "été" (c3 a9 74 c3 a9) with
// max_bytes 4 has a continuation byte at 4, so the cut moves to 3 and gives "ét".
std::string fit_name(std::string_view name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return std::string(name);
    std::size_t cut = max_bytes;
    // Never split a UTF-8 sequence: back off over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

std::string random_hex32() {
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // EINTR and partial fills loop; any other error switches to std::random_device, whose
        // results are cut to their low byte.
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // A kernel without getrandom(2): its random device serves the same source.
            std::random_device device;
            for (; filled < sizeof bytes; ++filled)
                bytes[filled] = static_cast<unsigned char>(device());
        }
    }
    static constexpr char HEX[] = "0123456789abcdef";
    // 16 bytes make 32 lower-case hex characters, two per byte with the high nibble first.
    std::string out(32, '0');
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        out[2 * i] = HEX[bytes[i] >> 4];
        out[2 * i + 1] = HEX[bytes[i] & 0xF];
    }
    return out;
}

// The temporary file is temp_prefix plus 32 hex characters; since it is renamed onto target, the
// prefix must lead into target's file system. Errors before the rename name the temporary file, a
// rename failure names target.
std::optional<std::string> atomic_write_file(const std::string& target, std::string_view content,
                                             const AtomicWriteOptions& options) {
    if (options.create_parent) {
        const std::string parent = dir_name(target);
        if (!parent.empty()) {
            if (auto error = make_directories(parent)) return error;
        }
    }
    const std::string temp = options.temp_prefix + random_hex32();
    // Without a mode, the file gets 0666 less the umask; with one, the fchmod below sets it
    // exactly, whatever the umask.
    FileDescriptor fd(open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC,
                                    options.mode.value_or(0666)));
    if (fd.get() < 0) return path_error(temp, errno);
    const auto fail = [&](int errnum) {
        fd.reset();
        ::unlink(temp.c_str());
        return path_error(temp, errnum);
    };
    if (!write_all(fd.get(), content.data(), content.size())) return fail(errno);
    if (options.sync && ::fsync(fd.get()) != 0) return fail(errno);
    if (options.mode && ::fchmod(fd.get(), *options.mode) != 0) return fail(errno);
    if (!fd.close()) return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return path_error(target, e);
    }
    return std::nullopt;
}

// The path is made absolute and the temporary file goes in the same directory, so the rename stays
// within one directory; mode 0600, with missing parents created.
std::optional<std::string> write_private_state_file(const std::string& target,
                                                    std::string_view content,
                                                    std::string_view temp_name) {
    const std::string absolute = normalize_path(target);
    AtomicWriteOptions options;
    options.temp_prefix = join_path(dir_name(absolute), temp_name);
    options.mode = 0600;
    options.create_parent = true;
    return atomic_write_file(absolute, content, options);
}

// Failure gives nullopt and, when error is not null, a "{path}: {system text}" message.
std::optional<std::string> read_whole_file(const std::string& filepath, std::string* error) {
    const auto fail = [&](int errnum) -> std::optional<std::string> {
        if (error) *error = path_error(filepath, errnum);
        return std::nullopt;
    };
    FileDescriptor fd(open_retrying(filepath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return fail(errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    // Only directories are refused; FIFOs, devices and files that report no size are read to their
    // end.
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    std::string content;
    // The size is used only as a capacity hint, because some non-regular files report a size of 0.
    if (S_ISREG(st.st_mode) && st.st_size > 0)
        content.reserve(static_cast<std::size_t>(st.st_size));
    if (!read_to_end(fd.get(), content)) return fail(errno);
    return content;
}

// Only the last component must turn out to be a directory; an EEXIST on a middle component is
// accepted as it stands.
std::optional<std::string> make_directories(const std::string& path, mode_t mode) {
    if (path.empty()) return path_error(path, ENOENT);
    // The common case at every start: everything is already there.
    struct stat existing;
    // stat follows links, so a link to an existing directory also counts as done.
    if (::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return std::nullopt;
    std::size_t pos = 0;
    for (;;) {
        // The search starts at pos plus one so a leading slash is never a split point: "/a/b"
        // gives the prefixes "/a" and then "/a/b".
        pos = path.find('/', pos + 1);
        const std::string prefix = path.substr(0, pos);
        // A component counts as the last when only slashes follow it, so "/a/b/" stops at "/a/b".
        const bool last =
            pos == std::string::npos || path.find_first_not_of('/', pos) == std::string::npos;
        // Prefixes ending in '/' come from runs like "//" and are skipped, since they name the
        // directory already made.
        if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), mode) != 0) {
            const int e = errno;
            if (e != EEXIST) return path_error(prefix, e);
            if (last) {
                struct stat st;
                if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                    return path_error(prefix, EEXIST);
            }
        }
        if (last) return std::nullopt;
    }
}

}  // namespace korvane::fs
