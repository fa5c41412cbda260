#include "core/engine/worker_pool.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "core/detection/file_place.h"

namespace korvane::engine {

namespace {

thread_local ReadTerms* current_terms = nullptr;

}  // namespace

ReadTerms* read_terms() { return current_terms; }

ScopedReadTerms::ScopedReadTerms(ReadTerms& terms) : previous_(current_terms) {
    current_terms = &terms;
}

ScopedReadTerms::~ScopedReadTerms() { current_terms = previous_; }

// One worker's terms, and what came of its current item.
class WorkerPool::Worker final : public ReadTerms {
public:
    Worker(WorkerPool& pool, bool own_only, bool extra)
        : pool_(pool), own_only_(own_only), extra_(extra) {}

    bool may_read(uid_t owner) override {
        // A file of another user's keeps neither the user's lane's turn nor a worker
        // kept for the user.
        if (place::owned_by_user(owner) || (!own_only_ && !from_own_lane_)) return true;
        handed_on_ = true;
        return false;
    }

    bool read_on_when_long() override {
        if (!long_) {
            long_ = true;
            pool_.went_long_();
        }
        return true;
    }

    WorkerPool& pool_;
    const bool own_only_;
    const bool extra_;
    bool from_own_lane_ = false;
    bool handed_on_ = false;
    bool long_ = false;
};

WorkerPool::WorkerPool(WorkQueue::Clock::duration settle, std::shared_ptr<korvane::Clock> clock)
    : file_queue(settle, std::move(clock)) {}

WorkerPool::~WorkerPool() {
    stop_all_workers();
    std::lock_guard pool(pool_lock_);
    for (const auto& done : abandoned_) {
        std::unique_lock lock(done->mutex);
        done->cv.wait(lock, [&] { return done->done; });
    }
}

void WorkerPool::worker_task(bool users_own_only) {
    {
        std::lock_guard lock(duty_lock_);
        ++serving_;
    }
    Worker worker(*this, users_own_only, false);
    serve_(worker);
}

void WorkerPool::serve_(Worker& worker) {
    const ScopedReadTerms terms(worker);
    while (!stop_workers.load()) {
        if (worker.extra_ && retire_(worker)) return;
        std::optional<WorkItem> item = file_queue.get(1.0, worker.own_only_);
        if (!item) continue;
        worker.from_own_lane_ = item->users_own;
        worker.handed_on_ = false;
        worker.long_ = false;
        try {
            if (item->handler) item->handler->process_file(item->path);
        } catch (...) {
            // A failed analysis has said what it had to; the worker goes on.
        }
        if (worker.long_) long_read_ended_();
        if (worker.handed_on_) {
            // Still claimed: it goes, unread, to the other lane, on a line of its own for
            // the files handed on.
            file_queue.put(WorkItem{item->path, item->handler, {}, false});
        } else {
            release(item->path);
        }
    }
    std::lock_guard lock(duty_lock_);
    --serving_;
    if (worker.extra_) --extras_;
}

void WorkerPool::went_long_() {
    bool wanted = false;
    {
        std::lock_guard lock(duty_lock_);
        ++long_reads_;
        wanted = serving_ - long_reads_ <= 0 && extras_ < MAX_EXTRA_WORKERS;
    }
    if (!wanted || stop_workers.load()) return;
    // Never waits on a start or a stop, which may be waiting for this very worker; one
    // under way makes the extra worker needless.
    std::unique_lock pool(pool_lock_, std::try_to_lock);
    if (!pool.owns_lock() || stop_workers.load()) return;
    start_thread_(true, true);
}

void WorkerPool::long_read_ended_() {
    std::lock_guard lock(duty_lock_);
    --long_reads_;
}

bool WorkerPool::retire_(const Worker& worker) {
    std::lock_guard lock(duty_lock_);
    // Another worker, not inside a long read, is free for the user's files.
    if (!worker.extra_ || serving_ - long_reads_ < 2) return false;
    --serving_;
    --extras_;
    return true;
}

void WorkerPool::start_thread_(bool users_own_only, bool extra) {
    // The extra workers that have ended leave the lists.
    for (std::size_t i = worker_threads_.size(); i-- > 0;) {
        bool ended;
        {
            std::lock_guard lock(worker_done_[i]->mutex);
            ended = worker_done_[i]->done;
        }
        if (!ended) continue;
        worker_threads_[i].join();
        worker_threads_.erase(worker_threads_.begin() + static_cast<std::ptrdiff_t>(i));
        worker_done_.erase(worker_done_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    {
        // Counted before it runs: a second long read meanwhile sees it. An extra one is
        // asked for again here, where no other can be started meanwhile.
        std::lock_guard lock(duty_lock_);
        if (extra && (serving_ - long_reads_ > 0 || extras_ >= MAX_EXTRA_WORKERS)) return;
        ++serving_;
        if (extra) ++extras_;
    }
    auto done = std::make_shared<WorkerDone>();
    try {
        worker_threads_.emplace_back([this, done, users_own_only, extra] {
            Worker worker(*this, users_own_only, extra);
            serve_(worker);
            std::lock_guard lock(done->mutex);
            done->done = true;
            done->cv.notify_all();
        });
    } catch (const std::exception&) {
        std::lock_guard lock(duty_lock_);
        --serving_;
        if (extra) --extras_;
        throw;
    }
    worker_done_.push_back(std::move(done));
}

void WorkerPool::run_claimed(const std::string& filepath, const std::function<void()>& analyse) {
    try {
        analyse();
    } catch (...) {
        // A failed analysis (a threat report that could not be written, or anything else)
        // has already said what it had to; the caller goes on.
    }
    release(filepath);
}

void WorkerPool::start_workers(int num_workers) {
    std::lock_guard pool(pool_lock_);
    stop_workers.store(false);
    file_queue.reopen();
    for (int i = 0; i < num_workers; ++i) {
        const bool users_own_only = num_workers >= 2 && i == num_workers - 1;
        try {
            start_thread_(users_own_only, false);
        } catch (const std::exception&) {
            break;  // no more threads to be had: the pool runs with what it has
        }
    }
}

void WorkerPool::stop_all_workers() {
    std::lock_guard pool(pool_lock_);
    stop_workers.store(true);
    file_queue.close();
    for (std::size_t i = 0; i < worker_threads_.size(); ++i) {
        std::thread& t = worker_threads_[i];
        if (!t.joinable()) continue;
        WorkerDone& done = *worker_done_[i];
        bool ended;
        {
            std::unique_lock lock(done.mutex);
            ended = done.cv.wait_for(lock, std::chrono::seconds(1), [&] { return done.done; });
        }
        if (ended) {
            t.join();
        } else {
            t.detach();  // still analysing: it ends by itself, or with the process
            abandoned_.push_back(worker_done_[i]);
        }
    }
    worker_threads_.clear();
    worker_done_.clear();
}

void WorkerPool::enqueue_file(const std::string& filepath, FileProcessor* handler,
                              const std::string& root) {
    if (!claim(filepath)) return;
    // A guess that orders the queue; the file opened decides where it is read.
    const bool users_own = place::is_users_own(place::place_of_path(filepath));
    // Another user's path past their bound is dropped (its folder marked): not queued.
    if (!file_queue.put(WorkItem{filepath, handler, {}, users_own}, root)) release(filepath);
}

void WorkerPool::hand_over(const std::string& filepath, FileProcessor* handler, bool users_own,
                           const std::string& root) {
    file_queue.put(WorkItem{filepath, handler, {}, users_own}, root);
}

bool WorkerPool::claim(const std::string& filepath) {
    std::lock_guard lock(processing_lock);
    return processing_set.insert(filepath).second;
}

void WorkerPool::release(const std::string& filepath) {
    std::lock_guard lock(processing_lock);
    processing_set.erase(filepath);
}

bool WorkerPool::is_processing(const std::string& filepath) {
    std::lock_guard lock(processing_lock);
    return processing_set.count(filepath) > 0;
}

bool WorkerPool::nothing_processing() {
    std::lock_guard lock(processing_lock);
    return processing_set.empty();
}

std::size_t WorkerPool::worker_count() {
    std::lock_guard pool(pool_lock_);
    std::size_t running = 0;
    for (const auto& done : worker_done_) {
        std::lock_guard lock(done->mutex);
        if (!done->done) ++running;
    }
    return running;
}

int WorkerPool::long_reads() {
    std::lock_guard lock(duty_lock_);
    return long_reads_;
}

}  // namespace korvane::engine
