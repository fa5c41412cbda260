#include "core/engine/worker_pool.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "core/detection/file_place.h"

namespace korvane::engine {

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
    while (!stop_workers.load()) {
        std::optional<WorkItem> item = file_queue.get(1.0, users_own_only);
        if (!item) continue;
        run_claimed(item->path, [&] {
            if (item->handler) item->handler->process_file(item->path);
        });
    }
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
        auto done = std::make_shared<WorkerDone>();
        const bool users_own_only = num_workers >= 2 && i == num_workers - 1;
        try {
            worker_threads_.emplace_back([this, done, users_own_only] {
                worker_task(users_own_only);
                std::lock_guard lock(done->mutex);
                done->done = true;
                done->cv.notify_all();
            });
        } catch (const std::exception&) {
            break;  // no more threads to be had: the pool runs with what it has
        }
        worker_done_.push_back(std::move(done));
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
    const bool users_own = place::is_users_own(place::place_of_path(filepath));
    // Another user's path past their bound is dropped (its folder marked): not queued.
    if (!file_queue.put(WorkItem{filepath, handler, {}, users_own}, root)) release(filepath);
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
    return worker_threads_.size();
}

}  // namespace korvane::engine
