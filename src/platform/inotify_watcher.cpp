// Recursive watcher on raw inotify: the Observer that its users hold.
//
// Two threads: a reader that does nothing but drain the kernel's bounded queue, and a
// dispatcher that turns what was drained into callbacks. The watched directories form a
// tree of small nodes, one per watch descriptor, whose chain gives each event its path and
// its handlers (platform/watch_tree.h): the watcher decides when the tree changes, the tree
// how. Adding and removing watches stays with the watcher, whose work is cut by job in
// platform/inotify/, around the state they share (observer_impl.h):
//  - intake.cpp: the two threads, and the markers that tell the dispatcher which events
//    have all been read;
//  - dispatch.cpp: what each event means, moves paired across batches, and what is done
//    when events were lost;
//  - listing.cpp: walking and listing directories through their parents' descriptors, on
//    a budget of descriptors: a root's first walk, a new directory, the walk again after
//    lost events;
//  - watch_budget.cpp: adding watches within the system's limit and other users' share.
//
// All tree state is guarded by one mutex; callbacks run on the dispatch thread outside
// it, under a delivery mutex that `unschedule` takes after it has removed a root, so no
// callback for a root runs once its unschedule has returned.

#include "platform/inotify_watcher.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/inotify/observer_impl.h"
#include "utils/fs.h"

namespace korvane::watch {
namespace {

using fs::error_text;

// A folder that every user may write to and that keeps their files apart (/tmp).
bool is_shared_folder(const struct stat& st) {
    return (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
}

std::string normalize_root(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

Observer::Observer() : impl_(std::make_unique<Impl>()) {}

Observer::~Observer() {
    stop();
    join();
}

std::variant<WatchHandle, std::string> Observer::schedule(EventHandler& handler,
                                                          const std::string& path, bool recursive) {
    Impl& d = *impl_;
    if (d.inotify_fd < 0) return d.init_error;
    const std::string root_path = normalize_root(path);

    // The root itself may be a symbolic link to a directory: it is followed.
    const int fd = ::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return error_text(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return error_text(e);
    }

    std::unique_lock lock(d.state_mutex);
    const int wd = d.add_watch(fd, st, nullptr, nullptr);
    if (wd < 0) {
        const int e = errno;
        ::close(fd);
        return e == ENOSPC ? std::string(Impl::LIMIT_TEXT) : error_text(e);
    }
    Root& root = d.tree.add_root(handler, root_path, recursive, wd);
    root.shared = is_shared_folder(st);
    Node* top = root.top;
    top->dev = st.st_dev;
    top->ino = st.st_ino;
    const WatchHandle id = root.id;
    if (!recursive || top->walked) {
        ::close(fd);
        return id;
    }
    top->walked = true;
    lock.unlock();
    Impl::LeafHint hint;
    struct statfs sfs;
    if (::fstatfs(fd, &sfs) == 0) {
        hint.dev = st.st_dev;
        hint.trusted = sfs.f_type == EXT4_SUPER_MAGIC || sfs.f_type == TMPFS_MAGIC ||
                       sfs.f_type == XFS_SUPER_MAGIC;
    }
    d.place_tree(id, wd, fd, hint);
    return id;
}

void Observer::unschedule(WatchHandle handle) {
    Impl& d = *impl_;
    {
        std::lock_guard lock(d.state_mutex);
        if (!d.tree.remove_root(handle)) return;
    }
    // Wait for a delivery under way, which may still name this root's handler.
    if (d.dispatcher_id.load() != std::this_thread::get_id()) {
        std::lock_guard wait(d.delivery_mutex);
    }
}

std::string Observer::start() {
    Impl& d = *impl_;
    if (!d.init_error.empty()) return d.init_error;
    if (d.started.exchange(true)) return "Surveillance déjà démarrée";
    try {
        d.live_threads.store(2);
        d.reader = std::thread([&d] { d.reader_main(); });
        try {
            d.dispatcher = std::thread([&d] { d.dispatch_main(); });
        } catch (...) {
            d.live_threads.fetch_sub(1);
            throw;
        }
    } catch (const std::exception& e) {
        d.live_threads.fetch_sub(1);
        stop();
        return e.what();
    }
    return {};
}

void Observer::stop() {
    Impl& d = *impl_;
    d.stopping.store(true);
    if (d.stop_fd >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(d.stop_fd, &one, sizeof one);
    }
    { std::lock_guard lock(d.queue_mutex); }
    d.queue_cv.notify_all();
    {
        std::lock_guard lock(d.inject_mutex);
        d.inject_done = true;
    }
    d.inject_cv.notify_all();
}

void Observer::join() {
    Impl& d = *impl_;
    auto self = std::this_thread::get_id();
    for (std::thread* t : {&d.reader, &d.dispatcher}) {
        if (!t->joinable()) continue;
        if (t->get_id() == self)
            t->detach();  // joined from a callback: the thread ends by itself
        else
            t->join();
    }
}

bool Observer::is_alive() const { return impl_->started.load() && impl_->live_threads.load() > 0; }

void Observer::lose_events_for_testing() { impl_->losing.store(true); }

void Observer::inject_overflow_for_testing() {
    Impl& d = *impl_;
    if (!is_alive()) return;
    {
        std::lock_guard lock(d.inject_mutex);
        d.inject_done = false;
    }
    d.overflow_requested.store(true);
    d.kick_reader();
    std::unique_lock lock(d.inject_mutex);
    d.inject_cv.wait(lock, [&] { return d.inject_done; });
}

void Observer::set_watch_limit_for_testing(std::size_t max_watches) {
    std::lock_guard lock(impl_->state_mutex);
    impl_->watch_limit = max_watches;
}

void Observer::set_walk_step_hook_for_testing(std::function<void()> hook) {
    std::lock_guard lock(impl_->state_mutex);
    impl_->walk_step_hook = std::move(hook);
}

std::size_t Observer::watch_count_for_testing() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->tree.watch_count();
}

}  // namespace korvane::watch
