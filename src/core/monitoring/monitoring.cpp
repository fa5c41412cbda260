// The handler between the watcher and the worker pool, and the pool's usual names.
#include "core/monitoring/monitoring.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/analysis/scanner.h"
#include "utils/console.h"
#include "utils/pinned_file.h"

namespace korvane::monitoring {

namespace {

// The line of the queue where the files waiting for their writer wait out their bound.
constexpr const char* AWAITING_LINE = "\x01awaiting-writer";

// True when some process holds the file open for writing: the kernel then refuses a read
// lease (EAGAIN). Only the file's owner may ask, so another user's file answers false.
bool open_for_writing(const std::string& path) {
    fs::PinnedFile file;
    int errnum = 0;
    if (fs::pin_file(path, file, errnum) != fs::PinStatus::ok || file.fd.get() < 0) return false;
    if (::fcntl(file.fd.get(), F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(file.fd.get(), F_SETLEASE, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

}  // namespace

engine::WorkerPool& worker_pool() { return engine::current().pool(); }
void start_workers(int num_workers) { worker_pool().start_workers(num_workers); }
void stop_all_workers() { worker_pool().stop_all_workers(); }
void worker_task(bool users_own_only) { worker_pool().worker_task(users_own_only); }

void enqueue_file(const std::string& filepath, DownloadHandler* handler) {
    engine::WorkerPool& pool = handler ? handler->engine().pool() : worker_pool();
    pool.enqueue_file(filepath, handler, handler ? handler->root_of(filepath) : "");
}

DownloadHandler::DownloadHandler(bool async_mode, engine::Engine* engine)
    : async_mode(async_mode), engine_(engine) {}

void DownloadHandler::process_file(const std::string& filepath) {
    if (filepath.empty()) return;
    if (scanner::is_partial_download(filepath)) return;
    if (!async_mode || !waits_for_writer_(filepath)) analyze_download(filepath);
    look_at_marks_();
}

bool DownloadHandler::waits_for_writer_(const std::string& filepath) {
    const auto now = std::chrono::steady_clock::now();
    bool waiting;
    {
        std::lock_guard lock(awaiting_mutex_);
        auto it = awaiting_.find(filepath);
        waiting = it != awaiting_.end();
        if (waiting && now >= it->second) {
            // Waited long enough: judged as it is now, and again at its close.
            awaiting_.erase(it);
            return false;
        }
    }
    const bool writing = open_for_writing(filepath);
    std::lock_guard lock(awaiting_mutex_);
    if (!writing) {
        awaiting_.erase(filepath);
        return false;
    }
    if (waiting) return true;  // the end of its wait is queued already
    if (awaiting_.size() >= MAX_AWAITING) return false;
    awaiting_.emplace(filepath, now + writer_wait_);
    // The close queues it again; this item comes at the end of the wait, and is judged
    // then whatever the writer does.
    engine().pool().file_queue.put(WorkItem{filepath, this, {}, true}, AWAITING_LINE, writer_wait_);
    return true;
}

void DownloadHandler::set_writer_wait_for_testing(std::chrono::steady_clock::duration wait) {
    std::lock_guard lock(awaiting_mutex_);
    writer_wait_ = wait;
}

void DownloadHandler::look_at_marks_() {
    if (!async_mode) return;
    for (const WorkQueue::Mark& mark : engine().pool().file_queue.take_marks()) {
        std::shared_ptr<watch::FolderLook> look;
        {
            std::lock_guard lock(roots_mutex_);
            std::size_t best = 0;
            for (const auto& [root, port] : looks_) {
                const bool under = mark.folder.starts_with(root) &&
                                   (mark.folder.size() == root.size() || root.ends_with('/') ||
                                    mark.folder[root.size()] == '/');
                if (under && root.size() >= best) {
                    best = root.size();
                    look = port.lock();
                }
            }
        }
        if (look) look->look_again(mark.folder, mark.since);
    }
}

void DownloadHandler::analyze_download(const std::string& filepath) { analyse_(filepath, false); }

void DownloadHandler::analyze_again(const std::string& filepath) { analyse_(filepath, true); }

void DownloadHandler::analyse_(const std::string& filepath, bool look_again) {
    // Queued paths have had their settle time in the queue; on the watcher's own thread
    // the analysis gives it.
    const console::LineGroup lines;
    scanner::AnalysisRequest request;
    request.path = filepath;
    request.source = scanner::Source::download;
    request.settled = async_mode || look_again;
    request.look_again = look_again;
    const scanner::AnalysisOutcome outcome = scanner::analyze(engine(), request);
    scanner::follow_up_download(engine(), filepath, outcome);
}

void DownloadHandler::queue_or_process_(const std::string& filepath) {
    if (async_mode)
        engine().pool().enqueue_file(filepath, this, root_of(filepath));
    else
        process_file(filepath);
}

void DownloadHandler::on_created(const watch::FileSystemEvent& event) {
    if (!event.is_directory) queue_or_process_(event.src_path);
}

void DownloadHandler::on_moved(const watch::FileSystemEvent& event) {
    if (!event.is_directory) queue_or_process_(event.dest_path);
}

void DownloadHandler::on_closed(const watch::FileSystemEvent& event) {
    if (!event.is_directory) queue_or_process_(event.src_path);
}

void DownloadHandler::on_incomplete(const watch::FileSystemEvent& event, std::int64_t since) {
    if (!async_mode) return;
    engine().pool().file_queue.mark(event.src_path, since);
    // Nothing of theirs may be queued to bring the look about: it is tried now.
    look_at_marks_();
}

void DownloadHandler::on_scheduled(const std::string& path,
                                   const std::weak_ptr<watch::FolderLook>& look) {
    std::lock_guard lock(roots_mutex_);
    looks_[path] = look;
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

}  // namespace korvane::monitoring
