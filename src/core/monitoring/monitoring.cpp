// The handler between the watcher and the worker pool, and the pool's usual names.
#include "core/monitoring/monitoring.h"

#include <algorithm>

#include "core/analysis/scanner.h"
#include "utils/console.h"

namespace korvane::monitoring {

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
    analyze_download(filepath);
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
