#include "utils/console.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "utils/escape.h"
#include "utils/fs.h"

namespace korvane::console {

namespace {

std::mutex write_mutex;

// The open groups of this thread, and the standard output lines they hold.
thread_local int group_depth = 0;
thread_local std::string held_lines;

std::string framed(std::string_view line) {
    const std::size_t text_start = std::min(line.find_first_not_of('\n'), line.size());
    std::string bytes(line.substr(0, text_start));
    bytes += escape::for_terminal(line.substr(text_start));
    bytes += '\n';
    return bytes;
}

void write_bytes(std::FILE* stream, int fd, std::string_view bytes) {
    const std::lock_guard lock(write_mutex);
    // Whatever went through stdio before keeps its place ahead of this line.
    std::fflush(stream);
    // Interrupted and short writes are retried (Ctrl+C is caught without SA_RESTART); a
    // line that cannot be written is dropped.
    fs::write_all(fd, bytes.data(), bytes.size());
}

}  // namespace

void say(std::string_view line) {
    if (group_depth > 0)
        held_lines += framed(line);
    else
        write_bytes(stdout, STDOUT_FILENO, framed(line));
}

void say_error(std::string_view line) { write_bytes(stderr, STDERR_FILENO, framed(line)); }

LineGroup::LineGroup() { ++group_depth; }

LineGroup::~LineGroup() {
    if (--group_depth > 0 || held_lines.empty()) return;
    write_bytes(stdout, STDOUT_FILENO, held_lines);
    held_lines.clear();
}

}  // namespace korvane::console
