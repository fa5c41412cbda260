// The worker pool behind the file events, and the removable-media poller.
//
// Workers are joined with a time limit: std::thread has no timed join, so each worker
// owns a small "done" record that it sets as its very last act; `stop_all_workers` waits
// on it for up to 1 second and then joins (the thread is about to return) or detaches
// it (still inside an analysis). The module state is allocated once and never freed, so
// a detached worker that is still running when the process ends touches nothing that
// static destruction has already taken away.

#include "core/monitoring/monitoring.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/analysis/scanner.h"
#include "core/detection/file_place.h"
#include "utils/console.h"

namespace korvane::monitoring {

WorkQueue& file_queue = *new WorkQueue;
std::set<std::string>& processing_set = *new std::set<std::string>;
std::mutex& processing_lock = *new std::mutex;
std::vector<std::thread>& worker_threads = *new std::vector<std::thread>;
std::atomic<bool>& stop_workers = *new std::atomic<bool>(false);

namespace {

struct WorkerDone {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

// Parallel to `worker_threads`; both are changed only by start_workers/stop_all_workers.
std::vector<std::shared_ptr<WorkerDone>>& worker_done =
    *new std::vector<std::shared_ptr<WorkerDone>>;
std::mutex& pool_lock = *new std::mutex;

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// ---------------------------------------------------------------- queue

void WorkQueue::put(WorkItem item, const std::string& root) {
    item.queued_at = Clock::now();
    bool lane_was_empty;
    {
        std::lock_guard lock(mutex_);
        Lane& lane = item.users_own ? own_ : others_;
        lane_was_empty = lane.lines.empty();
        auto line = std::find_if(lane.lines.begin(), lane.lines.end(),
                                 [&](const Line& l) { return l.root == root; });
        if (line == lane.lines.end()) {
            lane.lines.push_back(Line{root, {}});
            line = std::prev(lane.lines.end());
        }
        line->items.push_back(std::move(item));
        ++size_;
    }
    // The newest item of a lane is due last, so a waiter that already waits for an
    // earlier one need not look again: only when a lane fills up do its waiters learn of
    // it (all of them, since a worker kept for the user's files cannot take another's).
    // The burst's producer, the watcher's thread, thus wakes nobody for most of its items.
    if (lane_was_empty) changed_.notify_all();
}

std::optional<WorkItem> WorkQueue::take_due(Lane& lane, Clock::time_point now,
                                            Clock::time_point* next_due) {
    std::vector<Line>& lines = lane.lines;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::size_t i = (lane.next_line + k) % lines.size();
        Line& line = lines[i];
        const Clock::time_point due = line.items.front().queued_at + settle_;
        if (due > now) {
            *next_due = std::min(*next_due, due);
            continue;
        }
        WorkItem item = std::move(line.items.front());
        line.items.pop_front();
        --size_;
        // The turn passes to the line after this one, also to a line opened after now.
        if (line.items.empty()) {
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
            lane.next_line = i;  // the line after it has moved into its place
        } else {
            lane.next_line = i + 1;
        }
        return item;
    }
    return std::nullopt;
}

std::optional<WorkItem> WorkQueue::get(double timeout_seconds, bool users_own_only) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeout_seconds));
    std::unique_lock lock(mutex_);
    for (;;) {
        if (closed_) return std::nullopt;
        const Clock::time_point now = Clock::now();
        Clock::time_point next_due = Clock::time_point::max();
        std::optional<WorkItem> item = take_due(own_, now, &next_due);
        if (!item && !users_own_only) item = take_due(others_, now, &next_due);
        if (item) {
            // Another waiter takes up what is left (it may be waiting for nothing but
            // its time-out).
            if (size_ > 0) changed_.notify_one();
            return item;
        }
        if (now >= deadline) return std::nullopt;
        // The wait releases the lock: producers, other workers and a close go on.
        changed_.wait_until(lock, std::min(deadline, next_due));
    }
}

void WorkQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

void WorkQueue::reopen() {
    std::lock_guard lock(mutex_);
    closed_ = false;
}

std::size_t WorkQueue::size() {
    std::lock_guard lock(mutex_);
    return size_;
}

