// A record lock rather than a flock(2) or a pid file: the kernel releases it with the
// holder, even one that was killed, and it works on network file systems too.
//
// Record locks have one trap: closing any descriptor of the file drops every lock the
// process holds on it. So the holder's text is read only by processes that hold no lock
// on the file; a process that holds it answers from what it wrote.

#include "utils/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <utility>

#include "utils/descriptor.h"
#include "utils/fs.h"
#include "utils/no_destructor.h"

namespace korvane::lock {

namespace {

constexpr std::size_t MAX_HOLDER_TEXT = 64;

// The locks this process holds: data directory to holder's kind.
struct HeldLocks {
    std::mutex mutex;
    std::map<std::string, std::string> holders;
};

HeldLocks& held_locks() {
    static NoDestructor<HeldLocks> held;
    return *held;
}

std::string lock_path(const std::string& data_dir) {
    return fs::join_path(data_dir, ".korvane.lock");
}

// The holder's kind is one short word of our own; anything else is not shown as it is.
bool plain_word(std::string_view word) {
    if (word.empty() || word.size() > 16) return false;
    for (const char c : word)
        if (!((c >= 'a' && c <= 'z') || c == '-' || c == '_')) return false;
    return true;
}

std::optional<LockHolder> parse_holder(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    LockHolder holder;
    holder.kind = std::string(text.substr(0, space));
    const std::string_view digits = text.substr(space + 1);
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), holder.pid);
    if (error != std::errc() || end != digits.data() + digits.size() || holder.pid <= 0 ||
        !plain_word(holder.kind))
        return std::nullopt;
    return holder;
}

}  // namespace

InstanceLock::InstanceLock(int fd, std::string data_dir)
    : fd_(fd), data_dir_(std::move(data_dir)) {}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(other.fd_), data_dir_(std::move(other.data_dir_)) {
    other.fd_ = -1;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        release_();
        fd_ = other.fd_;
        data_dir_ = std::move(other.data_dir_);
        other.fd_ = -1;
    }
    return *this;
}

InstanceLock::~InstanceLock() { release_(); }

void InstanceLock::release_() {
    if (fd_ < 0) return;
    {
        HeldLocks& held = held_locks();
        std::lock_guard guard(held.mutex);
        held.holders.erase(data_dir_);
    }
    ::close(fd_);
    fd_ = -1;
}

std::optional<InstanceLock> acquire_single_instance_lock(const std::string& data_dir,
                                                         std::string_view holder) {
    const std::string path = lock_path(data_dir);
    const int fd = fs::open_retrying(path.c_str(),
                                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return std::nullopt;
    }
    // lockf locks from the current offset; with O_APPEND that is still 0 until a write,
    // and a length of 0 reaches to the end of the file whatever it grows to.
    if (::lseek(fd, 0, SEEK_SET) < 0 || ::lockf(fd, F_TLOCK, 0) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    InstanceLock lock(fd, data_dir);
    {
        HeldLocks& held = held_locks();
        std::lock_guard guard(held.mutex);
        held.holders[data_dir] = std::string(holder);
    }
    // A failed write loses only the hint: the lock is held all the same.
    const std::string text = std::string(holder) + " " + std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
    }
    return lock;
}

std::optional<LockHolder> lock_holder(const std::string& data_dir) {
    {
        HeldLocks& held = held_locks();
        std::lock_guard guard(held.mutex);
        if (auto it = held.holders.find(data_dir); it != held.holders.end())
            return LockHolder{it->second, ::getpid()};
    }
    std::optional<std::string> text =
        fs::read_private_state_file(lock_path(data_dir), MAX_HOLDER_TEXT);
    if (!text) return std::nullopt;
    return parse_holder(*text);
}

std::string lock_holder_description(const std::string& data_dir) {
    const std::optional<LockHolder> holder = lock_holder(data_dir);
    if (!holder) return "une autre instance de Korvane";
    const std::string pid = std::to_string(holder->pid);
    if (holder->kind == MONITOR_HOLDER)
        return "la surveillance en arrière-plan (korvane monitor, processus " + pid + ")";
    if (holder->kind == WINDOW_HOLDER)
        return "la surveillance de la fenêtre de Korvane (processus " + pid + ")";
    return "une autre instance de Korvane (processus " + pid + ")";
}

}  // namespace korvane::lock
