#pragma once
// From file events to analyses: the handler queues each new file's path in the worker
// pool of the process's engine (once, however many events it gets while queued or
// analysed), and the pool's workers analyse them as downloads. The removable-media
// watcher is in media_watch.h.
//
// A file is judged whole: one that its writer still holds open for writing when its turn
// comes (a download written slowly) waits for its close, up to WRITER_WAIT, and is then
// judged as it is; a file closed after writing is queued again, so that what was written
// after an analysis is judged too (an unchanged file is answered from memory, silently).
// Whether a writer holds the file is asked of the kernel: no read lease can be had on a
// file open for writing; it can be asked for the user's own files only, which are the
// ones whose writer deserves the wait.
//
// Another user's backlog is bounded in the queue: the folders of what was dropped, and
// those that a listing left incomplete, are looked at again through the watcher once
// their lane has emptied.
//
// Thread safety: the pool guards itself (engine/worker_pool.h); the handler's roots are
// guarded by its own lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/engine.h"
#include "core/engine/work_queue.h"
#include "core/engine/worker_pool.h"
#include "core/monitoring/media_watch.h"
#include "platform/inotify_watcher.h"

namespace korvane::monitoring {

using engine::WorkItem;
using engine::WorkQueue;

class DownloadHandler;

// The pool of the process's engine, and its actions under their usual names.
engine::WorkerPool& worker_pool();
void start_workers(int num_workers = 2);
void stop_all_workers();
void worker_task(bool users_own_only = false);
// Queues the path under its handler's root, in the lane of whose file it is, unless it is
// queued or under analysis.
void enqueue_file(const std::string& filepath, DownloadHandler* handler);

class DownloadHandler : public watch::EventHandler, public engine::FileProcessor {
public:
    // Analyses through `engine`, the process's (at each analysis) when none is given.
    explicit DownloadHandler(bool async_mode = false, engine::Engine* engine = nullptr);
    // Drops empty paths and partial downloads (".part", ".crdownload", ".tmp", compared
    // case-sensitively), then calls `analyze_download`. A failure of the analysis
    // (korvane::scanner::ReportWriteError) goes to the caller.
    void process_file(const std::string& filepath) override;
    // The analysis of a download, its verdict unused; a lookup that the quota turned away
    // and the user's own file unknown to VirusTotal are kept for later. In the
    // asynchronous mode the queue has given the file its settle time already.
    virtual void analyze_download(const std::string& filepath);
    // The same for a second look, passing over the remembered verdict.
    void analyze_again(const std::string& filepath);
    void on_created(const watch::FileSystemEvent& event) override;
    void on_moved(const watch::FileSystemEvent& event) override;
    // Queued again: what was written since the last analysis is judged.
    void on_closed(const watch::FileSystemEvent& event) override;
    // The folder is marked in the queue, to be looked at again once another user's lane
    // has emptied.
    void on_incomplete(const watch::FileSystemEvent& event, std::int64_t since) override;
    void on_scheduled(const std::string& path,
                      const std::weak_ptr<watch::FolderLook>& look) override;

    // How long the first analysis of a file open for writing waits for its close.
    static constexpr std::chrono::seconds WRITER_WAIT{30};
    // How many files may wait so at once; past them a file is judged at its turn.
    static constexpr std::size_t MAX_AWAITING = 256;
    void set_writer_wait_for_testing(std::chrono::steady_clock::duration wait);

    // The watched roots, which the queue serves in turn. A path belongs to the longest
    // root it lies under; paths under none share one line.
    void add_root(const std::string& root);
    void remove_root(const std::string& root);
    std::string root_of(const std::string& path) const;

    engine::Engine& engine() const { return engine_ ? *engine_ : engine::current(); }

    const bool async_mode;

private:
    void queue_or_process_(const std::string& filepath);
    void analyse_(const std::string& filepath, bool look_again);
    // True when the file's analysis is put off until its writer closes it.
    bool waits_for_writer_(const std::string& filepath);
    void look_at_marks_();

    engine::Engine* const engine_;
    mutable std::mutex roots_mutex_;
    std::vector<std::string> roots_;
    std::map<std::string, std::weak_ptr<watch::FolderLook>> looks_;  // by watched root

    std::mutex awaiting_mutex_;
    // Files whose analysis waits for their writer, with the end of that wait.
    std::map<std::string, std::chrono::steady_clock::time_point> awaiting_;
    std::chrono::steady_clock::duration writer_wait_ = WRITER_WAIT;
};

}  // namespace korvane::monitoring
