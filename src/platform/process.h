#pragma once
// Starting other programs without a shell: the words are passed as they stand, so a
// title, a message or a path can hold spaces, quotes or line breaks without meaning
// anything to anybody.
//
// Thread safety: both functions may run on several threads at once.

#include <optional>
#include <string>
#include <vector>

namespace korvane::process {

// Starts argv[0] (looked up on PATH) and waits for it. Gives its exit status, or nothing
// when it could not be started or did not exit normally. With `quiet`, what the child
// prints goes to /dev/null instead of our console.
std::optional<int> run_and_wait(const std::vector<std::string>& argv, bool quiet = false);

// Starts argv[0] (looked up on PATH) and does not wait for it. The child is reaped by an
// intermediate process, so no zombie stays behind. Gives false when it could not start.
bool spawn_detached(const std::vector<std::string>& argv);

}  // namespace korvane::process
