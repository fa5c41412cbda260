#include "cli/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

namespace korvane::interrupt {

namespace {

std::atomic<bool> got_interrupt{false};
int pipe_fds[2] = {-1, -1};
std::once_flag pipe_once;

// What each signal did when the process started, taken before the first change.
struct Disposition {
    int signal_number;
    bool taken = false;
    bool changed = false;
    struct sigaction original {};
};
std::array<Disposition, 3> dispositions{{{SIGINT}, {SIGTERM}, {SIGHUP}}};

void on_stop_signal(int) {
    const int saved = errno;
    got_interrupt.store(true);
    // The stop goes on when the output's reader has gone with the terminal.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    if (pipe_fds[1] >= 0) {
        char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(pipe_fds[1], &byte, 1);
    }
    errno = saved;
}

void make_pipe() {
    std::call_once(pipe_once, [] {
        if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) pipe_fds[0] = pipe_fds[1] = -1;
    });
}

void catch_signals(bool with_ctrl_c) {
    make_pipe();
    got_interrupt.store(false);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking call returns with EINTR
    for (Disposition& disposition : dispositions) {
        if (disposition.signal_number == SIGINT && !with_ctrl_c) continue;
        if (!disposition.taken) {
            ::sigaction(disposition.signal_number, nullptr, &disposition.original);
            disposition.taken = true;
        }
        // nohup's choice stands. Ctrl+C is caught even so: a shell script starts its
        // background jobs with it ignored, and stops them with it all the same.
        if (disposition.signal_number != SIGINT && disposition.original.sa_handler == SIG_IGN)
            continue;
        ::sigaction(disposition.signal_number, &action, nullptr);
        disposition.changed = true;
    }
}

}  // namespace

void catch_interrupts() { catch_signals(true); }

void catch_session_end() { catch_signals(false); }

void release_interrupts() {
    for (Disposition& disposition : dispositions) {
        if (!disposition.changed) continue;
        ::sigaction(disposition.signal_number, &disposition.original, nullptr);
        disposition.changed = false;
    }
}

bool interrupted() { return got_interrupt.load(); }

int wake_fd() {
    make_pipe();
    return pipe_fds[0];
}

bool sleep_interruptible(double seconds) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(seconds);
    while (!interrupted()) {
        const auto now = clock::now();
        if (now >= deadline) return false;
        // Rounded up: a pause is never shorter than asked.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        struct pollfd pfd {
            wake_fd(), POLLIN, 0
        };
        ::poll(&pfd, pfd.fd >= 0 ? 1 : 0, static_cast<int>(left.count()));
    }
    return true;
}

}  // namespace korvane::interrupt
