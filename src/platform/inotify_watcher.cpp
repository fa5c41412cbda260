// Recursive watcher on raw inotify.
//
// Two threads. The reader does nothing but poll() the inotify fd and copy what read()
// gives into an in-memory queue, so the kernel's bounded queue is drained as fast as the
// events come. After each drain (read() said EAGAIN) it queues a "clean" marker stamped
// with the time taken just before that last read: every event generated before that time
// is in the queue ahead of the marker. The dispatch thread turns the raw events into
// callbacks and uses the markers as its clock for the two things that need one:
//  - a directory that appears is watched first, then listed; its entries are reported
//    as created and remembered, so that the real events for them, which may still be on
//    their way, are not reported again. Once a marker stamped after the end of the listing
//    has been processed, no such event can still come and the names are forgotten.
//  - IN_MOVED_FROM waits in a map by cookie for its IN_MOVED_TO, without holding back any
//    other event. A directory that leaves is unlinked from the tree at once ("limbo"):
//    events from inside it are held with the move rather than reported under the old path.
//    The partner comes from the same rename() call, so a marker stamped a little after the
//    FROM without a partner means the directory left the watched trees: its watches go.
//
// The watched directories form a tree of small nodes, one per watch descriptor, whose
// chain gives each event its path and its handlers (platform/watch_tree.h): this file
// decides when the tree changes, the tree how. Adding and removing watches stays here.
//
// Every directory is opened through its parent's descriptor, never through a link, and
// watched through that descriptor (/proc/self/fd/N), so a link that another user puts in
// a middle component of a watched path can never turn a watch into some other directory.
// A directory whose parent is no longer open is re-opened from its root one component at
// a time, and taken only when it is still the directory the tree knows (device, inode).
//
// On IN_Q_OVERFLOW the trees are walked again: missing watches are added, watches of
// vanished directories removed, directories that moved re-linked, and files reported as
// created when they lie in a directory that was not watched before or when their ctime
// is later than the last marker before the overflow (less a margin for the file system's
// coarse clock). ctime rather than mtime because writers may set mtime to the past; a file
// only touched in that window may be reported a second time, which the handler's own
// de-duplication absorbs.
//
// All tree state is guarded by one mutex; callbacks run on the dispatch thread outside
// it, under a delivery mutex that `unschedule` takes after it has removed a root, so no
// callback for a root runs once its unschedule has returned.

#include "platform/inotify_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/watch_tree.h"
#include "utils/console.h"
#include "utils/fs.h"

