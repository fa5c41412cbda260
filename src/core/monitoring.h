#pragma once
// From file events to analyses: the handler queues each new file's path (once, however
// many events it gets while queued or analysed) and two worker threads analyse them as
// downloads. Also the removable-media watcher, which polls the media roots every
// 5 seconds and adds or removes recursive watches as media come and go.
//
// Thread safety: the queue synchronises itself; `processing_set` is guarded by
// `processing_lock`, held only for one test-and-insert or one removal.

#include <atomic>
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
};

// An unbounded FIFO queue safe for several threads.
class WorkQueue {
public:
    void put(WorkItem item);
    // Waits up to `timeout_seconds` for an item.
    std::optional<WorkItem> get(double timeout_seconds);
    void task_done();
    std::size_t size();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<WorkItem> items_;
    std::size_t unfinished_ = 0;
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

void start_workers(int num_workers = 2);
// Sets the flag and waits up to 1 second for each worker; one that has not ended by then
// (inside a long analysis) is detached and forgotten. The list is empty afterwards, so
// the process may end at any time after this without waiting for anything.
void stop_all_workers();
void worker_task();
void enqueue_file(const std::string& filepath, DownloadHandler* handler);

class DownloadHandler : public watch::EventHandler {
public:
    explicit DownloadHandler(bool async_mode = false) : async_mode(async_mode) {}
    // Drops empty paths and partial downloads (".part", ".crdownload", ".tmp", compared
    // case-sensitively), then calls `analyze_download`. A failure of the analysis
    // (korvane::scanner::ReportWriteError) goes to the caller.
    virtual void process_file(const std::string& filepath);
    // analyze_file(filepath, is_full_scan=false, is_download=true); its verdict is unused.
    virtual void analyze_download(const std::string& filepath);
    void on_created(const watch::FileSystemEvent& event) override;
    void on_moved(const watch::FileSystemEvent& event) override;

    const bool async_mode;
};

// Watched path to watch handle, in the order the watches were added.
using WatchMap = std::vector<std::pair<std::string, watch::WatchHandle>>;

// "/run/media/{USER}" then "/media".
std::vector<std::string> default_media_dirs();

// One pass over the media roots; gives the mount points found.
std::vector<std::string> check_usb_mounts_once(watch::Observer& observer,
                                               watch::EventHandler& event_handler,
                                               WatchMap& current_watches,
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
