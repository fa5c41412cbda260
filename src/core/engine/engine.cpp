/*
 * Builds the engine from its options and keeps one engine at a time in a process-wide atomic slot,
 * which the module-level functions at the end reach through `current`. `CurrentEngine` swaps an
 * engine into that slot and puts the previous one back when it is destroyed, so installs must
 * nest. At start-up the constructor drops the cached clean verdicts once, if a key is present and
 * the unchecked mark file exists. `note_clean_without_lookup` creates that mark. `stop` and
 * `end_process` write out the cache, the retry list and the held notices.
 */
#include "core/engine/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "config.h"
#include "core/quarantine/quarantine.h"
#include "utils/console.h"
#include "utils/descriptor.h"
#include "utils/fs.h"

namespace korvane::engine {

namespace {

// Null until a `CurrentEngine` lives; while it is null, `current` aborts.
std::atomic<Engine*> installed{nullptr};

// A given policy is copied whole; otherwise only its delay is set, to SAVE_DELAY. Either way a
// missing clock is taken from the engine's clock, so the cache's save timing follows a test's
// clock too.
cache::SavePolicy save_policy(const std::optional<cache::SavePolicy>& given,
                              const std::shared_ptr<Clock>& clock) {
    cache::SavePolicy policy;
    if (given) {
        policy = *given;
    } else {
        policy.delay = cache::ScanCache::SAVE_DELAY;
    }
    if (!policy.clock) policy.clock = [clock] { return clock->steady_now(); };
    return policy;
}

// An empty path falls back to `name` inside the settings' BASE_DIR.
std::string state_file(const std::string& given, std::string_view name) {
    if (!given.empty()) return given;
    return fs::join_path(config::settings().BASE_DIR, name);
}

std::chrono::steady_clock::duration steady(std::chrono::duration<double> seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds);
}

}  // namespace

// Members start in declaration order, so `clock_` exists before the parts that take it, and
// `unchecked_mark_` comes after `cache_`, whose file name it extends.
Engine::Engine(EngineOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : system_clock()),
      lookup_(options_.lookup.value_or(scanner::endpoint_from_settings())),
      cache_(options_.cache_file, save_policy(options_.cache_policy, clock_)),
      limiter_(options_.quota_file, clock_),
      retries_(state_file(options_.retry_file, ".lookup_retry.json"), clock_),
      second_looks_(state_file(options_.second_look_file, ".second_look.json"), clock_),
      alerts_(options_.reports_dir),
      pool_(steady(options_.download_settle), clock_),
      unchecked_mark_(cache_.cache_file() + ".unchecked") {
    // Only a clock given in the options moves the alert dispatcher onto it; with the system clock
    // the dispatcher keeps its own.
    if (options_.clock) {
        alerts_.set_clocks([clock = clock_] { return clock->steady_now(); },
                           [clock = clock_] { return static_cast<std::time_t>(clock->now()); });
    }
    struct stat st;
    // With a key, an existing mark means some clean verdicts were reached without VirusTotal. They
    // are forgotten, and the mark is removed so this happens only once. lstat also counts a
    // symlink placed at that path.
    if (has_api_key() && ::lstat(unchecked_mark_.c_str(), &st) == 0) {
        cache_.forget_clean();
        ::unlink(unchecked_mark_.c_str());
    }
}

void Engine::note_clean_without_lookup() {
    // The exchange lets only the first call create the file. The descriptor closes when it leaves
    // scope, so an empty file is left behind as the mark.
    if (marked_unchecked_.exchange(true)) return;
    const fs::FileDescriptor mark(fs::open_retrying(
        unchecked_mark_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

Engine::~Engine() { stop(); }

void Engine::set_download_settle(std::chrono::duration<double> settle) {
    options_.download_settle = settle;
    pool_.file_queue.set_settle(steady(settle));
}

scanner::ScanResult Engine::check_virustotal(const std::string& file_hash, bool wait_for_quota,
                                             ratelimit::Share share, bool users_own) {
    return scanner::check_virustotal(file_hash, wait_for_quota, share, lookup_, limiter_, answers_,
                                     users_own);
}

void Engine::stop() {
    // Workers are stopped only once, but every call still flushes, so a later call writes what
    // arrived in between.
    if (!stopped_) {
        stopped_ = true;
        pool_.stop_all_workers();
        alerts_.stop();
        retries_.wake();
    }
    cache_.flush();
    retries_.flush();
    alerts_.send_held_notices();
}

// `store_` is declared first and so is installed before the engine slot is swapped; the old engine
// is kept for the destructor.
CurrentEngine::CurrentEngine(Engine& engine)
    : store_(engine.store()), previous_(installed.exchange(&engine)) {}

CurrentEngine::~CurrentEngine() { installed.store(previous_); }

Engine& current() {
    Engine* engine = installed.load();
    if (engine == nullptr) {
        console::say_error("Erreur interne : le moteur d'analyse n'est pas démarré.");
        std::abort();
    }
    return *engine;
}

bool has_current() { return installed.load() != nullptr; }

void end_process(int status) {
    // Workers, the watcher and the media thread may still be inside an analysis: let a
    // quarantine move under way finish, then end without running destructors under their
    // feet, the verdicts of the last second written out.
    quarantine::finish_moves_before_exit();
    if (Engine* engine = installed.load()) engine->stop();
    console::flush_held_lines();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace korvane::engine

namespace korvane::cache {
// Each of these forwards to the installed engine and aborts without one, except the flush and send
// functions, which check `has_current` first.
ScanCache& scan_cache() { return engine::current().cache(); }
void flush_scan_cache() {
    if (engine::has_current()) engine::current().cache().flush();
}
}  // namespace korvane::cache

namespace korvane::ratelimit {
VirusTotalRateLimiter& vt_limiter() { return engine::current().limiter(); }
}  // namespace korvane::ratelimit

namespace korvane::scanner {
AnswerMemo& answer_memo() { return engine::current().answers(); }
ScanResult check_virustotal(const std::string& file_hash, bool wait_for_quota,
                            ratelimit::Share share) {
    return engine::current().check_virustotal(file_hash, wait_for_quota, share);
}
}  // namespace korvane::scanner

namespace korvane::retry {
RetryList& skipped_lookups() { return engine::current().retries(); }
}  // namespace korvane::retry

namespace korvane::second_look {
SecondLookList& second_looks() { return engine::current().second_looks(); }
}  // namespace korvane::second_look

namespace korvane::alerts {
void notify_threat(bool users_own, bool quarantined, const std::string& title,
                   const std::string& message) {
    engine::current().alerts().notify_threat(users_own, quarantined, title, message);
}
void notify_safe(const std::string& filepath) { engine::current().alerts().notify_safe(filepath); }
std::optional<std::string> report_threat(bool users_own, const std::string& filepath,
                                         const std::string& file_hash,
                                         const scanner::ScanResult& scan_result, bool quarantined) {
    return engine::current().alerts().report_threat(users_own, filepath, file_hash, scan_result,
                                                    quarantined);
}
void send_held_notices() {
    if (engine::has_current()) engine::current().alerts().send_held_notices();
}
}  // namespace korvane::alerts
