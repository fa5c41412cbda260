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
//
// A block's heading (`say_heading`) is the exception: the user watching learns at once
// which file is being analysed, even when its verdict is 25 seconds away behind the
// VirusTotal quota or a slow answer.
class LineGroup {
public:
    LineGroup();
    ~LineGroup();
    LineGroup(const LineGroup&) = delete;
    LineGroup& operator=(const LineGroup&) = delete;
};

// The line that opens a block, such as "[*] Analyse de {nom}...". Inside a LineGroup it
// goes out at once, together with what the group held before it (the blank lines that
// lead it); the lines said after it are held as usual. Should another thread's lines come
// out before the rest of the block, the rest goes out after the heading again, led by the
// same blank lines, so that a verdict never reads as the previous file's. Outside a group
// it is an ordinary line.
void say_heading(std::string_view line);

// Writes out at once what every thread's groups hold, each thread's lines as a block,
// after its heading again when other lines came out in between. The process calls it at
// its end, when workers given up inside an analysis will never end their groups. The
// groups go on holding what is said afterwards.
void flush_held_lines();

}  // namespace korvane::console
