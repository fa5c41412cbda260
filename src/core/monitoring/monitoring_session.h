#pragma once
// One run of real-time protection, as both front ends start and stop it: the workers,
// one handler in the asynchronous mode, a watcher over each existing root, the
// removable-media thread, and the thread that looks up again the files the quota turned
// away (lookup_retry.h), which no single file holds: a long read goes on in the pool.
// The stop keeps the one order that matters: the watcher ends
// before the workers, so no event is queued for a pool that is going away.
//
// Thread safety: construct and stop from one thread at a time; `stop` may come from a
// tray callback on another thread than the constructor's, as long as the two never run
// together.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/engine.h"
#include "core/monitoring/monitoring.h"
#include "platform/inotify_watcher.h"

namespace korvane::monitoring {

class MonitoringSession {
public:
    struct Options {
        // Console lines for the roots: "[*] Surveillance active sur : {d}" before each
        // attempt, "[!] Impossible de surveiller {d}: {e}" when it fails. Silent otherwise.
        bool announce_roots = false;
        int num_workers = 2;
    };

    // Starts the workers, watches each root that exists (a missing one is passed over
    // silently), starts the watcher and then the media thread. When the watcher cannot
    // start, `start_failure` says why, no media thread runs, and the workers run until
    // `stop`.
    // Analyses through `engine`, the process's when none is given.
    MonitoringSession(const std::vector<std::string>& roots, Options options,
                      engine::Engine* engine = nullptr);
    ~MonitoringSession();
    MonitoringSession(const MonitoringSession&) = delete;
    MonitoringSession& operator=(const MonitoringSession&) = delete;

    // Empty when the watcher runs.
    const std::string& start_failure() const { return start_failure_; }
    // The roots that are watched, in order.
    const std::vector<std::string>& roots() const { return roots_; }
    const std::shared_ptr<watch::Observer>& observer() const { return observer_; }
    const std::shared_ptr<DownloadHandler>& handler() const { return handler_; }

    // Stops the watcher and waits for its end, then the workers (up to 1 second each),
    // then the retries (up to 1 second) and the media thread. Only the first call does
    // anything.
    void stop();

    // Shared with the retry thread, which may outlive the session by an analysis.
    struct RetryThread {
        std::atomic<bool> stop{false};
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };

private:
    void start_retries_();
    engine::Engine& engine_;
    std::shared_ptr<RetryThread> retries_;
    std::shared_ptr<watch::Observer> observer_;
    std::shared_ptr<DownloadHandler> handler_;
    // What a look again handed to the pool is given to.
    std::shared_ptr<engine::FileProcessor> again_;
    // Handed to the media thread, which alone touches it once it runs.
    std::shared_ptr<WatchMap> watches_;
    std::shared_ptr<StopEvent> media_stop_;
    std::vector<std::string> roots_;
    std::string start_failure_;
    bool stopped_ = false;
};

}  // namespace korvane::monitoring
