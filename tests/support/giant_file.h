#pragma once
// A sparse file of another user's (or the user's), as large as its file system allows:
// 1 EiB on tmpfs, nearly 16 TiB on ext4. Reading it takes hours; shrinking it to nothing
// ends every read of it at once (a read past the end finds nothing), which is how a test
// lets go of the workers it held.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace korvane::testing {

inline void make_giant_file(const std::string& path, uid_t owner) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    bool sized = false;
    for (const off_t size : {off_t{1} << 60, (off_t{1} << 44) - (off_t{1} << 20), off_t{1} << 40})
        if (::ftruncate(fd, size) == 0) {
            sized = true;
            break;
        }
    const bool given = ::fchown(fd, owner, owner) == 0;
    ::close(fd);
    if (!sized || !given) throw std::runtime_error("cannot make a giant file of " + path);
}

inline bool shrink_to_nothing(const std::string& path) { return ::truncate(path.c_str(), 0) == 0; }

}  // namespace korvane::testing
