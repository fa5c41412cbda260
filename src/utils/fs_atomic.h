#pragma once
// Files that matter, written whole: a temporary file beside the target, renamed over it
// in one atomic replace, so that a reader (or a process killed midway) finds either the
// former content or the new one, never a mix. Also what such writes need: fresh random
// names and the directories to hold them.
//
// Thread safety: every function is safe to call from any thread; none keeps state.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvane::fs {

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

// The content of such a state file: only a regular file of ours, no link, at most
// `max_bytes`, read through one descriptor. Nothing for anything else.
std::optional<std::string> read_private_state_file(const std::string& path, std::size_t max_bytes);

// Creates a directory and its missing parents with `mode` (an existing directory is
// fine). Returns the system's description of the failure, or nothing.
std::optional<std::string> make_directories(const std::string& path, mode_t mode = 0777);

}  // namespace korvane::fs
