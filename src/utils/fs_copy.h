#pragma once
// Copies of regular files: content, permission bits, times and extended attributes, into
// a new file of ours renamed into place, and the backups made that way.
//
// Every copy made here is a new file of ours that takes the source's permission bits
// (0777) only, never a set-user-ID, set-group-ID or sticky bit.
//
// Thread safety: every function is safe to call from any thread; none keeps state.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::fs {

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

}  // namespace korvane::fs
