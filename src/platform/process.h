#pragma once
// Starting other programs without a shell: the words are passed as they stand, so a
// title, a message or a path can hold spaces, quotes or line breaks without meaning
// anything to anybody.
//
// Thread safety: both functions may run on several threads at once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::process {

// Where a program named without a "/" is started from: the first executable regular file
// of that name in the directories of `path_list` (PATH's value; when PATH is unset, the
// system's default list), taking absolute directories only. An empty entry or a relative
// one would mean the working directory, which may be a shared folder such as /tmp where
// anyone can put a program of that name, so it is passed over. A name holding a "/" is
// taken as it stands. Nothing when no such program is found.
std::optional<std::string> find_program(std::string_view name, const char* path_list);

// Starts argv[0] (looked up as find_program says, in PATH) and waits for it. Gives its
// exit status, or nothing when it could not be started or did not exit normally. With
// `quiet`, what the child prints goes to /dev/null instead of our console.
std::optional<int> run_and_wait(const std::vector<std::string>& argv, bool quiet = false);

// Starts argv[0] (looked up as find_program says, in PATH) and does not wait for it. The
// child is reaped by an intermediate process, so no zombie stays behind. Gives false when
// it could not start.
bool spawn_detached(const std::vector<std::string>& argv);

}  // namespace korvane::process
