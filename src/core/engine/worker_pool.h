#pragma once
// The worker pool behind the file events: the queue of paths, the set of paths queued or
// under analysis (a path is queued once, however many events it gets meanwhile), and the
// worker threads that take the paths due and hand them to their processor.
//
// Workers are joined with a time limit: std::thread has no timed join, so each worker
// owns a small "done" record that it sets as its very last act; `stop_all_workers` waits
// on it for up to 1 second and then joins (the thread is about to return) or abandons
// it (still inside an analysis). An abandoned worker still uses the pool: the pool's
// destructor waits for it to end, and the process's pool is never destroyed (the program
// ends without running destructors, engine.h).
//
// Thread safety: every function may be called from any thread; the set is guarded by
// `processing_lock`, held only for one test-and-insert or one removal.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/work_queue.h"

namespace korvane::engine {

class WorkerPool {
public:
    explicit WorkerPool(WorkQueue::Clock::duration settle = std::chrono::seconds(1),
                        std::shared_ptr<korvane::Clock> clock = nullptr);
    // Stops the workers, then waits for any that was abandoned while analysing.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Clears the flag, reopens the queue and starts `num_workers` more workers. With two
    // or more, the last of them serves the user's own files only.
    void start_workers(int num_workers = 2);
    // Sets the flag, closes the queue so that idle workers see it at once, and waits up
    // to 1 second for each worker; one that has not ended by then (inside a long
    // analysis) is abandoned. No worker is listed afterwards.
    void stop_all_workers();
    // Takes the next path due (waiting only for what is left of its settle time) and
    // hands it to its processor, until the flag is set.
    void worker_task(bool users_own_only = false);
    // Queues the path under `root`, in the lane of whose file it is, unless it is queued
    // or under analysis.
    void enqueue_file(const std::string& filepath, FileProcessor* handler,
                      const std::string& root = {});

    // The one step of a claimed path, for the workers and for whoever else analyses a
    // path of the set (the retries): `analyse` runs, a failure it throws has been told
    // already and stops here, and the path leaves the set.
    void run_claimed(const std::string& filepath, const std::function<void()>& analyse);

    // The set of paths queued or under analysis: `claim` is false for a path in it
    // already, else puts it there.
    bool claim(const std::string& filepath);
    void release(const std::string& filepath);
    bool is_processing(const std::string& filepath);
    bool nothing_processing();

    std::size_t worker_count();
    bool stopping() const { return stop_workers.load(); }

    WorkQueue file_queue;

private:
    struct WorkerDone {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };

    std::mutex processing_lock;
    std::set<std::string> processing_set;
    std::atomic<bool> stop_workers{false};

    // Both changed only by start_workers/stop_all_workers, under `pool_lock_`.
    std::mutex pool_lock_;
    std::vector<std::thread> worker_threads_;
    std::vector<std::shared_ptr<WorkerDone>> worker_done_;
    // Workers abandoned inside an analysis, still to end.
    std::vector<std::shared_ptr<WorkerDone>> abandoned_;
};

}  // namespace korvane::engine
