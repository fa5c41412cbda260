#pragma once
// Failure texts: every helper of the program that fails on a file says so as
// "{path}: {system text}", so that a caller can print it as it stands.
//
// Thread safety: safe from any thread (strerror_r, no shared buffer).

#include <string>
#include <string_view>

namespace korvane::fs {

// The message of an errno value, in French: the C library's message when the process's
// locale translates it (the program adopts the user's locale at start), else a French
// text of our own for the failures people meet on files and the network; an errno that
// neither knows keeps the library's text. Safe on any thread.
std::string error_text(int errnum);
// "{path}: {message}", the form every failure text of the program takes.
std::string path_error(std::string_view path, int errnum);

}  // namespace korvane::fs
