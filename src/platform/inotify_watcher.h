#pragma once
// A recursive file-system watcher on inotify. The roots are watched by two instances of
// their own: the shared folders (sticky and writable by all, like /tmp, /var/tmp and
// /dev/shm), where another user can cause any flood, and the others (the home, media).
// Each has a reader thread that does nothing but drain its kernel queue, and a dispatch
// thread that turns the raw events into "created", "moved" and "closed" callbacks, so
// that a flood in a shared folder never holds up, overflows or walks again the home:
//  - a directory that appears is watched first, then listed, and the files found in it
//    are reported as created, once each, de-duplicated against the real events;
//  - IN_MOVED_FROM/IN_MOVED_TO are paired by cookie; a file moved in from outside is
//    reported as created, a move within the watched trees as one moved event, and a
//    directory moved out detaches its watches so no event is reported under a stale path;
//  - on IN_Q_OVERFLOW the trees of that instance are walked again, missing watches
//    repaired and the regular files that appeared meanwhile reported as created (not
//    those reported already); the shared folders' instance holds a bounded backlog in
//    memory, and what comes past it is lost as in an overflow;
//  - a file whose writer closes it is reported as closed (IN_CLOSE_WRITE);
//  - another user's folder that appears in a shared folder is listed within a budget,
//    and the handler is told of what is left ("incomplete"), to look at it again later;
//  - a directory that could not be read when it appeared is watched once its mode
//    changes, and what it holds then is reported as for a directory moved in;
//  - every directory is opened through its parent's descriptor and watched through its
//    own, so no link in a middle component ever turns a watch into another directory;
//  - another user's directories in a shared folder (sticky, writable by all, like /tmp)
//    hold at most a quarter of the watch limit, and the user's own directories take
//    watches back from them at the limit ("[!] Certains dossiers d'autres utilisateurs
//    ne sont pas surveillés : …", once); past their share, a new one costs one look at
//    its entry and is neither opened nor listed, so a flood of them does not hold up the
//    events of the user's own trees;
//  - hitting the system's watch limit keeps what is already watched and reports it.
//
// Thread safety: schedule, unschedule, start, stop, join and look_again may be called from
// any thread while the watcher runs. Callbacks run on the dispatch thread of the root's
// instance: a handler given roots of both kinds is called from two threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace korvane::watch {

struct FileSystemEvent {
    std::string src_path;
    std::string dest_path;  // moves only
    bool is_directory = false;
};

// Looks at a watched folder again: its regular files changed from `since` on (the file
// systems' clock, nanoseconds since the epoch; 0: all) are reported as created, within the
// same budget as a listing. Safe from any thread; does nothing once its watcher is gone.
class FolderLook {
public:
    virtual ~FolderLook() = default;
    virtual void look_again(const std::string& dir, std::int64_t since) = 0;
};

class EventHandler {
public:
    virtual ~EventHandler() = default;
    virtual void on_created(const FileSystemEvent& event) { (void)event; }
    virtual void on_moved(const FileSystemEvent& event) { (void)event; }
    // A file's writer closed it.
    virtual void on_closed(const FileSystemEvent& event) { (void)event; }
    // Not every file of the folder `event.src_path` changed from `since` on was reported:
    // it is to be looked at again (through the FolderLook given at its root's schedule).
    virtual void on_incomplete(const FileSystemEvent& event, std::int64_t since) {
        (void)event;
        (void)since;
    }
    // `path` is watched for this handler, and `look` looks at its folders again.
    virtual void on_scheduled(const std::string& path, const std::weak_ptr<FolderLook>& look) {
        (void)path;
        (void)look;
    }
};

using WatchHandle = std::uint64_t;

class Observer {
public:
    Observer();
    ~Observer();
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    // Watches `path` (followed if it is a link) and, when `recursive`, every directory
    // below it (never through a link), for `handler`. The first walk does not hold up the
    // events of the trees already watched.
    // Gives the handle, or the system's description of why the root itself cannot be
    // watched. A sub-directory that cannot be watched is skipped; hitting the watch limit
    // prints "[!] Impossible de surveiller {path}: {e}" with a hint, once per root.
    std::variant<WatchHandle, std::string> schedule(EventHandler& handler, const std::string& path,
                                                    bool recursive = true);
    // Forgets a root's watches; an unknown handle is ignored.
    void unschedule(WatchHandle handle);
    // Queues a look at the watched folder `dir` (see FolderLook) behind the events read.
    void look_again(const std::string& dir, std::int64_t since);

    // Starts the threads. Gives the failure's description, or an empty text.
    std::string start();
    // Asks the threads to end (wakes the reader at once); does not wait.
    void stop();
    // Waits for the threads' end.
    void join();
    bool is_alive() const;

    // Test seams. `lose_events_for_testing` makes the intake discard what it reads, as a
    // full kernel queue would; `inject_overflow_for_testing` then discards what is still
    // pending, ends the loss and queues an IN_Q_OVERFLOW (waits until it is queued; the
    // watcher must be running): in both instances, or in that of `root` alone.
    // `set_watch_limit_for_testing` makes adding a watch fail as the system limit does
    // once `max_watches` are held (0: no cap).
    void lose_events_for_testing();
    void lose_events_for_testing(WatchHandle root);
    void inject_overflow_for_testing();
    void inject_overflow_for_testing(WatchHandle root);
    // Called with the path of each root's top that a walk after lost events walks.
    void set_rewalk_hook_for_testing(const std::function<void(const std::string&)>& hook);
    void set_watch_limit_for_testing(std::size_t max_watches);
    // Called by a root's first walk after each directory it has walked, without the lock.
    void set_walk_step_hook_for_testing(const std::function<void()>& hook);
    std::size_t watch_count_for_testing() const;

private:
    struct Impl;
    class Looker;
    Impl& impl_of(WatchHandle handle) const;
    static void inject_overflow_(Impl& d);
    std::unique_ptr<Impl> own_;
    std::unique_ptr<Impl> shared_;
    std::shared_ptr<Looker> looker_;
};

}  // namespace korvane::watch
