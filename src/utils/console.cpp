#include "utils/console.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "utils/escape.h"
#include "utils/fs.h"
#include "utils/no_destructor.h"

namespace korvane::console {

namespace {

// What one thread's groups hold. Touched under `Shared::mutex` only: the process's end
// writes out every thread's.
struct Held {
    // Said since this thread's block last went out.
    std::string lines;
    // The current block's heading, with the blank lines that led it; empty when none.
    std::string heading;
    // `Shared::writes` just after this thread's block last went out.
    std::uint64_t written_at = 0;
};

struct Shared {
    // One write at a time, and every Held.
    std::mutex mutex;
    // Writes to standard output so far: another thread wrote when it moved.
    std::uint64_t writes = 0;
    // Every living thread that has opened a group.
    std::vector<Held*> threads;
};

// A worker given up at the process's end may still say a line while the static
// destructors of a test's process run.
Shared& shared() {
    static NoDestructor<Shared> state;
    return *state;
}

class ThreadHeld {
public:
    ThreadHeld() {
        const std::lock_guard lock(shared().mutex);
        shared().threads.push_back(&held);
    }
    ~ThreadHeld() {
        Shared& state = shared();
        const std::lock_guard lock(state.mutex);
        state.threads.erase(std::find(state.threads.begin(), state.threads.end(), &held));
    }
    ThreadHeld(const ThreadHeld&) = delete;
    ThreadHeld& operator=(const ThreadHeld&) = delete;

    Held held;
};

thread_local int group_depth = 0;

// Made on the thread's first group; call it before taking the mutex, which it takes.
Held& held_here() {
    thread_local ThreadHeld mine;
    return mine.held;
}

std::string framed(std::string_view line) {
    const std::size_t text_start = std::min(line.find_first_not_of('\n'), line.size());
    std::string bytes(line.substr(0, text_start));
    bytes += escape::for_terminal(line.substr(text_start));
    bytes += '\n';
    return bytes;
}

// With the mutex held.
void write_locked(std::FILE* stream, int fd, std::string_view bytes) {
    // Whatever went through stdio before keeps its place ahead of this line.
    std::fflush(stream);
    // Interrupted and short writes are retried (Ctrl+C is caught without SA_RESTART); a
    // line that cannot be written is dropped.
    fs::write_all(fd, bytes.data(), bytes.size());
    if (fd == STDOUT_FILENO) ++shared().writes;
}

void write_bytes(std::FILE* stream, int fd, std::string_view bytes) {
    const std::lock_guard lock(shared().mutex);
    write_locked(stream, fd, bytes);
}

// Writes what `held` holds as one block, after its heading again when other lines went
// out since its last write. With the mutex held.
void release_locked(Held& held) {
    if (held.lines.empty()) return;
    std::string bytes;
    if (!held.heading.empty() && shared().writes != held.written_at) bytes = held.heading;
    bytes += held.lines;
    write_locked(stdout, STDOUT_FILENO, bytes);
    held.lines.clear();
    held.written_at = shared().writes;
}

// Where the run of blank lines at the end of `lines` (whole framed lines) begins.
std::size_t trailing_blank_lines(const std::string& lines) {
    const std::size_t last_text = lines.find_last_not_of('\n');
    // Past the line's own line break.
    return last_text == std::string::npos ? 0 : last_text + 2;
}

}  // namespace

void say(std::string_view line) {
    if (group_depth == 0) {
        write_bytes(stdout, STDOUT_FILENO, framed(line));
        return;
    }
    std::string bytes = framed(line);
    Held& held = held_here();
    const std::lock_guard lock(shared().mutex);
    held.lines += bytes;
}

void say_heading(std::string_view line) {
    if (group_depth == 0) {
        say(line);
        return;
    }
    const std::string bytes = framed(line);
    Held& held = held_here();
    const std::lock_guard lock(shared().mutex);
    const std::size_t lead_start = trailing_blank_lines(held.lines);
    const std::string lead = held.lines.substr(lead_start);
    // What the group held before the lead belongs to the block before, if any.
    held.lines.resize(lead_start);
    release_locked(held);
    held.heading = lead + bytes;
    write_locked(stdout, STDOUT_FILENO, held.heading);
    held.written_at = shared().writes;
}

void say_error(std::string_view line) { write_bytes(stderr, STDERR_FILENO, framed(line)); }

void flush_held_lines() {
    Shared& state = shared();
    const std::lock_guard lock(state.mutex);
    for (Held* held : state.threads) release_locked(*held);
}

LineGroup::LineGroup() {
    held_here();
    ++group_depth;
}

LineGroup::~LineGroup() {
    if (--group_depth > 0) return;
    Held& held = held_here();
    const std::lock_guard lock(shared().mutex);
    release_locked(held);
    held.heading.clear();
}

}  // namespace korvane::console
