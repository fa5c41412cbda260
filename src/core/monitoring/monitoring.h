#pragma once
// From file events to analyses: the handler queues each new file's path (once, however
// many events it gets while queued or analysed) and two worker threads analyse them as
// downloads. Also the removable-media watcher, which polls the media roots every
// 5 seconds and adds or removes recursive watches as media come and go.
//
// The writer of a new file gets one second after its event before the file is read. That
// second runs in the queue, counted from the moment the path was queued, not in the
// worker: a burst of thousands of files costs about one second plus the work, and a
// worker only waits for what is left of the oldest path's second.
//
// Thread safety: the queue synchronises itself; `processing_set` is guarded by
// `processing_lock`, held only for one test-and-insert or one removal.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/inotify_watcher.h"

namespace korvane::monitoring {

class DownloadHandler;

struct WorkItem {
    std::string path;
    DownloadHandler* handler = nullptr;
    std::chrono::steady_clock::time_point queued_at{};
    // Not another user's file (file_place.h): served first, and by a worker of its own.
    bool users_own = true;
};

// An unbounded queue safe for several threads, in two lanes: the user's own files, and
// another user's. The user's own lane is always served first, and a worker may be kept
// for it alone, so that whatever another user makes in a shared folder (giant files, a
// flood) never holds up the user's download. Within a lane there is one
// first-in-first-out line per watched root, served in turn: a flood under one root never
// holds up a path under another. An item is handed out only once its settle time has
// passed since it was queued.
class WorkQueue {
public:
    using Clock = std::chrono::steady_clock;

    explicit WorkQueue(Clock::duration settle = std::chrono::seconds(1)) : settle_(settle) {}

    // Queues the item at the tail of `root`'s line in its lane, stamped with the current
    // time.
    void put(WorkItem item, const std::string& root = {});
    // Waits up to `timeout_seconds` for an item whose settle time is over, the user's own
    // lane first (`users_own_only`: that lane alone), taking the lines in turn; nothing
    // when the time runs out or the queue is closed. No lock is held while it waits, and
    // the items stay queued until one is handed out.
    std::optional<WorkItem> get(double timeout_seconds, bool users_own_only = false);
    // Wakes every waiter at once; `get` gives nothing until `reopen`. Items stay queued.
    void close();
    void reopen();
    std::size_t size();
    void set_settle_for_testing(Clock::duration settle);

private:
    struct Line {
        std::string root;
        std::deque<WorkItem> items;
    };
    struct Lane {
        std::vector<Line> lines;  // non-empty lines only, in the order they were opened
        std::size_t next_line = 0;
    };
    // The next item due in `lane`, taking its lines in turn; lowers `next_due` to the
    // lane's first due time when none is due yet. Called with `mutex_` held.
    std::optional<WorkItem> take_due(Lane& lane, Clock::time_point now,
                                     Clock::time_point* next_due);

    std::mutex mutex_;
    std::condition_variable changed_;
    Lane own_;
    Lane others_;
    std::size_t size_ = 0;
    Clock::duration settle_;
    bool closed_ = false;
};

// The pool's state: one set per process, shared by every front end. These are never
// destroyed: a worker still inside an analysis when the process ends (workers never keep
// it alive) must not meet a destroyed queue or set, and a thread handle left in the list
// must not abort the exit.
extern WorkQueue& file_queue;
extern std::set<std::string>& processing_set;
extern std::mutex& processing_lock;
extern std::vector<std::thread>& worker_threads;
extern std::atomic<bool>& stop_workers;

// How long a queued path settles before it is analysed (1 second by default).
void set_settle_seconds_for_testing(double seconds);

// Clears the flag, reopens the queue and starts `num_workers` more workers. With two or
// more, the last of them serves the user's own files only.
void start_workers(int num_workers = 2);
// Sets the flag, closes the queue so that idle workers see it at once, and waits up to 1 second for
// each worker; one that has not ended by then (inside a long analysis) is detached and forgotten.
// The list is empty afterwards, so the process may end at any time after this without waiting for
// anything.
void stop_all_workers();
// Takes the next path due (waiting only for what is left of its settle time) and hands it
// to its handler's `process_file`, until the flag is set.
void worker_task(bool users_own_only = false);
// Queues the path under its handler's root, in the lane of whose file it is, unless it is
// queued or under analysis.
void enqueue_file(const std::string& filepath, DownloadHandler* handler);

class DownloadHandler : public watch::EventHandler {
public:
    explicit DownloadHandler(bool async_mode = false) : async_mode(async_mode) {}
    // Drops empty paths and partial downloads (".part", ".crdownload", ".tmp", compared
    // case-sensitively), then calls `analyze_download`. A failure of the analysis
    // (korvane::scanner::ReportWriteError) goes to the caller.
    virtual void process_file(const std::string& filepath);
    // analyze_file(filepath, is_full_scan=false, is_download=true); its verdict is unused.
    // In the asynchronous mode the queue has given the file its settle time already.
    virtual void analyze_download(const std::string& filepath);
    void on_created(const watch::FileSystemEvent& event) override;
    void on_moved(const watch::FileSystemEvent& event) override;

    // The watched roots, which the queue serves in turn. A path belongs to the longest
    // root it lies under; paths under none share one line.
    void add_root(const std::string& root);
    void remove_root(const std::string& root);
    std::string root_of(const std::string& path) const;

    const bool async_mode;

private:
    mutable std::mutex roots_mutex_;
    std::vector<std::string> roots_;
};

// Watched path to watch handle, in the order the watches were added.
using WatchMap = std::vector<std::pair<std::string, watch::WatchHandle>>;

// "/run/media/{USER}" then "/media".
std::vector<std::string> default_media_dirs();

// One pass over the media roots; gives the mount points found. A DownloadHandler learns
// each medium as a root of its own.
std::vector<std::string> check_usb_mounts_once(
    watch::Observer& observer, watch::EventHandler& event_handler, WatchMap& current_watches,
    const std::vector<std::string>* media_dirs = nullptr);

// Polls every 5 seconds until `stop_event` (when given) is set.
struct StopEvent {
    void set();
    bool is_set();
    // Waits up to `seconds`; true when the event was set.
    bool wait(double seconds);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool flag_ = false;
};
// The thread shares the watcher, handler and mapping with its starter, which may drop
// its own references before the thread ends. Without a stop event it never ends: run it
// on a detached thread, which ends with the process.
void usb_monitor_thread(std::shared_ptr<watch::Observer> observer,
                        std::shared_ptr<watch::EventHandler> event_handler,
                        std::shared_ptr<WatchMap> current_watches,
                        std::shared_ptr<StopEvent> stop_event = nullptr);

}  // namespace korvane::monitoring
