// Children are started with posix_spawn, never through a shell, from a program path found
// here rather than by the C library's PATH search, which takes an empty PATH entry for
// the working directory. They get an empty signal mask and default signal dispositions,
// whatever our threads block or ignore, and inherit none of our descriptors (every
// descriptor of ours is close-on-exec).
//
// A detached child is started by a short-lived intermediate process that spawns it and
// exits at once; we reap the intermediate, the child is handed to init, which reaps it in
// turn. The intermediate's exit status tells whether the spawn worked.

#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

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

// The system's default search list, for a process started without PATH.
std::string default_path_list() {
    const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
    if (size == 0) return "/bin:/usr/bin";
    std::string value(size, '\0');
    ::confstr(_CS_PATH, value.data(), size);
    value.resize(size - 1);
    return value;
}

bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> program_path(const std::string& name) {
    return find_program(name, std::getenv("PATH"));
}

}  // namespace

std::optional<std::string> find_program(std::string_view name, const char* path_list) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) return std::string(name);
    const std::string list = path_list ? std::string(path_list) : default_path_list();
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = list.find(':', start);
        const std::string_view dir =
            std::string_view(list).substr(start, end == std::string::npos ? end : end - start);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate += '/';
            candidate += name;
            if (is_executable_file(candidate)) return candidate;
        }
        if (end == std::string::npos) return std::nullopt;
        start = end + 1;
    }
}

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
    const auto program = program_path(argv[0]);
    pid_t pid;
    const int rc = program ? ::posix_spawn(&pid, program->c_str(), file_actions, attributes.get(),
                                           args.get(), environ)
                           : ENOENT;
    if (file_actions) ::posix_spawn_file_actions_destroy(file_actions);
    if (rc != 0) return std::nullopt;
    return wait_for(pid);
}

bool spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    // Everything the intermediate needs is made here: between fork and _exit it only
    // spawns.
    const auto program = program_path(argv[0]);
    if (!program) return false;
    const ArgumentVector args(argv);
    const SpawnAttributes attributes;
    if (!attributes.ok()) return false;
    const pid_t intermediate = ::fork();
    if (intermediate < 0) return false;
    if (intermediate == 0) {
        pid_t child;
        const int rc =
            ::posix_spawn(&child, program->c_str(), nullptr, attributes.get(), args.get(), environ);
        ::_exit(rc == 0 ? 0 : 127);
    }
    const auto status = wait_for(intermediate);
    return status && *status == 0;
}

}  // namespace korvane::process
