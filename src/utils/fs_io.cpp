/*
 * Reads and writes on descriptors, retrying on interruption and short transfers, and opens files
 * for reading with path-prefixed failure texts. fill_buffer is the single loop behind pread_full
 * and read_full. stream_opened_file feeds a callback chunk by chunk through pread_full without
 * moving the descriptor's offset, and stream_file_chunks first opens the file through
 * open_regular_file. read_whole_file reads through read_to_end and reports failure through an
 * optional out parameter.
 */
#include "utils/fs_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "utils/fs_error.h"

namespace korvane::fs {

namespace {

// The one loop behind pread_full and read_full: `read_some(at, want, filled)` reads once
// into `at`, and is called again after an interruption or a short read until the buffer
// is full or the file ends.
template <typename ReadSome>
ssize_t fill_buffer(char* buffer, std::size_t size, ReadSome read_some) {
    std::size_t filled = 0;
    while (filled < size) {
        // `filled` is passed so that a positioned reader can compute its next offset.
        const ssize_t n = read_some(buffer + filled, size - filled, filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file stops the loop early, so a result below `size` means the file ended there.
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(filled);
}

}  // namespace

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // write may take only part of the data; the pointer and count advance by what it took and
        // the rest is sent again.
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

ssize_t pread_full(int fd, char* buffer, std::size_t size, off_t offset) {
    return fill_buffer(buffer, size, [&](char* at, std::size_t want, std::size_t filled) {
        // Each pass reads at offset + filled, so a short read resumes right after the bytes
        // already in place.
        return ::pread(fd, at, want, offset + static_cast<off_t>(filled));
    });
}

ssize_t read_full(int fd, char* buffer, std::size_t size) {
    return fill_buffer(buffer, size, [&](char* at, std::size_t want, std::size_t) {
        // Plain read advances the descriptor's own offset, unlike pread_full.
        return ::read(fd, at, want);
    });
}

bool read_to_end(int fd, std::string& content) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        // Appends to whatever the caller's string already holds.
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> open_regular_file(const std::string& filepath, FileDescriptor& fd) {
    // O_NONBLOCK keeps a FIFO or a device from holding us up before fstat can refuse it.
    fd.reset(open_retrying(filepath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return path_error(filepath, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return path_error(filepath, errno);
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

std::optional<std::string> stream_opened_file(
    int fd, const std::string& filepath,
    const std::function<bool(std::string_view chunk)>& on_chunk, std::size_t chunk_size,
    std::uint64_t max_bytes) {
    // A chunk size of 0 selects the default.
    if (chunk_size == 0) chunk_size = DEFAULT_CHUNK_SIZE;
    std::vector<char> buffer(chunk_size);
    off_t offset = 0;
    for (;;) {
        // Positioned reads: the descriptor's own offset stays at the start for the next
        // reader of the same file.
        const std::uint64_t left = max_bytes - static_cast<std::uint64_t>(offset);
        // The read asks for the smaller of the buffer and what remains below max_bytes: with
        // 4096-byte chunks and max_bytes 5000, it asks for 4096, then 904.
        const std::size_t want =
            left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
        const ssize_t got = pread_full(fd, buffer.data(), want, offset);
        if (got < 0) return path_error(filepath, errno);
        const auto filled = static_cast<std::size_t>(got);
        // Nothing read means end of file, or a max_bytes of 0, in which case on_chunk is never
        // called.
        if (filled == 0) return std::nullopt;
        offset += static_cast<off_t>(filled);
        // A callback returning false stops the stream without an error.
        if (!on_chunk(std::string_view(buffer.data(), filled))) return std::nullopt;
        // pread_full only comes back short at end of file, so a short chunk ends the stream; a
        // read trimmed by max_bytes ends it too.
        if (filled < buffer.size()) return std::nullopt;
        if (static_cast<std::uint64_t>(offset) >= max_bytes) return std::nullopt;
    }
}

std::optional<std::string> read_whole_file(const std::string& filepath, std::string* error) {
    const auto fail = [&](int errnum) -> std::optional<std::string> {
        if (error) *error = path_error(filepath, errnum);
        // A failure gives nothing and, when `error` is non-null, stores its text there; an empty
        // file gives an empty string, not nothing.
        return std::nullopt;
    };
    // Unlike open_regular_file, links are followed and FIFOs or devices are read; only a directory
    // is refused.
    FileDescriptor fd(open_retrying(filepath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return fail(errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    std::string content;
    // The size only sizes the reservation; reading goes on to end of file whatever it says.
    if (S_ISREG(st.st_mode) && st.st_size > 0)
        content.reserve(static_cast<std::size_t>(st.st_size));
    if (!read_to_end(fd.get(), content)) return fail(errno);
    return content;
}

}  // namespace korvane::fs
