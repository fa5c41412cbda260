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
// The Observer holds two such watchers, each with its own inotify instance, threads and
// tree: one for the shared folders (the roots that every user may write to) and one for
// the rest. A root goes to one of them by what its own directory is; a handle tells which
// by its lowest bit.
//
// All tree state of an instance is guarded by one mutex; callbacks run on its dispatch
// thread outside it, under a delivery mutex that `unschedule` takes after it has removed
// a root, so no callback for a root runs once its unschedule has returned.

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

// The FolderLook that handlers are given: it outlives the Observer, and then does nothing.
class Observer::Looker : public FolderLook {
public:
    explicit Looker(Observer* observer) : observer_(observer) {}
    void look_again(const std::string& dir, std::int64_t since) override {
        std::lock_guard lock(mutex_);
        if (observer_) observer_->look_again(dir, since);
    }
    void forget() {
        std::lock_guard lock(mutex_);
        observer_ = nullptr;
    }

private:
    std::mutex mutex_;
    Observer* observer_;
};

Observer::Observer()
    : own_(std::make_unique<Impl>(false)),
      shared_(std::make_unique<Impl>(true)),
      looker_(std::make_shared<Looker>(this)) {
    own_->peer = shared_.get();
    shared_->peer = own_.get();
}

Observer::~Observer() {
    looker_->forget();
    stop();
    join();
}

Observer::Impl& Observer::impl_of(WatchHandle handle) const {
    return (handle & 1) ? *shared_ : *own_;
}

std::variant<WatchHandle, std::string> Observer::schedule(EventHandler& handler,
                                                          const std::string& path, bool recursive) {
    if (own_->inotify_fd < 0) return own_->init_error;
    if (shared_->inotify_fd < 0) return shared_->init_error;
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
    const bool shared = is_shared_folder(st);
    Impl& d = shared ? *shared_ : *own_;
    if (!shared) {
        // The shared folders' instance leaves this directory to the other one, also when
        // it lies below a shared folder.
        std::lock_guard lock(shared_->state_mutex);
        shared_->left_to_peer.emplace_back(st.st_dev, st.st_ino);
    }

    std::unique_lock lock(d.state_mutex);
    const int wd = d.add_watch(fd, st, nullptr, nullptr);
    if (wd < 0) {
        const int e = errno;
        ::close(fd);
        return e == ENOSPC ? std::string(Impl::LIMIT_TEXT) : error_text(e);
    }
    Root& root = d.tree.add_root(handler, root_path, recursive, wd);
    root.shared = shared;
    Node* top = root.top;
    top->dev = st.st_dev;
    top->ino = st.st_ino;
    const WatchHandle root_id = root.id;
    const WatchHandle id = (root_id << 1) | (shared ? 1 : 0);
    const bool walk = recursive && !top->walked;
    if (walk) top->walked = true;
    lock.unlock();
    handler.on_scheduled(root_path, looker_);
    if (!walk) {
        ::close(fd);
        return id;
    }
    Impl::LeafHint hint;
    struct statfs sfs;
    if (::fstatfs(fd, &sfs) == 0) {
        hint.dev = st.st_dev;
        hint.trusted = sfs.f_type == EXT4_SUPER_MAGIC || sfs.f_type == TMPFS_MAGIC ||
                       sfs.f_type == XFS_SUPER_MAGIC;
    }
    d.place_tree(root_id, wd, fd, hint);
    return id;
}

void Observer::unschedule(WatchHandle handle) {
    Impl& d = impl_of(handle);
    {
        std::lock_guard lock(d.state_mutex);
        if (!d.tree.remove_root(handle >> 1)) return;
    }
    // Wait for a delivery under way, which may still name this root's handler.
    if (d.dispatcher_id.load() != std::this_thread::get_id()) {
        std::lock_guard wait(d.delivery_mutex);
    }
}

void Observer::look_again(const std::string& dir, std::int64_t since) {
    // The instance that does not watch the folder finds nothing there.
    for (Impl* d : {own_.get(), shared_.get()}) {
        if (!d->started.load() || d->stopping.load()) continue;
        std::vector<Impl::Batch> look(1);
        look[0].look = true;
        look[0].look_path = dir;
        look[0].look_since = since;
        d->push_batches(look);
    }
}

std::string Observer::start() {
    if (own_->started.load() || shared_->started.load()) return "Surveillance déjà démarrée";
    std::string failure = own_->start();
    if (failure.empty()) failure = shared_->start();
    if (!failure.empty()) stop();
    return failure;
}

void Observer::stop() {
    for (Impl* d : {own_.get(), shared_.get()}) {
        d->stopping.store(true);
        if (d->stop_fd >= 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(d->stop_fd, &one, sizeof one);
        }
        { std::lock_guard lock(d->queue_mutex); }
        d->queue_cv.notify_all();
        {
            std::lock_guard lock(d->inject_mutex);
            d->inject_done = true;
        }
        d->inject_cv.notify_all();
    }
}

void Observer::join() {
    auto self = std::this_thread::get_id();
    for (Impl* d : {own_.get(), shared_.get()}) {
        for (std::thread* t : {&d->reader, &d->dispatcher}) {
            if (!t->joinable()) continue;
            if (t->get_id() == self)
                t->detach();  // joined from a callback: the thread ends by itself
            else
                t->join();
        }
    }
}

bool Observer::is_alive() const {
    for (const Impl* d : {own_.get(), shared_.get()})
        if (d->started.load() && d->live_threads.load() > 0) return true;
    return false;
}

void Observer::lose_events_for_testing() {
    own_->losing.store(true);
    shared_->losing.store(true);
}

void Observer::lose_events_for_testing(WatchHandle root) { impl_of(root).losing.store(true); }

void Observer::inject_overflow_(Impl& d) {
    if (!d.started.load() || d.live_threads.load() == 0) return;
    {
        std::lock_guard lock(d.inject_mutex);
        d.inject_done = false;
    }
    d.overflow_requested.store(true);
    d.kick_reader();
    std::unique_lock lock(d.inject_mutex);
    d.inject_cv.wait(lock, [&] { return d.inject_done; });
}

void Observer::inject_overflow_for_testing() {
    inject_overflow_(*own_);
    inject_overflow_(*shared_);
}

void Observer::inject_overflow_for_testing(WatchHandle root) { inject_overflow_(impl_of(root)); }

void Observer::set_rewalk_hook_for_testing(const std::function<void(const std::string&)>& hook) {
    for (Impl* d : {own_.get(), shared_.get()}) {
        std::lock_guard lock(d->state_mutex);
        d->rewalk_hook = hook;
    }
}

void Observer::set_watch_limit_for_testing(std::size_t max_watches) {
    for (Impl* d : {own_.get(), shared_.get()}) {
        std::lock_guard lock(d->state_mutex);
        d->watch_limit = max_watches;
    }
}

void Observer::set_walk_step_hook_for_testing(const std::function<void()>& hook) {
    for (Impl* d : {own_.get(), shared_.get()}) {
        std::lock_guard lock(d->state_mutex);
        d->walk_step_hook = hook;
    }
}

std::size_t Observer::watch_count_for_testing() const { return own_->total_watches(); }

}  // namespace korvane::watch
