// Adding watches, within the system's limit and other users' share of it.
//
// Watches are a budget: what the user watches in a shared folder (sticky and writable by
// all, like /tmp) competes there with what other users put in it. Their directories get a
// bounded share, so that a flood of them cannot leave the user's own trees unwatched, and
// past it one of theirs costs a single look at its entry. Each limit is told once: the
// system's once per root, the share's once for the watcher.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/inotify/observer_impl.h"
#include "utils/console.h"

namespace korvane::watch {
namespace {

// IN_ATTRIB: a directory that could not be read when it appeared is watched once its
// mode lets it be, and what it holds by then is reported as for a directory moved in.
// IN_CLOSE_WRITE: a file's writer is done with it.
constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                     IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

constexpr const char* FOREIGN_LIMIT_TEXT =
    "[!] Certains dossiers d'autres utilisateurs ne sont pas surveillés : limite de "
    "surveillances inotify atteinte.";
// Another user's directories in the shared folders may hold at most this share of the
// watches; the user's own ones take theirs back when the limit is reached.
constexpr std::size_t FOREIGN_SHARE_DIVISOR = 4;

using console::say;

}  // namespace

std::size_t Observer::Impl::system_watch_limit() {
    std::size_t limit = 0;
    if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_user_watches", "re")) {
        unsigned long value = 0;
        if (std::fscanf(f, "%lu", &value) == 1) limit = value;
        std::fclose(f);
    }
    return limit;
}

// Both instances' watches: the limit is the user's.
std::size_t Observer::Impl::total_watches() const {
    return tree.watch_count() + (peer ? peer->tree.watch_count() : 0);
}

// Another user's directories are all in the shared folders' instance; the other one takes
// its watches back from there (taking that instance's lock after its own, never the
// other way round).
bool Observer::Impl::evict_foreign_anywhere(const Node* keep) {
    if (shared_instance || !peer) return tree.evict_foreign(keep);
    std::lock_guard lock(peer->state_mutex);
    return peer->tree.evict_foreign(nullptr);
}

// `held`: the directory is watched already, so its watch counts against no limit.
int Observer::Impl::add_watch_once(int fd, bool held) {
    if (!held && watch_limit && total_watches() >= watch_limit) {
        errno = ENOSPC;
        return -1;
    }
    // The descriptor's own link names the open directory itself: nothing is resolved.
    char target[32];
    std::snprintf(target, sizeof target, "/proc/self/fd/%d", fd);
    return inotify_add_watch(inotify_fd, target, WATCH_MASK);
}

// Watches the directory open at `fd` (described by `st`) that is to hang below `parent`.
// Another user's directory in a shared folder gets a watch only within its share; the
// user's own directories take watches back from those when the limit is reached.
int Observer::Impl::add_watch(int fd, const struct stat& st, Root* root, const Node* parent) {
    for (const auto& [dev, ino] : left_to_peer) {
        if (dev == st.st_dev && ino == st.st_ino) {
            errno = EEXIST;
            return -1;
        }
    }
    const bool foreign = root && root->shared && st.st_uid != user;
    if (foreign && foreign_share_full(root)) {
        report_foreign_limit();
        errno = ENOSPC;
        return -1;
    }
    int wd = add_watch_once(fd);
    while (wd < 0 && errno == ENOSPC && !foreign && evict_foreign_anywhere(parent)) {
        report_foreign_limit();
        wd = add_watch_once(fd);
    }
    if (wd < 0 && errno == ENOSPC && root && !root->limit_reported && !foreign) {
        root->limit_reported = true;
        say("[!] Impossible de surveiller " + root->path + ": " + LIMIT_TEXT);
        errno = ENOSPC;
    }
    return wd;
}

bool Observer::Impl::foreign_share_full(const Root* root) const {
    const std::size_t limit = watch_limit ? watch_limit : system_limit;
    return root && root->shared && limit && tree.foreign_count() >= limit / FOREIGN_SHARE_DIVISOR;
}

// Told once for the watcher, whichever instance meets the limit first.
void Observer::Impl::report_foreign_limit() {
    std::atomic<bool>& reported =
        shared_instance || !peer ? foreign_limit_reported : peer->foreign_limit_reported;
    if (reported.exchange(true)) return;
    say(FOREIGN_LIMIT_TEXT);
}

// True when `name` inside the directory open at `parent_fd`, under `root`, is another
// user's directory that its share has no watch left for. One look at the entry, so that
// a flood of them is neither opened nor listed; one that changes hands between this look
// and its opening is judged again by `add_watch`.
bool Observer::Impl::foreign_past_share(int parent_fd, const char* name, const Root* root) {
    if (!foreign_share_full(root)) return false;
    struct stat st;
    if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid == user) return false;
    report_foreign_limit();
    return true;
}

// A directory just placed in the tree: its identity, and whose it is.
void Observer::Impl::note(Node* node, const struct stat& st, const Root* root) {
    node->dev = st.st_dev;
    node->ino = st.st_ino;
    if (root && root->shared && st.st_uid != user) tree.mark_foreign(node);
}

}  // namespace korvane::watch
