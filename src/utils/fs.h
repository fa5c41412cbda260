#pragma once
// Small file helpers shared by the settings, the detection engine and the quarantine.
// Paths are byte strings (Linux file names are bytes); nothing here assumes UTF-8.
//
// Thread safety: every function is safe to call from any thread; none keeps state.

#include <sys/stat.h>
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

// The user's home directory: $HOME when set, else the user database's entry.
std::string home_dir();

// Expands a leading "~" or "~user", makes the path absolute against the working
// directory and normalises it as text ("//", "." and ".." folded, no trailing "/").
// Links are not resolved; the path need not exist.
std::string normalize_path(std::string_view filepath);

// The last path component (what follows the last "/"), unchanged.
std::string base_name(std::string_view filepath);
// Everything before the last "/" ("" when there is none, "/" for a file in the root).
std::string dir_name(std::string_view filepath);
// Joins with exactly one "/" between the parts.
std::string join_path(std::string_view dir, std::string_view name);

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

// Every copy made here is a new file of ours that takes the source's permission bits
// (0777) only, never a set-user-ID, set-group-ID or sticky bit.

// Copies `filepath` (links followed) to "{filepath}.{suffix}_{unix seconds}" with its
// content, permission bits, times and extended attributes; prints
// "[*] Sauvegarde créée : {path}" and gives the backup's path, or nothing (silently)
// when the source is missing, not a regular file, or the copy fails. Whatever is at the
// backup name is replaced by the new file, never written into.
std::optional<std::string> create_backup(const std::string& filepath,
                                         std::string_view suffix_type = "bak");
// The same for a file open on `in`, named `name` in the directory open on `dir_fd`;
// `display_path` is what the line and the result say.
std::optional<std::string> backup_opened_file(int in, const struct stat& st, int dir_fd,
                                              const std::string& name,
                                              const std::string& display_path,
                                              std::string_view suffix_type);

// Copies a regular file's content, permission bits, access and modification times and
// extended attributes to `destination`, replacing what is there (a link there is replaced,
// not followed). The source is opened with O_NOFOLLOW unless `follow_links`.
std::optional<std::string> copy_file_with_metadata(const std::string& source,
                                                   const std::string& destination,
                                                   bool follow_links = false);

// Copies the file open on `in` (described by `st`) into a new file of our own in the
// directory open on `dir_fd` (created exclusively, never readable by others before it
// has its final mode, synced), then renames it over `name`. The copy takes the source's
// permission bits, or `final_mode` when given. Nothing is left behind on failure.
// `before_rename`, when given, runs once the copy is complete and durable.
std::optional<std::string> copy_into_place(int in, const struct stat& st, int dir_fd,
                                           const std::string& name, const std::string& display_path,
                                           std::optional<mode_t> final_mode = {},
                                           const std::function<void()>& before_rename = {});

// Copies the regular file open on `in` (described by `st`, read from its start) into the
// file open on `out`: content, extended attributes, permission bits and times. Gives the
// system's description of a failure (naming `out_path`), or nothing.
std::optional<std::string> copy_opened_file(int in, const struct stat& st, int out,
                                            const std::string& out_path);

// `name` cut to at most `max_bytes` bytes at a UTF-8 character boundary; a name that
// fits comes back unchanged.
std::string fit_name(std::string_view name, std::size_t max_bytes);

// A fresh random 128-bit identifier as 32 lower-case hex digits, from the kernel's
// cryptographic random source.
std::string random_hex32();

struct AtomicWriteOptions {
    // The temporary file is "{temp_prefix}{32 hex digits}" (a full path prefix).
    std::string temp_prefix;
    // When set, the temporary file is created with this mode and chmod'ed to it
    // (whatever the umask); otherwise it gets the process's default mode for new files.
    std::optional<mode_t> mode;
    // fsync the file before the rename, for files whose loss would lose user data.
    bool sync = false;
    // Create the target's directory (with parents) when it is missing.
    bool create_parent = false;
};

// Writes `content` to a temporary file and renames it over `target` in one atomic
// replace. On failure the temporary file is removed, the target keeps its former content
// and the system's description of the failure is returned.
std::optional<std::string> atomic_write_file(const std::string& target, std::string_view content,
                                             const AtomicWriteOptions& options);

// Replaces a small state file of the program's own (mode 0600 whatever the umask) through
// "{its directory}/{temp_name}{32 hex digits}", creating the directory when missing. A
// relative `target` counts from the working directory.
std::optional<std::string> write_private_state_file(const std::string& target,
                                                    std::string_view content,
                                                    std::string_view temp_name);

// Reads a whole file (links followed). Nothing when it cannot be opened or read; `error`
// then receives the system's description when given.
std::optional<std::string> read_whole_file(const std::string& filepath,
                                           std::string* error = nullptr);

// Creates a directory and its missing parents with `mode` (an existing directory is
// fine). Returns the system's description of the failure, or nothing.
std::optional<std::string> make_directories(const std::string& path, mode_t mode = 0777);

// The message of an errno value, safe on any thread.
std::string error_text(int errnum);
// "{path}: {message}", the form every failure text of the program takes.
std::string path_error(std::string_view path, int errnum);

// Writes all `size` bytes to `fd`, retrying interrupted and short writes; false with
// errno set on a failure.
bool write_all(int fd, const char* data, std::size_t size);

// Fills `buffer` with up to `size` bytes read at `offset` (the descriptor's own offset is
// not moved), short only at the end of the file: the count, or -1 with errno set.
ssize_t pread_full(int fd, char* buffer, std::size_t size, off_t offset);

// Reads what is left of the file open on `fd` to its end (retrying interrupted reads).
// False, with errno set, when a read fails.
bool read_to_end(int fd, std::string& content);

}  // namespace korvane::fs
