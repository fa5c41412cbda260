#pragma once
// Lines for the person at the terminal. Each line goes out whole, in one write of its own,
// as soon as it is said: the monitor's log is read as it comes, often through a pipe, and
// the workers, the watcher and the quarantine say lines from several threads at once.
// Plain descriptors on purpose: the C++ streams would build the full set of locale facets
// in every process, the window's included.
//
// Names and remote text reach these lines, so each line is escaped for the terminal
// (escape::for_terminal): no control character or invalid byte is ever written raw. The
// one exception is a run of line breaks at the very start, the program's own way of
// putting blank lines before a line; nothing from outside ever begins a line.
//
// Thread safety: safe from any thread; concurrent lines never mix, and the lines of a
// LineGroup never mix with another thread's.

#include <string_view>

namespace korvane::console {

// One line on standard output.
void say(std::string_view line);
// One line on standard error. Never held by a LineGroup.
void say_error(std::string_view line);

// While one lives, the lines this thread says on standard output are held, then written
// together when the outermost group of the thread ends. The monitor analyses several files
// at once: each file's lines, from its name to its verdict, must read as one block, not
// interleaved with another file's.
class LineGroup {
public:
    LineGroup();
    ~LineGroup();
    LineGroup(const LineGroup&) = delete;
    LineGroup& operator=(const LineGroup&) = delete;
};

}  // namespace korvane::console
