#pragma once
// Lines for the person at the terminal. Each is written at once: the monitor's log is
// read as it comes, often through a pipe. Plain stdio on purpose: the C++ streams would
// build the full set of locale facets in every process, the window's included.

#include <string_view>

namespace korvane::console {

// One line on standard output, flushed.
void say(std::string_view line);
// One line on standard error.
void say_error(std::string_view line);

}  // namespace korvane::console
