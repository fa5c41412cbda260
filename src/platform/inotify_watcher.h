#pragma once
// A recursive file-system watcher on inotify. One reader thread does nothing but drain
// the kernel queue, so that it never overflows under a burst; a dispatch thread turns
// the raw events into "created" and "moved" callbacks:
//  - a directory that appears is watched first, then listed, and the files found in it
//    are reported as created, once each, de-duplicated against the real events;
//  - IN_MOVED_FROM/IN_MOVED_TO are paired by cookie; a file moved in from outside is
//    reported as created, a move within the watched trees as one moved event, and a
//    directory moved out detaches its watches so no event is reported under a stale path;
//  - on IN_Q_OVERFLOW the trees are walked again, missing watches repaired and the
//    regular files that appeared meanwhile reported as created;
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
// Thread safety: schedule, unschedule, start, stop and join may be called from any
// thread while the watcher runs. Callbacks run on the dispatch thread.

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

class EventHandler {
public:
    virtual ~EventHandler() = default;
    virtual void on_created(const FileSystemEvent& event) { (void)event; }
    virtual void on_moved(const FileSystemEvent& event) { (void)event; }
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
    // watcher must be running). `set_watch_limit_for_testing` makes adding a watch fail
    // as the system limit does once `max_watches` are held (0: no cap).
    void lose_events_for_testing();
    void inject_overflow_for_testing();
    void set_watch_limit_for_testing(std::size_t max_watches);
    // Called by a root's first walk after each directory it has walked, without the lock.
    void set_walk_step_hook_for_testing(std::function<void()> hook);
    std::size_t watch_count_for_testing() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::watch
