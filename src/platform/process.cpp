// Children are started with posix_spawnp, never through a shell. They get an empty signal
// mask and default signal dispositions, whatever our threads block or ignore, and inherit
// none of our descriptors (every descriptor of ours is close-on-exec).
//
// A detached child is started by a short-lived intermediate process that spawns it and
// exits at once; we reap the intermediate, the child is handed to init, which reaps it in
// turn. The intermediate's exit status tells whether the spawn worked.

#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace korvane::process {

namespace {

// The argument vector in the form exec wants, built before any fork.
class ArgumentVector {
public:
    explicit ArgumentVector(const std::vector<std::string>& argv) {
        pointers_.reserve(argv.size() + 1);
        for (const auto& word : argv) pointers_.push_back(const_cast<char*>(word.c_str()));
        pointers_.push_back(nullptr);
    }
    char* const* get() const { return pointers_.data(); }

private:
    std::vector<char*> pointers_;
};

class SpawnAttributes {
public:
    SpawnAttributes() {
        ok_ = ::posix_spawnattr_init(&attr_) == 0;
        if (!ok_) return;
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        ok_ =
            ::posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
            ::posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
            ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool ok() const { return ok_; }
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
    bool ok_ = false;
};

std::optional<int> wait_for(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) break;
        if (errno != EINTR) return std::nullopt;
    }
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

}  // namespace

std::optional<int> run_and_wait(const std::vector<std::string>& argv, bool quiet) {
    if (argv.empty()) return std::nullopt;
    const ArgumentVector args(argv);
    const SpawnAttributes attributes;
    if (!attributes.ok()) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_t* file_actions = nullptr;
    if (quiet && ::posix_spawn_file_actions_init(&actions) == 0) {
        file_actions = &actions;
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid;
    const int rc =
        ::posix_spawnp(&pid, argv[0].c_str(), file_actions, attributes.get(), args.get(), environ);
    if (file_actions) ::posix_spawn_file_actions_destroy(file_actions);
    if (rc != 0) return std::nullopt;
    return wait_for(pid);
}

bool spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    // Everything the intermediate needs is made here: between fork and _exit it only
    // spawns.
    const ArgumentVector args(argv);
    const SpawnAttributes attributes;
    if (!attributes.ok()) return false;
    const pid_t intermediate = ::fork();
    if (intermediate < 0) return false;
    if (intermediate == 0) {
        pid_t child;
        const int rc =
            ::posix_spawnp(&child, argv[0].c_str(), nullptr, attributes.get(), args.get(), environ);
        ::_exit(rc == 0 ? 0 : 127);
    }
    const auto status = wait_for(intermediate);
    return status && *status == 0;
}

}  // namespace korvane::process
