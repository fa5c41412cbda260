#pragma once
// The engine: everything that the analyses of one process share, built once at start-up
// and handed to the analysis, the monitoring session and the folder scan. It owns the
// verdict cache, the quota limiter, the answers learnt by digest, the list of lookups to
// make again, the list of second looks, the alert digest with its sender, the other users'
// files known to be threats, the worker pool,
// and the settings of the analysis (where reports go, how long a download settles, the
// test hooks).
//
// One lifetime: the engine outlives every thread it starts. `stop` joins them, or
// abandons a worker still inside an analysis, in one place; the process's engine is never
// destroyed, because the program ends through `end_process`, which writes out what is due
// and leaves without running destructors under a thread's feet. An engine of a test is
// destroyed as usual: its destructor waits for what it abandoned.
//
// The module-level names (`cache::scan_cache`, `ratelimit::vt_limiter`, ...) are views on
// the process's engine, the one that `CurrentEngine` installs.
//
// Thread safety: the parts guard themselves; construct, install and stop from one thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/alerts/alert_digest.h"
#include "core/detection/cache.h"
#include "core/detection/known_threats.h"
#include "core/engine/worker_pool.h"
#include "core/lookup/answer_memo.h"
#include "core/lookup/lookup_retry.h"
#include "core/lookup/rate_limiter.h"
#include "core/lookup/second_look.h"
#include "core/lookup/virustotal.h"
#include "core/quarantine/quarantine.h"

namespace korvane::engine {

// Points of a test in the analysis; none is set in the program.
struct AnalysisHooks {
    // As the wait before analysing a download begins.
    std::function<void()> before_settle;
    // Once the file is opened and its size taken, before it is read.
    std::function<void()> after_pin;
    // Between the verdict on a threat and its quarantine.
    std::function<void()> before_quarantine;
};

struct EngineOptions {
    // Each empty one comes from the settings.
    std::string cache_file;
    std::string quota_file;
    std::string second_look_file;
    std::string retry_file;
    std::string reports_dir;
    // Where threats are kept apart, and the points where a test stops a move.
    quarantine::StoreOptions quarantine;
    // How the cache's stores reach its file: within SAVE_DELAY, by a thread of its own.
    std::optional<cache::SavePolicy> cache_policy;
    // The VirusTotal service; the settings' when empty.
    std::optional<scanner::VirusTotalEndpoint> lookup;
    // The one clock of the engine (core/clock.h); the system's when empty. A test's clock
    // also takes the alert digest off its own thread: summaries then go at `send_due`.
    std::shared_ptr<Clock> clock;
    // The wait that a download gets before it is read, when its event came straight to
    // the analysis; and the same wait in the queue of the worker pool.
    std::chrono::duration<double> download_settle{1.0};
    AnalysisHooks hooks;
};

class Engine {
public:
    explicit Engine(EngineOptions options = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    cache::ScanCache& cache() { return cache_; }
    ratelimit::VirusTotalRateLimiter& limiter() { return limiter_; }
    scanner::AnswerMemo& answers() { return answers_; }
    retry::RetryList& retries() { return retries_; }
    second_look::SecondLookList& second_looks() { return second_looks_; }
    alerts::AlertDispatcher& alerts() { return alerts_; }
    detection::KnownThreats& others_threats() { return others_threats_; }
    WorkerPool& pool() { return pool_; }

    const std::shared_ptr<Clock>& clock() const { return clock_; }
    const quarantine::StoreOptions& store() const { return options_.quarantine; }
    const AnalysisHooks& hooks() const { return options_.hooks; }
    // For a test, before it analyses.
    AnalysisHooks& hooks() { return options_.hooks; }
    std::chrono::duration<double> download_settle() const { return options_.download_settle; }
    // Both waits at once: a test that wants its downloads analysed at once.
    void set_download_settle(std::chrono::duration<double> settle);

    const scanner::VirusTotalEndpoint& lookup() const { return lookup_; }
    // A key to ask VirusTotal with.
    bool has_api_key() const { return scanner::has_api_key(lookup_); }
    // The lookup of a digest through this engine's limiter and answers, for a file of the
    // user's own or not (answer_memo.h).
    scanner::ScanResult check_virustotal(const std::string& file_hash, bool wait_for_quota,
                                         ratelimit::Share share, bool users_own = true);

    // A clean verdict reached without a key says only that the local signature was not
    // found. It is remembered all the same (a scan without a key stays fast), and marked
    // beside the cache: an engine that starts with a key then forgets every clean verdict
    // once, so that nothing judged without VirusTotal passes later for checked by it.
    void note_clean_without_lookup();

    // Stops the workers (each given up to 1 second) and the alert sender, then writes out
    // what is due: the cache, the list of lookups to make again, the held notices. Only
    // the first call stops; each call writes.
    void stop();

private:
    EngineOptions options_;
    std::shared_ptr<Clock> clock_;
    scanner::VirusTotalEndpoint lookup_;
    cache::ScanCache cache_;
    ratelimit::VirusTotalRateLimiter limiter_;
    scanner::AnswerMemo answers_{scanner::AnswerMemo::MAX_ENTRIES, clock_};
    retry::RetryList retries_;
    second_look::SecondLookList second_looks_;
    alerts::AlertDispatcher alerts_;
    detection::KnownThreats others_threats_;
    WorkerPool pool_;
    const std::string unchecked_mark_;
    std::atomic<bool> marked_unchecked_{false};
    bool stopped_ = false;
};

// Makes an engine the process's for as long as this lives (the start-up's, or a test's),
// its quarantine store with it, then gives the place back to the one before.
class CurrentEngine {
public:
    explicit CurrentEngine(Engine& engine);
    ~CurrentEngine();
    CurrentEngine(const CurrentEngine&) = delete;
    CurrentEngine& operator=(const CurrentEngine&) = delete;

private:
    quarantine::CurrentStore store_;
    Engine* previous_;
};

// The process's engine. Calling it with none installed is a fault of the program: it
// ends with a message.
Engine& current();
bool has_current();

// The one end of the program, whichever way it ends: lets a quarantine move under way
// finish, stops the process's engine and writes out what is due (the cache, the list of
// lookups to make again, the held notices, the held console lines), then ends the process with
// `status` without running destructors.
[[noreturn]] void end_process(int status);

}  // namespace korvane::engine

// The module-level names, as views on the process's engine.
namespace korvane::cache {
ScanCache& scan_cache();
// Writes out what the process's cache has not saved yet, when there is a process engine.
void flush_scan_cache();
}  // namespace korvane::cache

namespace korvane::ratelimit {
VirusTotalRateLimiter& vt_limiter();
}  // namespace korvane::ratelimit

namespace korvane::scanner {
AnswerMemo& answer_memo();
// The lookup with the process's settings, limiter and answers.
ScanResult check_virustotal(const std::string& file_hash, bool wait_for_quota = false,
                            ratelimit::Share share = ratelimit::Share::own);
}  // namespace korvane::scanner

namespace korvane::retry {
RetryList& skipped_lookups();
}  // namespace korvane::retry

namespace korvane::second_look {
SecondLookList& second_looks();
}  // namespace korvane::second_look

namespace korvane::alerts {
void notify_threat(bool users_own, bool quarantined, const std::string& title,
                   const std::string& message);
void notify_safe(const std::string& filepath);
std::optional<std::string> report_threat(bool users_own, const std::string& filepath,
                                         const std::string& file_hash,
                                         const scanner::ScanResult& scan_result, bool quarantined);
void send_held_notices();
}  // namespace korvane::alerts
