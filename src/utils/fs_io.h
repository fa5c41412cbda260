#pragma once
// Reading and writing through descriptors: loops that retry interrupted and short calls,
// files streamed in pieces, whole files read. Every descriptor opened here is
// close-on-exec, so the programs that we start inherit none of them.
//
// Thread safety: every function is safe to call from any thread; none keeps state.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/descriptor.h"

namespace korvane::fs {

constexpr std::size_t DEFAULT_CHUNK_SIZE = 65536;

// Reads a regular file in pieces of `chunk_size` bytes and hands each to `on_chunk`,
// which returns false to stop early. The file is opened with O_NOFOLLOW, so a symbolic
// link swapped in at `filepath` is refused rather than followed, and anything but a
// regular file is refused without blocking. Returns the system's description of the
// failure, or nothing when the file was read to its end or the consumer stopped.
std::optional<std::string> stream_file_chunks(
    const std::string& filepath, const std::function<bool(std::string_view chunk)>& on_chunk,
    std::size_t chunk_size = DEFAULT_CHUNK_SIZE);

// Opens a regular file for reading into `fd` the way stream_file_chunks does (no final
// link followed, nothing but a regular file, never blocking); the failure's text, or
// nothing.
std::optional<std::string> open_regular_file(const std::string& filepath, FileDescriptor& fd);

// The same on a file already open on `fd` (read with positioned reads from its start;
// the descriptor's offset is not moved). `filepath` only names it in failures. At most
// `max_bytes` are read: a file that grows meanwhile is read as far as it reached then.
std::optional<std::string> stream_opened_file(
    int fd, const std::string& filepath,
    const std::function<bool(std::string_view chunk)>& on_chunk,
    std::size_t chunk_size = DEFAULT_CHUNK_SIZE, std::uint64_t max_bytes = UINT64_MAX);

// Reads a whole file (links followed). Nothing when it cannot be opened or read; `error`
// then receives the system's description when given.
std::optional<std::string> read_whole_file(const std::string& filepath,
                                           std::string* error = nullptr);

// Writes all `size` bytes to `fd`, retrying interrupted and short writes; false with
// errno set on a failure.
bool write_all(int fd, const char* data, std::size_t size);

// Fills `buffer` with up to `size` bytes read at `offset` (the descriptor's own offset is
// not moved), short only at the end of the file: the count, or -1 with errno set.
ssize_t pread_full(int fd, char* buffer, std::size_t size, off_t offset);

// The same from the descriptor's own offset, which moves past what was read.
ssize_t read_full(int fd, char* buffer, std::size_t size);

// Reads what is left of the file open on `fd` to its end (retrying interrupted reads).
// False, with errno set, when a read fails.
bool read_to_end(int fd, std::string& content);

}  // namespace korvane::fs
