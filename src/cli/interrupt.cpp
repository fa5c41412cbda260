#include "cli/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

namespace korvane::interrupt {

namespace {

std::atomic<bool> got_interrupt{false};
int pipe_fds[2] = {-1, -1};
std::once_flag pipe_once;

void on_sigint(int) {
    const int saved = errno;
    got_interrupt.store(true);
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

}  // namespace

void catch_interrupts() {
    make_pipe();
    got_interrupt.store(false);
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking call returns with EINTR
    ::sigaction(SIGINT, &action, nullptr);
}

void release_interrupts() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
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