namespace korvane::watch {
namespace {

using Clock = WatchTree::Clock;

// IN_ATTRIB: a directory that could not be read when it appeared is watched once its
// mode lets it be, and what it holds by then is reported as for a directory moved in.
constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::size_t READ_BUFFER_SIZE = 256 * 1024;
constexpr std::size_t DIRENT_BUFFER_SIZE = 32 * 1024;
// How long a marker must be younger than an unpaired IN_MOVED_FROM before the move is
// taken as leaving the trees.
constexpr auto MOVE_GRACE = std::chrono::milliseconds(20);
// While moves or fresh listings wait for a marker and nothing comes, the reader is asked
// for one this often.
constexpr auto MARKER_POLL = std::chrono::milliseconds(10);
constexpr std::int64_t OVERFLOW_MARGIN_NS = 100'000'000;
// A walk keeps the descriptors of this many levels above the directory it lists; deeper
// down, a level lets its descriptor go before going down and opens it again from the
// root when it needs it for the next sibling, so that no depth of tree exhausts them.
constexpr int HELD_LEVELS = 32;
// A directory inside one already open, never through a link.
constexpr int CHILD_DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;

constexpr const char* LIMIT_TEXT =
    "Limite de surveillances inotify atteinte (augmentez fs.inotify.max_user_watches)";
constexpr const char* FOREIGN_LIMIT_TEXT =
    "[!] Certains dossiers d'autres utilisateurs ne sont pas surveillés : limite de "
    "surveillances inotify atteinte.";
// Another user's directories in the shared folders may hold at most this share of the
// watches; the user's own ones take theirs back when the limit is reached.
constexpr std::size_t FOREIGN_SHARE_DIVISOR = 4;

using console::say;
using fs::error_text;
using fs::join_path;

std::int64_t wall_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The per-user limit on watches, or 0 when it cannot be read.
std::size_t system_watch_limit() {
    std::size_t limit = 0;
    if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_user_watches", "re")) {
        unsigned long value = 0;
        if (std::fscanf(f, "%lu", &value) == 1) limit = value;
        std::fclose(f);
    }
    return limit;
}

// A folder that every user may write to and that keeps their files apart (/tmp).
bool is_shared_folder(const struct stat& st) {
    return (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
}

std::string normalize_root(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

struct Batch {
    std::vector<char> data;  // raw inotify records; empty for a marker
    Clock::time_point clean_before{};
    std::int64_t clean_before_wall = 0;
    bool marker = false;
};

struct EventView {
    int wd;
    std::uint32_t mask;
    std::uint32_t cookie;
    std::string_view name;
};

struct HeldEvent {
    int wd;
    std::uint32_t mask;
    std::uint32_t cookie;
    std::string name;
};

// The directory itself, when it was watched, waits in the tree's limbo under the cookie.
struct PendingMove {
    Clock::time_point seen{};
    bool is_dir = false;
    std::string src_path;
    std::vector<EventHandler*> src_handlers;
    std::vector<HeldEvent> held;
};

struct Delivery {
    EventHandler* handler;
    bool moved;
    FileSystemEvent event;
};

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

// Sub-directory names gathered by a listing, visited once it has ended: the listing
// buffer is shared, so a walk cannot go down while it reads.
class NameList {
public:
    void add(const char* name) {
        packed_ += name;
        packed_ += '\0';
    }
    // Each `name.data()` is NUL-terminated, ready for the *at() calls.
    template <typename F>
    void for_each(F&& visit) const {
        for (std::size_t pos = 0; pos < packed_.size();) {
            std::string_view name(packed_.data() + pos);
            pos += name.size() + 1;
            visit(name);
        }
    }

private:
    std::string packed_;  // names separated by NULs: no allocation per name
};

}  // namespace

struct Observer::Impl {
    int inotify_fd = -1;
    int stop_fd = -1;
    int kick_fd = -1;
    std::string init_error;

    // Reader to dispatcher.
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<Batch> queue;

    std::atomic<bool> stopping{false};
    std::atomic<bool> started{false};
    std::atomic<int> live_threads{0};
    std::atomic<bool> losing{false};
    std::atomic<bool> overflow_requested{false};
    std::mutex inject_mutex;
    std::condition_variable inject_cv;
    bool inject_done = false;

    std::thread reader;
    std::thread dispatcher;
    std::atomic<std::thread::id> dispatcher_id{};

    std::mutex delivery_mutex;

    // Tree state, guarded by state_mutex.
    mutable std::mutex state_mutex;
    WatchTree tree{[this](int wd) { inotify_rm_watch(inotify_fd, wd); }};
    std::unordered_map<std::uint32_t, PendingMove> pending;
    std::int64_t last_clean_wall = wall_ns();
    std::size_t watch_limit = 0;  // the test seam's cap; 0: the system's alone
    std::function<void()> walk_step_hook;
    const std::size_t system_limit = system_watch_limit();
    const uid_t user = ::geteuid();
    bool foreign_limit_reported = false;
    // The directory that the last event's new sub-directory was opened in, kept open while
    // a backlog lasts: a burst of directories made in one place costs no walk from the
    // root for each. Dispatch thread only; let go whenever the queue runs dry.
    int parent_cache_wd = -1;
    int parent_cache_fd = -1;
    std::vector<Delivery> out;
    std::unique_ptr<char[]> dirent_buffer{new char[DIRENT_BUFFER_SIZE]};

    Impl();
    ~Impl();

    // Threads.
    void reader_main();
    void dispatch_main();
    void push_batches(std::vector<Batch>& batches);
    void kick_reader() const;

    // Events.
    void process_batch(const Batch& batch);
    void handle(const EventView& ev);
    void on_marker(const Batch& batch);
    void rescan_after_overflow();
    void rewalk(Node* node, std::string& path, const Chain& chain, std::int64_t since, int fd,
                int depth);

    // Watches. The functions given a directory's descriptor `fd` close it.
    int add_watch(int fd, const struct stat& st, Root* root, const Node* parent);
    int add_watch_once(int fd, bool held = false);
    bool foreign_share_full(const Root* root) const;
    void report_foreign_limit();
    bool foreign_past_share(int parent_fd, const char* name, const Root* root);
    int parent_dir_fd(const Node* parent);
    void release_parent_cache();
    void note(Node* node, const struct stat& st, const Root* root);
    int open_node(const Node* node);
    // A walk's hold on the directory of one level (see HELD_LEVELS).
    class Level {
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
    struct LeafHint {
        bool trusted = false;  // st_nlink counts sub-directories on this file system
        dev_t dev = 0;
    };
    void place_tree(WatchHandle root_id, int top_wd, int fd, const LeafHint& hint);
    void list_new(Node* node, const std::string& path, const Chain& chain, int fd, int depth);
    void watch_new_directory(Node* parent, std::string_view name, const std::string& path,
                             const Chain& chain, Level* parent_level = nullptr);

    void emit_created(const Chain& chain, const std::string& path, bool is_dir);
    void deliver(std::vector<Delivery>& deliveries);

    // Lists the directory open at `fd` and gives its sub-directories' names. Every entry
    // but "." and ".." is first handed to `on_entry(name, type, st)` with its type: the
    // one the directory records, or fstatat's without following links where the file
    // system records none, and for regular files too when `stat_files` (then `st` points
    // at the result, else it is nullptr). An entry gone before that look is skipped.
    template <typename F>
    NameList list_directory(int fd, bool stat_files, F&& on_entry, char* buffer = nullptr);
};

Observer::Impl::Impl() {
    inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0) {
        init_error = error_text(errno);
        return;
    }
    stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    kick_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop_fd < 0 || kick_fd < 0) init_error = error_text(errno);
}

Observer::Impl::~Impl() {
    release_parent_cache();
    for (int fd : {inotify_fd, stop_fd, kick_fd})
        if (fd >= 0) ::close(fd);
}

// ---------------------------------------------------------------- threads

void Observer::Impl::push_batches(std::vector<Batch>& batches) {
    if (batches.empty()) return;
    {
        std::lock_guard lock(queue_mutex);
        for (auto& b : batches) queue.push_back(std::move(b));
    }
    batches.clear();
    queue_cv.notify_one();
}

void Observer::Impl::kick_reader() const {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(kick_fd, &one, sizeof one);
}

void Observer::Impl::reader_main() {
    std::unique_ptr<char[]> buffer(new char[READ_BUFFER_SIZE]);
    std::vector<Batch> ready;
    pollfd fds[3] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {kick_fd, POLLIN, 0}};
    while (!stopping.load()) {
        int r = ::poll(fds, 3, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        if (fds[2].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(kick_fd, &count, sizeof count);
        }
        for (;;) {
            Clock::time_point before = Clock::now();
            std::int64_t before_wall = wall_ns();
            ssize_t n = ::read(inotify_fd, buffer.get(), READ_BUFFER_SIZE);
            if (n > 0) {
                if (!losing.load()) {
                    Batch b;
                    b.data.assign(buffer.get(), buffer.get() + n);
                    ready.push_back(std::move(b));
                    // Hand a big burst over piece by piece rather than at its end.
                    push_batches(ready);
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (!losing.load()) {
                Batch marker;
                marker.marker = true;
                marker.clean_before = before;
                marker.clean_before_wall = before_wall;
                ready.push_back(std::move(marker));
            }
            break;
        }
        if (overflow_requested.exchange(false)) {
            losing.store(false);
            Batch b;
            b.data.resize(sizeof(inotify_event));
            inotify_event ev{};
            ev.wd = -1;
            ev.mask = IN_Q_OVERFLOW;
            std::memcpy(b.data.data(), &ev, sizeof ev);
            ready.push_back(std::move(b));
            push_batches(ready);
            std::lock_guard lock(inject_mutex);
            inject_done = true;
            inject_cv.notify_all();
        }
        push_batches(ready);
    }
    live_threads.fetch_sub(1);
}

void Observer::Impl::dispatch_main() {
    dispatcher_id.store(std::this_thread::get_id());
    std::deque<Batch> work;
    std::vector<Delivery> deliveries;
    bool waiting_for_marker = false;
    while (!stopping.load()) {
        {
            std::unique_lock lock(queue_mutex);
            if (queue.empty()) {
                lock.unlock();
                {
                    std::lock_guard state(state_mutex);
                    release_parent_cache();
                }
                lock.lock();
            }
            while (queue.empty() && !stopping.load()) {
                if (waiting_for_marker) {
                    if (queue_cv.wait_for(lock, MARKER_POLL) == std::cv_status::timeout &&
                        queue.empty())
                        kick_reader();
                } else {
                    queue_cv.wait(lock);
                }
            }
            if (stopping.load()) break;
            work.swap(queue);
        }
        // Batch by batch, so that the head of a backlog is delivered before its tail is
        // even parsed.
        for (const Batch& b : work) {
            std::lock_guard delivering(delivery_mutex);
            {
                std::lock_guard lock(state_mutex);
                process_batch(b);
                deliveries.swap(out);
                waiting_for_marker = !pending.empty() || tree.has_fresh_listings();
            }
            deliver(deliveries);
            deliveries.clear();
            if (stopping.load()) break;
        }
        work.clear();
    }
    live_threads.fetch_sub(1);
}

void Observer::Impl::deliver(std::vector<Delivery>& deliveries) {
    for (Delivery& d : deliveries) {
        if (stopping.load()) return;
        // A handler's failure stays with that event: it must not end the dispatch thread.
        try {
            if (d.moved)
                d.handler->on_moved(d.event);
            else
                d.handler->on_created(d.event);
        } catch (...) {
        }
    }
}

// ---------------------------------------------------------------- events

void Observer::Impl::process_batch(const Batch& batch) {
    if (batch.marker) {
        on_marker(batch);
        return;
    }
    const char* p = batch.data.data();
    const char* end = p + batch.data.size();
    while (p + sizeof(inotify_event) <= end) {
        inotify_event header;
        std::memcpy(&header, p, sizeof header);
        const char* name = p + sizeof(inotify_event);
        std::size_t name_len = header.len ? ::strnlen(name, header.len) : 0;
        handle(EventView{header.wd, header.mask, header.cookie, std::string_view(name, name_len)});
        p += sizeof(inotify_event) + header.len;
    }
}

void Observer::Impl::on_marker(const Batch& batch) {
    last_clean_wall = batch.clean_before_wall;
    // Fresh listings whose every pending event has now been seen.
    tree.forget_listings_before(batch.clean_before);
    // Moves whose partner would have come by now: the item left the watched trees.
    std::vector<std::uint32_t> gone;
    for (auto& [cookie, move] : pending)
        if (move.seen + MOVE_GRACE <= batch.clean_before) gone.push_back(cookie);
    for (std::uint32_t cookie : gone) {
        auto it = pending.find(cookie);
        if (it == pending.end()) continue;
        pending.erase(it);
        tree.drop_moving(cookie);
    }
}

void Observer::Impl::emit_created(const Chain& chain, const std::string& path, bool is_dir) {
    for (EventHandler* h : chain.handlers) out.push_back({h, false, {path, {}, is_dir}});
}

void Observer::Impl::handle(const EventView& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
        rescan_after_overflow();
        return;
    }
    Node* node = tree.find(ev.wd);
    if (!node) return;  // a watch already forgotten
    if (ev.mask & IN_IGNORED) {
        tree.drop_subtree(node, false, true);
        return;
    }
    Chain chain = tree.resolve(node);
    if (chain.kind == Chain::Kind::limbo) {
        auto it = pending.find(chain.cookie);
        if (it != pending.end())
            it->second.held.push_back({ev.wd, ev.mask, ev.cookie, std::string(ev.name)});
        return;
    }
    if (chain.kind == Chain::Kind::orphan) return;
    if (ev.mask & IN_MOVE_SELF) {
        // A detached top is a root's own directory; once renamed, its path names nothing
        // we watch. Renames of inner directories are handled by their parent's events.
        if (!node->parent) tree.drop_subtree(node, false, false);
        return;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_UNMOUNT)) return;  // IN_IGNORED follows

    const bool is_dir = ev.mask & IN_ISDIR;
    if (ev.mask & IN_ATTRIB) {
        // A sub-directory not watched yet (unreadable so far, or over the limit) whose
        // mode changed: watched now if it can be; one that stays closed is not ours to see.
        if (is_dir && chain.recursive && !ev.name.empty() && !WatchTree::child(node, ev.name))
            watch_new_directory(node, ev.name, join_path(chain.path, ev.name), chain);
        return;
    }
    if (ev.mask & IN_CREATE) {
        if (tree.consume_listed(node, ev.name)) return;
        std::string path = join_path(chain.path, ev.name);
        emit_created(chain, path, is_dir);
        if (is_dir && chain.recursive) watch_new_directory(node, ev.name, path, chain);
        return;
    }
    if (ev.mask & IN_MOVED_FROM) {
        if (auto old = pending.find(ev.cookie); old != pending.end()) {
            pending.erase(old);
            tree.drop_moving(ev.cookie);
        }
        PendingMove move;
        move.seen = Clock::now();
        move.is_dir = is_dir;
        move.src_path = join_path(chain.path, ev.name);
        move.src_handlers = chain.handlers;
        if (is_dir) tree.hold_moving(node, ev.name, ev.cookie);
        pending.emplace(ev.cookie, std::move(move));
        return;
    }
    if (ev.mask & IN_MOVED_TO) {
        std::string path = join_path(chain.path, ev.name);
        auto it = pending.find(ev.cookie);
        if (it == pending.end()) {
            // Moved in from outside the watched trees: new to us.
            if (tree.consume_listed(node, ev.name)) return;
            emit_created(chain, path, is_dir);
            if (is_dir && chain.recursive) watch_new_directory(node, ev.name, path, chain);
            return;
        }
        PendingMove move = std::move(it->second);
        pending.erase(it);
        const Node* landed = tree.land_moving(ev.cookie, node, ev.name);
        if (!tree.consume_listed(node, ev.name)) {
            for (EventHandler* h : chain.handlers) {
                bool from_same = std::find(move.src_handlers.begin(), move.src_handlers.end(), h) !=
                                 move.src_handlers.end();
                if (from_same)
                    out.push_back({h, true, {move.src_path, path, is_dir}});
                else
                    out.push_back({h, false, {path, {}, is_dir}});
            }
        }
        if (landed) {
            for (const HeldEvent& held : move.held)
                handle(EventView{held.wd, held.mask, held.cookie, held.name});
        } else if (is_dir && chain.recursive) {
            // Its source was not watched (unreadable, or over the limit): list it now.
            watch_new_directory(node, ev.name, path, chain);
        }
        return;
    }
}

void Observer::Impl::rescan_after_overflow() {
    say("[!] File d'événements saturée : nouvel examen des dossiers surveillés.");
    for (auto& [cookie, move] : pending) tree.drop_moving(cookie);
    pending.clear();
    tree.begin_rewalk();
    const std::int64_t since = last_clean_wall - OVERFLOW_MARGIN_NS;
    // By watch descriptor: walking one top may drop another that vanished meanwhile.
    for (int wd : tree.detached_top_watches()) {
        Node* top = tree.find(wd);
        if (!top) continue;
        Chain chain = tree.resolve(top);
        if (chain.kind != Chain::Kind::attached || !chain.recursive) continue;
        const int fd = open_node(top);
        if (fd < 0) continue;
        std::string path = chain.path;
        rewalk(top, path, chain, since, fd, 0);
    }
}

void Observer::Impl::rewalk(Node* node, std::string& path, const Chain& chain, std::int64_t since,
                            int fd, int depth) {
    Level level(*this, node, fd, depth);
    const NameList subdirs =
        list_directory(fd, true, [&](const char* name, unsigned char type, const struct stat* st) {
            if (type != DT_REG) return;
            std::int64_t ctime =
                std::int64_t(st->st_ctim.tv_sec) * 1'000'000'000 + st->st_ctim.tv_nsec;
            if (ctime >= since) emit_created(chain, join_path(path, name), false);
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

// ---------------------------------------------------------------- watches

// `held`: the directory is watched already, so its watch counts against no limit.
int Observer::Impl::add_watch_once(int fd, bool held) {
    if (!held && watch_limit && tree.watch_count() >= watch_limit) {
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
    const bool foreign = root && root->shared && st.st_uid != user;
    if (foreign && foreign_share_full(root)) {
        report_foreign_limit();
        errno = ENOSPC;
        return -1;
    }
    int wd = add_watch_once(fd);
    while (wd < 0 && errno == ENOSPC && !foreign && tree.evict_foreign(parent)) {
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

void Observer::Impl::report_foreign_limit() {
    if (foreign_limit_reported) return;
    foreign_limit_reported = true;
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

// A directory just placed in the tree: its identity, and whose it is.
void Observer::Impl::note(Node* node, const struct stat& st, const Root* root) {
    node->dev = st.st_dev;
    node->ino = st.st_ino;
    if (root && root->shared && st.st_uid != user) tree.mark_foreign(node);
}

// The directory of `node`, opened again from its root's path one name at a time, or -1
// when that no longer leads to the very directory the node stands for.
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
NameList Observer::Impl::list_directory(int fd, bool stat_files, F&& on_entry, char* buffer) {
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
// (once), and do the same for the directories inside.
void Observer::Impl::list_new(Node* node, const std::string& path, const Chain& chain, int fd,
                              int depth) {
    Level level(*this, node, fd, depth);
    tree.begin_listing(node);
    const NameList subdirs =
        list_directory(fd, false, [&](const char* name, unsigned char type, const struct stat*) {
            if (tree.note_listed(node, name))
                emit_created(chain, join_path(path, name), type == DT_DIR);
        });
    tree.end_listing(node, Clock::now());
    subdirs.for_each([&](std::string_view name) {
        watch_new_directory(node, name, join_path(path, name), chain, &level);
    });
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

// ---------------------------------------------------------------- Observer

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
        return e == ENOSPC ? std::string(LIMIT_TEXT) : error_text(e);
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
