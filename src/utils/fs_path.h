#pragma once
// Paths as text: the home directory, normalisation, the parts of a path and names cut to
// fit. Paths are byte strings (Linux file names are bytes); nothing here assumes UTF-8,
// and nothing here touches the file system beyond looking up a home or the working
// directory.
//
// Thread safety: every function is safe to call from any thread; none keeps state.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::fs {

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

// `name` cut to at most `max_bytes` bytes at a UTF-8 character boundary; a name that
// fits comes back unchanged.
std::string fit_name(std::string_view name, std::size_t max_bytes);

}  // namespace korvane::fs