void WorkQueue::set_settle_for_testing(Clock::duration settle) {
    {
        std::lock_guard lock(mutex_);
        settle_ = settle;
    }
    changed_.notify_all();
}

void set_settle_seconds_for_testing(double seconds) {
    file_queue.set_settle_for_testing(std::chrono::duration_cast<WorkQueue::Clock::duration>(
        std::chrono::duration<double>(seconds)));
}

// ---------------------------------------------------------------- pool

void worker_task(bool users_own_only) {
    while (!stop_workers.load()) {
        std::optional<WorkItem> item = file_queue.get(1.0, users_own_only);
        if (!item) continue;
        try {
            if (item->handler) item->handler->process_file(item->path);
        } catch (...) {
            // A failed analysis (a threat report that could not be written, or anything
            // else) has already said what it had to; the worker goes on.
        }
        std::lock_guard lock(processing_lock);
        processing_set.erase(item->path);
    }
}

void start_workers(int num_workers) {
    std::lock_guard pool(pool_lock);
    stop_workers.store(false);
    file_queue.reopen();
    for (int i = 0; i < num_workers; ++i) {
        auto done = std::make_shared<WorkerDone>();
        const bool users_own_only = num_workers >= 2 && i == num_workers - 1;
        try {
            worker_threads.emplace_back([done, users_own_only] {
                worker_task(users_own_only);
                std::lock_guard lock(done->mutex);
                done->done = true;
                done->cv.notify_all();
            });
        } catch (const std::exception&) {
            break;  // no more threads to be had: the pool runs with what it has
        }
        worker_done.push_back(std::move(done));
    }
}

void stop_all_workers() {
    std::lock_guard pool(pool_lock);
    stop_workers.store(true);
    file_queue.close();
    for (std::size_t i = 0; i < worker_threads.size(); ++i) {
        std::thread& t = worker_threads[i];
        if (!t.joinable()) continue;
        WorkerDone& done = *worker_done[i];
        bool ended;
        {
            std::unique_lock lock(done.mutex);
            ended = done.cv.wait_for(lock, std::chrono::seconds(1), [&] { return done.done; });
        }
        if (ended)
            t.join();
        else
            t.detach();  // still analysing: forgotten, it ends by itself or with the process
    }
    worker_threads.clear();
    worker_done.clear();
}

void enqueue_file(const std::string& filepath, DownloadHandler* handler) {
    {
        std::lock_guard lock(processing_lock);
        if (!processing_set.insert(filepath).second) return;
    }
    const bool users_own = place::is_users_own(place::place_of_path(filepath));
    file_queue.put(WorkItem{filepath, handler, {}, users_own},
                   handler ? handler->root_of(filepath) : "");
}

// ---------------------------------------------------------------- handler

void DownloadHandler::process_file(const std::string& filepath) {
    if (filepath.empty()) return;
    if (scanner::is_partial_download(filepath)) return;
    analyze_download(filepath);
}

void DownloadHandler::analyze_download(const std::string& filepath) {
    // Queued paths have had their settle time in the queue; on the watcher's own thread
    // the analysis gives it.
    const console::LineGroup lines;
    scanner::analyze_file(filepath, false, true, async_mode);
}

void DownloadHandler::on_created(const watch::FileSystemEvent& event) {
    if (event.is_directory) return;
    if (async_mode)
        enqueue_file(event.src_path, this);
    else
        process_file(event.src_path);
}

void DownloadHandler::on_moved(const watch::FileSystemEvent& event) {
    if (event.is_directory) return;
    if (async_mode)
        enqueue_file(event.dest_path, this);
    else
        process_file(event.dest_path);
}

void DownloadHandler::add_root(const std::string& root) {
    std::lock_guard lock(roots_mutex_);
    if (std::find(roots_.begin(), roots_.end(), root) == roots_.end()) roots_.push_back(root);
}

void DownloadHandler::remove_root(const std::string& root) {
    std::lock_guard lock(roots_mutex_);
    std::erase(roots_, root);
}

