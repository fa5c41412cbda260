#pragma once
// The single-instance lock of the background monitor: a `lockf` record lock on
// "{data dir}/.korvane.lock". The kernel drops it when the holder dies, so a monitor
// that was killed leaves no stale lock behind.

#include <optional>
#include <string>

namespace korvane::lock {

// An open descriptor that holds the lock; closing it (destruction) releases the lock.
class InstanceLock {
public:
    explicit InstanceLock(int fd) : fd_(fd) {}
    InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();
    int fd() const { return fd_; }

private:
    int fd_;
};

// Opens (creating when missing) ".korvane.lock" in `data_dir` and takes an exclusive
// lock over it without waiting. Nothing when another process holds it or the file
// cannot be opened. Within one process a second call is granted (record locks do not
// conflict inside a process); but closing any of the process's handles on the lock file
// ends its lock, so a process keeps exactly one.
std::optional<InstanceLock> acquire_single_instance_lock(const std::string& data_dir);

}  // namespace korvane::lock
