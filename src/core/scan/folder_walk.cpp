#include "core/scan/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "utils/descriptor.h"
#include "utils/fs.h"

namespace korvane::scanner {

namespace {

using SharedDirectory = std::shared_ptr<fs::FileDescriptor>;

// A directory still to walk: its name in a parent that stays open until every child of
// it has been opened (so the open descriptors never outnumber the depth of the tree).
struct PendingDirectory {
    SharedDirectory parent;  // null for the root
    std::string name;
    std::string path;
};

int open_pending(const PendingDirectory& pending) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    return pending.parent ? fs::openat_retrying(pending.parent->get(), pending.name.c_str(),
                                                flags | O_NOFOLLOW)
                          : fs::open_retrying(pending.path.c_str(), flags);
}

enum class Kind { file, directory, other };

}  // namespace

bool walk_folder(const std::string& root, const WalkVisitor& visitor) {
    std::vector<PendingDirectory> stack;
    stack.push_back({nullptr, {}, root});
    while (!stack.empty()) {
        if (visitor.should_stop && visitor.should_stop()) return false;
        PendingDirectory pending = std::move(stack.back());
        stack.pop_back();

        const int fd = open_pending(pending);
        if (fd < 0) {
            // A link or a file swapped in for a sub-directory is simply not followed.
            const bool swapped = pending.parent && (errno == ELOOP || errno == ENOTDIR);
            if (!swapped && visitor.on_directory_error)
                visitor.on_directory_error(pending.path, errno);
            continue;
        }
        auto directory = std::make_shared<fs::FileDescriptor>(fd);
        const int listing_fd = ::dup(fd);
        DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
        if (listing == nullptr) {
            if (listing_fd >= 0) ::close(listing_fd);
            if (visitor.on_directory_error) visitor.on_directory_error(pending.path, errno);
            continue;
        }
        std::vector<std::string> files;
        std::vector<std::string> subdirectories;
        while (const struct dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            Kind kind = entry->d_type == DT_DIR   ? Kind::directory
                        : entry->d_type == DT_REG ? Kind::file
                                                  : Kind::other;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                    kind = S_ISDIR(st.st_mode)   ? Kind::directory
                           : S_ISREG(st.st_mode) ? Kind::file
                                                 : Kind::other;
            }
            if (kind == Kind::directory) subdirectories.emplace_back(name);
            if (kind == Kind::file) files.emplace_back(name);
        }
        ::closedir(listing);

        for (const std::string& name : files) {
            const std::string path = fs::join_path(pending.path, name);
            // A directory that can be listed but not searched gives names without status.
            struct stat st;
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT && visitor.on_file_error) visitor.on_file_error(path, errno);
                continue;
            }
            if (!S_ISREG(st.st_mode)) continue;
            if (!visitor.on_file(path)) return false;
        }
        // Reversed, so that they come off the stack in listing order.
        for (auto it = subdirectories.rbegin(); it != subdirectories.rend(); ++it)
            stack.push_back({directory, *it, fs::join_path(pending.path, *it)});
    }
    return true;
}

}  // namespace korvane::scanner