std::string DownloadHandler::root_of(const std::string& path) const {
    std::lock_guard lock(roots_mutex_);
    const std::string* best = nullptr;
    for (const std::string& root : roots_) {
        const bool under =
            path.starts_with(root) &&
            (path.size() == root.size() || root.ends_with('/') || path[root.size()] == '/');
        if (under && (!best || root.size() > best->size())) best = &root;
    }
    return best ? *best : std::string();
}

// ---------------------------------------------------------------- removable media

std::vector<std::string> default_media_dirs() { return place::media_roots(); }

std::vector<std::string> check_usb_mounts_once(watch::Observer& observer,
                                               watch::EventHandler& event_handler,
                                               WatchMap& current_watches,
                                               const std::vector<std::string>* media_dirs) {
    const std::vector<std::string> roots = media_dirs ? *media_dirs : default_media_dirs();
    std::vector<std::string> found;
    for (const std::string& root : roots) {
        if (!path_exists(root)) continue;
        DIR* dir = ::opendir(root.c_str());
        if (!dir) continue;
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            names.emplace_back(name);
        }
        ::closedir(dir);
        for (const std::string& name : names) {
            std::string mnt_point = root;
            if (mnt_point.empty() || mnt_point.back() != '/') mnt_point += '/';
            mnt_point += name;
            if (!is_directory(mnt_point)) continue;
            found.push_back(mnt_point);
            bool known = false;
            for (const auto& [path, handle] : current_watches) known = known || path == mnt_point;
            if (known) continue;
            console::say("[*] Nouveau lecteur détecté : " + mnt_point);
            auto result = observer.schedule(event_handler, mnt_point, true);
            if (auto* handle = std::get_if<watch::WatchHandle>(&result)) {
                current_watches.emplace_back(mnt_point, *handle);
                if (auto* downloads = dynamic_cast<DownloadHandler*>(&event_handler))
                    downloads->add_root(mnt_point);
            } else
                console::say("[!] Impossible de surveiller " + mnt_point + ": " +
                             std::get<std::string>(result));
        }
    }

    auto is_media_watch = [&](const std::string& path) {
        if (path.starts_with("/run/media/") || path.starts_with("/media/")) return true;
        for (const std::string& root : roots)
            if (path.starts_with(root)) return true;
        return false;
    };
    const WatchMap snapshot = current_watches;
    std::vector<std::string> removed;
    for (const auto& [mnt, handle] : snapshot) {
        if (!is_media_watch(mnt)) continue;
        if (std::find(found.begin(), found.end(), mnt) != found.end()) continue;
        console::say("[*] Lecteur déconnecté : " + mnt);
        observer.unschedule(handle);
        if (auto* downloads = dynamic_cast<DownloadHandler*>(&event_handler))
            downloads->remove_root(mnt);
        removed.push_back(mnt);
    }
    std::erase_if(current_watches, [&](const std::pair<std::string, watch::WatchHandle>& w) {
        return std::find(removed.begin(), removed.end(), w.first) != removed.end();
    });
    return found;
}

void StopEvent::set() {
    {
        std::lock_guard lock(mutex_);
        flag_ = true;
    }
    cv_.notify_all();
}

bool StopEvent::is_set() {
    std::lock_guard lock(mutex_);
    return flag_;
}

bool StopEvent::wait(double seconds) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return flag_; });
}

// The shared pointers are taken by value on purpose: they keep the watcher, handler and
// mapping alive for as long as the thread runs, whatever its starter drops meanwhile.
// NOLINTBEGIN(performance-unnecessary-value-param)
void usb_monitor_thread(std::shared_ptr<watch::Observer> observer,
                        std::shared_ptr<watch::EventHandler> event_handler,
                        std::shared_ptr<WatchMap> current_watches,
                        std::shared_ptr<StopEvent> stop_event) {
    // NOLINTEND(performance-unnecessary-value-param)
    for (;;) {
        if (stop_event && stop_event->is_set()) return;
        try {
            check_usb_mounts_once(*observer, *event_handler, *current_watches);
        } catch (...) {
            // The next pass comes in 5 seconds.
        }
        if (stop_event) {
            if (stop_event->wait(5.0)) return;
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(5));
        }
    }
}

}  // namespace korvane::monitoring
