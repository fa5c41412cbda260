// A record lock rather than a flock(2) or a pid file: the kernel releases it with the
// holder, even one that was killed, and it works on network file systems too.

#include "utils/lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/descriptor.h"
#include "utils/fs.h"

namespace korvane::lock {

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<InstanceLock> acquire_single_instance_lock(const std::string& data_dir) {
    const std::string path = fs::join_path(data_dir, ".korvane.lock");
    const int fd = fs::open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::nullopt;
    InstanceLock lock(fd);
    // lockf locks from the current offset; with O_APPEND that is still 0 until a write,
    // and a length of 0 reaches to the end of the file whatever it grows to.
    if (::lseek(fd, 0, SEEK_SET) < 0 || ::lockf(fd, F_TLOCK, 0) != 0) return std::nullopt;
    return lock;
}

}  // namespace korvane::lock
