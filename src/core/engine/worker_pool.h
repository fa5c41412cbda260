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
// No single file holds the user's files back, whatever lane it came from. The lane that
// a path is queued in is a guess made from a look at its name; the file opened decides
// (read_terms below): a file of another user's that comes out of the user's own lane,
// or that a worker kept for the user's files opens, is not read there but handed to the
// other lane. And a read that goes on long (a giant or sparse file, a slow medium: past
// LONG_READ_BYTES or LONG_READ_SECONDS) takes its worker out of the count of those free
// for the user's files; when none is left, the pool starts one more, kept for the
// user's own files, up to MAX_EXTRA_WORKERS. An extra worker ends once another worker
// is free again. Another user's giant files thus cost at most the workers that are not
// kept for the user, and never start one.
//
// Thread safety: every function may be called from any thread; the set is guarded by
// `processing_lock`, held only for one test-and-insert or one removal.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/work_queue.h"

namespace korvane::engine {

// Past either mark a read is a long one.
inline constexpr std::uint64_t LONG_READ_BYTES = std::uint64_t{128} << 20;
inline constexpr double LONG_READ_SECONDS = 1.0;

// What the thread that runs an analysis lets one file cost it: the worker pool sets them
// for its workers, the thread of the lookups made again for its own. The analysis asks
// them once the file is opened, and once when its reading becomes a long one.
class ReadTerms {
public:
    virtual ~ReadTerms() = default;
    // The file opened is `owner`'s. False: it is not read here; the analysis ends
    // without a word, and the thread hands the file on.
    virtual bool may_read(uid_t owner) = 0;
    // The read has passed a mark. False: it stops, and the thread hands the file on.
    virtual bool read_on_when_long() = 0;
};

// The terms of the calling thread while a ScopedReadTerms lives on it; else none (read
// everything, as a scan does).
ReadTerms* read_terms();

class ScopedReadTerms {
public:
    explicit ScopedReadTerms(ReadTerms& terms);
    ~ScopedReadTerms();
    ScopedReadTerms(const ScopedReadTerms&) = delete;
    ScopedReadTerms& operator=(const ScopedReadTerms&) = delete;

private:
    ReadTerms* previous_;
};

class WorkerPool {
public:
    explicit WorkerPool(WorkQueue::Clock::duration settle = std::chrono::seconds(1),
                        std::shared_ptr<korvane::Clock> clock = nullptr);
    // Stops the workers, then waits for any that was abandoned while analysing.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Beyond the workers started, for long reads of the user's own files.
    static constexpr int MAX_EXTRA_WORKERS = 4;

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
    // Queues a path that the caller has claimed already, in the lane it names; the claim
    // goes with it to the worker that takes it.
    void hand_over(const std::string& filepath, FileProcessor* handler, bool users_own,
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

    // The workers running, extra ones included.
    std::size_t worker_count();
    // Workers inside a long read.
    int long_reads();
    bool stopping() const { return stop_workers.load(); }

    WorkQueue file_queue;

private:
    struct WorkerDone {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    class Worker;
    friend class Worker;

    void serve_(Worker& worker);
    // A worker's read became a long one / its analysis ended after one.
    void went_long_();
    void long_read_ended_();
    // True when `worker`, an extra one, is no longer needed: it is then no longer counted.
    bool retire_(const Worker& worker);
    void start_thread_(bool users_own_only, bool extra);

    std::mutex processing_lock;
    std::set<std::string> processing_set;
    std::atomic<bool> stop_workers{false};

    // Both changed only by start_workers/stop_all_workers, under `pool_lock_`.
    std::mutex pool_lock_;
    std::vector<std::thread> worker_threads_;
    std::vector<std::shared_ptr<WorkerDone>> worker_done_;
    // Workers abandoned inside an analysis, still to end.
    std::vector<std::shared_ptr<WorkerDone>> abandoned_;

    // How many workers serve, how many of them are inside a long read, how many are
    // extra; under `duty_lock_`, never held with another lock.
    std::mutex duty_lock_;
    int serving_ = 0;
    int long_reads_ = 0;
    int extras_ = 0;
};

}  // namespace korvane::engine
