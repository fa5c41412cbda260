/*
 * Builds and tears down a monitoring session. The constructor starts the workers, then schedules a
 * recursive watch on each existing root, recording its handle in the shared watch map and its root
 * in the handler and `roots_`, then starts the watcher, the retry thread and, only if the watcher
 * started, the media thread. The retry thread and `stop` share a `RetryThread` state, which lets
 * `stop` end the thread and wait for it for a bounded time.
 */
#include "core/monitoring_session.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <variant>

#include "core/lookup_retry.h"
#include "core/rate_limiter.h"
#include "utils/console.h"

namespace korvane::monitoring {

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

MonitoringSession::MonitoringSession(const std::vector<std::string>& roots, Options options)
    : observer_(std::make_shared<watch::Observer>()),
      handler_(std::make_shared<DownloadHandler>(true)),
      watches_(std::make_shared<WatchMap>()),
      media_stop_(std::make_shared<StopEvent>()) {
    start_workers(options.num_workers);
    for (const std::string& root : roots) {
        if (!exists(root)) continue;
        if (options.announce_roots) console::say("[*] Surveillance active sur : " + root);
        auto scheduled = observer_->schedule(*handler_, root, true);
        if (const auto* failure = std::get_if<std::string>(&scheduled)) {
            if (options.announce_roots)
                console::say("[!] Impossible de surveiller " + root + ": " + *failure);
            continue;
        }
        watches_->emplace_back(root, std::get<watch::WatchHandle>(scheduled));
        handler_->add_root(root);
        roots_.push_back(root);
    }
    start_failure_ = observer_->start();
    // The retry thread starts even when the watcher failed; only the media thread depends on
    // `start_failure_` being empty.
    start_retries_();
    if (!start_failure_.empty()) return;
    try {
        std::thread(usb_monitor_thread, observer_,
                    std::static_pointer_cast<watch::EventHandler>(handler_), watches_, media_stop_)
            .detach();
    } catch (...) {
        // Without the media thread the fixed roots are still watched.
    }
}

void MonitoringSession::start_retries_() {
    auto state = std::make_shared<RetryThread>();
    std::shared_ptr<DownloadHandler> handler = handler_;
    auto analyse = [handler](const retry::RetryList::Entry& entry) {
        {
            // A new event for the file has queued it already: that analysis will do.
            std::lock_guard lock(processing_lock);
            // Inserting into the shared processing set acts as a claim: if the path is already
            // there, it is skipped.
            if (!processing_set.insert(entry.path).second) return;
        }
        try {
            handler->analyze_download(entry.path);
        } catch (...) {
            // The analysis has said what it had to.
        }
        // Reached even when the analysis throws, because the catch swallows the error, so the path
        // is always released.
        std::lock_guard lock(processing_lock);
        processing_set.erase(entry.path);
    };
    try {
        std::thread([state, analyse] {
            retry::run_retries(retry::skipped_lookups(), ratelimit::vt_limiter(), state->stop,
                               analyse);
            std::lock_guard lock(state->mutex);
            state->done = true;
            state->cv.notify_all();
        }).detach();
        // `retries_` is set only once the thread exists, so `stop` never waits for a thread that
        // was never created.
        retries_ = std::move(state);
    } catch (...) {
        // Without it, skipped files wait for their next event, as scans' files do.
    }
}

MonitoringSession::~MonitoringSession() { stop(); }

void MonitoringSession::stop() {
    // This guard makes the destructor a no-op after an explicit `stop`.
    if (stopped_) return;
    stopped_ = true;
    observer_->stop();
    observer_->join();
    stop_all_workers();
    if (retries_) {
        retries_->stop.store(true);
        // Waking the list lets a thread sleeping on it see the flag; after 1 second `stop` goes on
        // regardless.
        retry::skipped_lookups().wake();
        std::unique_lock lock(retries_->mutex);
        retries_->cv.wait_for(lock, std::chrono::seconds(1), [&] { return retries_->done; });
    }
    media_stop_->set();
}

}  // namespace korvane::monitoring
