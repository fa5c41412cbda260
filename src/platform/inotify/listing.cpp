// Walking and listing the watched directories, on a budget of descriptors: the first walk
// of a root, the listing of a directory that appears, and the walk after lost events.
//
// Every directory is opened through its parent's descriptor, never through a link, and
// watched through that descriptor (/proc/self/fd/N), so a link that another user puts in
// a middle component of a watched path can never turn a watch into some other directory.
// A directory whose parent's descriptor has been let go is opened again from its root one
// component at a time, and taken only when it is still the directory the tree knows
// (device, inode).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <unordered_set>

#include "platform/inotify/observer_impl.h"
#include "utils/fs.h"

namespace korvane::watch {
namespace {

// A walk keeps the descriptors of this many levels above the directory it lists; deeper
// down, a level lets its descriptor go before going down and opens it again from the
// root when it needs it for the next sibling, so that no depth of tree exhausts them.
constexpr int HELD_LEVELS = 32;
// A directory inside one already open, never through a link.
constexpr int CHILD_DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
// How many of the files of another user's folder in a shared folder one listing reports:
// a folder of a hundred thousand names moved in costs its sender, not the user. What is
// left is looked at again later, a budget at a time.
constexpr std::size_t FOREIGN_LISTING_BUDGET = 2048;

using fs::join_path;

struct LinuxDirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

int open_child_dir(int dir_fd, const char* name) { return ::openat(dir_fd, name, CHILD_DIR_FLAGS); }

bool is_dot(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

}  // namespace

// A walk's hold on the directory of one level (see HELD_LEVELS).
class Observer::Impl::Level {
public:
    Level(Impl& impl, const Node* node, int fd, int depth)
        : impl_(impl), node_(node), fd_(fd), depth_(depth) {}
    ~Level() {
        if (fd_ >= 0) ::close(fd_);
    }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    // The level's descriptor, opened again when it was let go; -1 when that fails.
    int fd() {
        if (fd_ < 0 && !lost_) {
            fd_ = impl_.open_node(node_);
            lost_ = fd_ < 0;
        }
        return fd_;
    }
    // Called before going down one level below this one.
    void descending() {
        if (depth_ >= HELD_LEVELS && fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    int below() const { return depth_ + 1; }

private:
    Impl& impl_;
    const Node* node_;
    int fd_;
    int depth_;
    bool lost_ = false;
};

// The directory of `parent`, open: the one kept from the last event when it is the same
// watched directory, else opened again from its root (and kept). -1 when it cannot be.
int Observer::Impl::parent_dir_fd(const Node* parent) {
    if (parent_cache_fd >= 0 && parent_cache_wd == parent->wd && tree.find(parent->wd) == parent)
        return parent_cache_fd;
    release_parent_cache();
    const int fd = open_node(parent);
    if (fd >= 0) {
        parent_cache_fd = fd;
        parent_cache_wd = parent->wd;
    }
    return fd;
}

void Observer::Impl::release_parent_cache() {
    if (parent_cache_fd >= 0) ::close(parent_cache_fd);
    parent_cache_fd = -1;
    parent_cache_wd = -1;
}

// The directory of `node`, opened again from its root's path one name at a time, or -1
// when that path leads elsewhere than to the very directory the node stands for (a name
// on the way renamed, or swapped by another user).
int Observer::Impl::open_node(const Node* node) {
    std::vector<const Node*> below;
    const Node* top = node;
    for (; top->parent; top = top->parent) below.push_back(top);
    if (!top->roots || top->in_limbo) return -1;
    // A root's own path may be a link (a medium's mount point): it is followed.
    int fd = ::open(top->roots->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (auto it = below.rbegin(); fd >= 0 && it != below.rend(); ++it) {
        const int next = open_child_dir(fd, (*it)->name.c_str());
        ::close(fd);
        fd = next;
    }
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != node->dev || st.st_ino != node->ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

template <typename F>
Observer::Impl::NameList Observer::Impl::list_directory(int fd, bool stat_files, F&& on_entry,
                                                        char* buffer) {
    NameList subdirs;
    if (!buffer) buffer = dirent_buffer.get();
    for (;;) {
        long n = ::syscall(SYS_getdents64, fd, buffer, DIRENT_BUFFER_SIZE);
        if (n < 0) {
            if (errno == EINTR) continue;
            return subdirs;
        }
        if (n == 0) return subdirs;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<LinuxDirent64*>(buffer + off);
            off += d->d_reclen;
            if (is_dot(d->d_name)) continue;
            unsigned char type = d->d_type;
            struct stat st;
            const struct stat* looked = nullptr;
            if (type == DT_UNKNOWN || (stat_files && type == DT_REG)) {
                if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = IFTODT(st.st_mode);
                looked = &st;
            }
            on_entry(d->d_name, type, looked);
            if (type == DT_DIR) subdirs.add(d->d_name);
        }
    }
}

// Watches every directory below a root's top (whose own watch is in place), given open at
// `fd`. Nothing is reported. The walk takes the state mutex one directory at a time and
// lists without it, so that a large medium does not hold up the events of the other
// trees; between two steps the tree may change under it (directories gone, the root
// itself unscheduled), so each step finds its directory again by its watch. At most
// HELD_LEVELS of the directories waiting to be walked are kept open; the others are
// opened again from the root when their turn comes.
// On file systems whose directories count their sub-directories in st_nlink, a directory
// with a link count of 2 has none and is not listed: over a large tree most directories
// are leaves, and this saves two of their six system calls.
void Observer::Impl::place_tree(WatchHandle root_id, int top_wd, int fd, const LeafHint& hint) {
    struct Waiting {
        int wd;
        int fd;  // -1: to be opened again from the root
    };
    std::vector<Waiting> waiting{{top_wd, fd}};
    int held = 1;
    std::unique_ptr<char[]> buffer(new char[DIRENT_BUFFER_SIZE]);
    std::unique_lock lock(state_mutex, std::defer_lock);
    while (!waiting.empty()) {
        Waiting step = waiting.back();
        waiting.pop_back();
        if (step.fd >= 0) --held;
        lock.lock();
        if (step.fd < 0)
            if (const Node* node = tree.find(step.wd); node && tree.root(root_id))
                step.fd = open_node(node);
        lock.unlock();
        if (step.fd < 0) continue;
        const NameList subdirs = list_directory(
            step.fd, false, [](const char*, unsigned char, const struct stat*) {}, buffer.get());
        lock.lock();
        Node* node = tree.find(step.wd);
        Root* root = tree.root(root_id);
        if (!root) {
            lock.unlock();
            ::close(step.fd);
            break;
        }
        if (node) {
            node->walked = true;
            subdirs.for_each([&](std::string_view name) {
                if (foreign_past_share(step.fd, name.data(), root)) return;
                const int child_fd = open_child_dir(step.fd, name.data());
                if (child_fd < 0) return;
                struct stat st;
                const int wd =
                    ::fstat(child_fd, &st) == 0 ? add_watch(child_fd, st, root, node) : -1;
                Node* child = wd >= 0 ? tree.place(node, name, wd) : nullptr;
                if (!child) {
                    ::close(child_fd);
                    return;
                }
                note(child, st, root);
                if (hint.trusted && st.st_dev == hint.dev && st.st_nlink == 2) {
                    child->walked = true;
                    ::close(child_fd);
                } else if (held < HELD_LEVELS) {
                    waiting.push_back({wd, child_fd});
                    ++held;
                } else {
                    ::close(child_fd);
                    waiting.push_back({wd, -1});
                }
            });
        }
        std::function<void()> hook = walk_step_hook;
        lock.unlock();
        ::close(step.fd);
        if (hook) hook();
    }
    for (const Waiting& w : waiting)
        if (w.fd >= 0) ::close(w.fd);
}

// A fresh directory, open at `fd`, whose watch is in place: list it, report what is in it
// (once), and do the same for the directories inside. Another user's folder reports the
// files of its budget only, and hands the rest over as incomplete.
void Observer::Impl::list_new(Node* node, const std::string& path, const Chain& chain, int fd,
                              int depth) {
    Level level(*this, node, fd, depth);
    tree.begin_listing(node);
    const bool budgeted = node->foreign;
    std::size_t files = 0;
    bool left_over = false;
    const NameList subdirs =
        list_directory(fd, false, [&](const char* name, unsigned char type, const struct stat*) {
            if (budgeted && type == DT_REG && files >= FOREIGN_LISTING_BUDGET) {
                left_over = true;
                return;
            }
            if (tree.note_listed(node, name)) {
                emit_created(chain, join_path(path, name), type == DT_DIR);
                files += type == DT_REG;
            }
        });
    tree.end_listing(node, Clock::now());
    if (left_over) {
        node->look_since = 0;
        node->look_done = files;
        emit_incomplete(chain, path, 0);
    }
    subdirs.for_each([&](std::string_view name) {
        watch_new_directory(node, name, join_path(path, name), chain, &level);
    });
}

// One look at the directory of `node`, open at `fd`: its regular files changed from
// `since` on, a budget of them past those the last look with the same `since` reported
// (in listing order); what is left again is handed over as incomplete. The user's own
// files among them are reported as well: nothing of theirs is ever dropped downstream.
void Observer::Impl::list_budgeted(Node* node, const std::string& path, const Chain& chain, int fd,
                                   std::int64_t since) {
    const std::size_t skip = node->look_since == since ? node->look_done : 0;
    const std::size_t budget = FOREIGN_LISTING_BUDGET;
    std::size_t matched = 0;
    std::size_t reported = 0;
    bool left_over = false;
    list_directory(fd, true, [&](const char* name, unsigned char type, const struct stat* st) {
        if (type != DT_REG || !st) return;
        const std::int64_t ctime =
            std::int64_t(st->st_ctim.tv_sec) * 1'000'000'000 + st->st_ctim.tv_nsec;
        if (ctime < since) return;
        if (matched++ < skip) return;
        if (reported >= budget) {
            left_over = true;
            return;
        }
        ++reported;
        emit_created(chain, join_path(path, name), false);
    });
    if (left_over) {
        node->look_since = since;
        node->look_done = skip + reported;
        emit_incomplete(chain, path, since);
    } else {
        node->look_since = -1;
        node->look_done = 0;
    }
}

// `parent_level`: the parent's directory when the caller's walk holds it.
void Observer::Impl::watch_new_directory(Node* parent, std::string_view name,
                                         const std::string& path, const Chain& chain,
                                         Level* parent_level) {
    int depth = 0;
    int parent_fd;
    if (parent_level) {
        parent_fd = parent_level->fd();
        depth = parent_level->below();
    } else {
        parent_fd = parent_dir_fd(parent);
    }
    if (parent_fd < 0) return;
    const std::string child_name(name);
    if (foreign_past_share(parent_fd, child_name.c_str(), chain.first_root)) return;
    const int fd = open_child_dir(parent_fd, child_name.c_str());
    if (fd < 0) return;
    struct stat st;
    const int wd = ::fstat(fd, &st) == 0 ? add_watch(fd, st, chain.first_root, parent) : -1;
    Node* n = wd >= 0 ? tree.adopt(parent, name, wd) : nullptr;
    if (!n) {
        ::close(fd);
        return;
    }
    note(n, st, chain.first_root);
    if (parent_level) parent_level->descending();
    list_new(n, path, chain, fd, depth);
}

// The walk after lost events, through the directory of `node` open at `fd`: the regular
// files whose ctime is `since` or later are reported as created, a sub-directory not
// watched before is listed as new, one watched already is walked again, and the children
// the listing did not give are forgotten.
void Observer::Impl::rewalk(Node* node, std::string& path, const Chain& chain, std::int64_t since,
                            int fd, int depth) {
    Level level(*this, node, fd, depth);
    const NameList subdirs =
        list_directory(fd, true, [&](const char* name, unsigned char type, const struct stat* st) {
            if (type != DT_REG) return;
            std::int64_t ctime =
                std::int64_t(st->st_ctim.tv_sec) * 1'000'000'000 + st->st_ctim.tv_nsec;
            if (ctime < since) return;
            std::string file = join_path(path, name);
            // Changed before the last marker and reported after that change: told already.
            if (ctime < last_clean_wall && reported_since(file, ctime)) return;
            emit_created(chain, file, false);
        });

    std::unordered_set<std::string_view> seen;
    const std::size_t base = path.size();
    subdirs.for_each([&](std::string_view name) {
        seen.insert(name);
        const int dir_fd = level.fd();
        if (dir_fd < 0) return;
        if (!WatchTree::child(node, name) &&
            foreign_past_share(dir_fd, name.data(), chain.first_root))
            return;
        const int child_fd = open_child_dir(dir_fd, name.data());
        if (child_fd < 0) return;
        struct stat st;
        int wd = -1;
        if (::fstat(child_fd, &st) == 0) {
            // A directory watched already keeps its watch, whatever its share says now:
            // adding it again only gives its descriptor back.
            const Node* known = WatchTree::child(node, name);
            wd = known && known->dev == st.st_dev && known->ino == st.st_ino
                     ? add_watch_once(child_fd, true)
                     : add_watch(child_fd, st, chain.first_root, node);
        }
        WatchTree::Settled child;
        if (wd >= 0) child = tree.settle(node, name, wd);
        if (!child.node) {
            ::close(child_fd);
            return;
        }
        note(child.node, st, chain.first_root);
        path.resize(base);
        path = join_path(path, name);
        level.descending();
        if (child.is_new)
            list_new(child.node, path, chain, child_fd, level.below());
        else
            rewalk(child.node, path, chain, since, child_fd, level.below());
        path.resize(base);
    });
    path.resize(base);
    tree.drop_children_except(node, seen);
}

}  // namespace korvane::watch
