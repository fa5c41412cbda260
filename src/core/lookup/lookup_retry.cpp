/*
 * Holds the paths whose lookup is to be tried again: one FIFO deque per place, each bounded
 * (MAX_OWN for the user's own places, MAX_OTHERS otherwise), plus the set `kept_` that blocks
 * duplicates. The list is loaded from a JSON state file on construction and written back at most
 * once per SAVE_INTERVAL. `take_due` hands out the front of the first non-empty group once its
 * quota share has a slot, and honours a doubling backoff while the service is unreachable.
 * `run_retries` loops on it and sleeps on the `changes_` counter between rounds. All state is
 * under `mutex_`, which is never held while the limiter is asked.
 */
#include "core/lookup/lookup_retry.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include "core/lookup/state_entries.h"
#include "utils/fs.h"
#include "utils/json.h"

namespace korvane::retry {

namespace {

// Far more than MAX_OWN + MAX_OTHERS paths of any real length.
constexpr std::size_t MAX_STATE_BYTES = 8 << 20;
// In seconds of `clock_`; changes made within it stay unsaved until a later change falls outside
// it or `flush` runs.
constexpr double SAVE_INTERVAL = 1.0;

// A Place's value is its group's index; `load_` refuses values at or past `groups_.size()`.
std::size_t group_of(place::Place place) { return static_cast<std::size_t>(place); }

}  // namespace

RetryList::RetryList(std::string state_file, std::shared_ptr<Clock> clock)
    : state_file_(std::move(state_file)), clock_(clock ? std::move(clock) : system_clock()) {
    load_();
}

void RetryList::load_() {
    if (state_file_.empty()) return;
    std::lock_guard lock(mutex_);
    // Malformed entries are skipped one by one. Loading goes through `keep_`, so duplicates and
    // bounds apply, and it leaves `unsaved_` alone, so a load alone never rewrites the file.
    lookup_state::for_each_entry(state_file_, MAX_STATE_BYTES, [&](const rapidjson::Value& value) {
        if (!value.IsObject()) return;
        auto path = value.FindMember("path");
        auto place = value.FindMember("place");
        if (path == value.MemberEnd() || !path->value.IsString() || place == value.MemberEnd() ||
            !place->value.IsUint() || place->value.GetUint() >= groups_.size())
            return;
        std::string decoded = json::decode_surrogate_escapes(
            std::string(path->value.GetString(), path->value.GetStringLength()));
        // Only absolute paths without an embedded NUL are kept.
        if (!decoded.starts_with('/') || decoded.find('\0') != std::string::npos) return;
        keep_(decoded, static_cast<place::Place>(place->value.GetUint()));
    });
}

void RetryList::save_locked_() {
    if (state_file_.empty() || !unsaved_) return;
    // Two kept paths give {"entries": [ {"path": "/a", "place": 0}, {"path": "/b", "place": 2} ]}
    // over several lines; none gives {"entries": []}.
    std::string out = "{\n  \"entries\": [";
    bool first = true;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        for (const std::string& path : groups_[g]) {
            out += first ? "\n    {" : ",\n    {";
            first = false;
            out += "\"path\": ";
            json::append_quoted(out, path);
            out += ", \"place\": " + std::to_string(g) + "}";
        }
    }
    out += first ? "]\n}" : "\n  ]\n}";
    // A failed save only loses what a restart would have remembered.
    (void)fs::write_private_state_file(state_file_, out, ".tmp_lookup_retry_");
    // Cleared even after a failed write, so the next attempt waits for the next change.
    unsaved_ = false;
    saved_at_ = clock_->now();
}

void RetryList::changed_locked_() {
    ++changes_;
    unsaved_ = true;
    // With `saved_at_` at 100.0, a change at 100.4 is not written, while one at 101.0 writes
    // everything unsaved.
    if (clock_->now() - saved_at_ >= SAVE_INTERVAL) save_locked_();
}

void RetryList::flush() {
    std::lock_guard lock(mutex_);
    save_locked_();
}

void RetryList::keep_(const std::string& path, place::Place place) {
    // Overflow drops the oldest path of the same group only, from the set as well, so `kept_`
    // always matches the deques.
    if (!kept_.insert(path).second) return;
    std::deque<std::string>& group = groups_[group_of(place)];
    group.push_back(path);
    const std::size_t bound = place::is_users_own(place) ? MAX_OWN : MAX_OTHERS;
    while (group.size() > bound) {
        kept_.erase(group.front());
        group.pop_front();
    }
}

void RetryList::add(const std::string& path, place::Place place) {
    {
        std::lock_guard lock(mutex_);
        // A path already kept counts as no change: nothing is saved and no waiter wakes.
        if (kept_.count(path)) return;
        keep_(path, place);
        changed_locked_();
    }
    changed_.notify_all();
}

std::vector<RetryList::Entry> RetryList::entries() {
    std::lock_guard lock(mutex_);
    std::vector<Entry> all;
    for (std::size_t g = 0; g < groups_.size(); ++g)
        for (const std::string& path : groups_[g])
            all.push_back(Entry{path, static_cast<place::Place>(g)});
    return all;
}

bool RetryList::service_unreachable() {
    std::lock_guard lock(mutex_);
    const bool first = backoff_ == 0;
    const double now = clock_->now();
    if (first) unreachable_since_ = now;
    // Each failure doubles the hold up to LAST_BACKOFF, and the first failure of a run also sets
    // `unreachable_since_`; the true result marks that first failure.
    backoff_ = first ? FIRST_BACKOFF : std::min(backoff_ * 2, LAST_BACKOFF);
    held_until_ = now + backoff_;
    return first;
}

std::optional<double> RetryList::unreachable_since() {
    std::lock_guard lock(mutex_);
    if (backoff_ == 0) return std::nullopt;
    return unreachable_since_;
}

bool RetryList::service_answered() {
    {
        std::lock_guard lock(mutex_);
        // False when no backoff was active; clearing one bumps `changes_` so that a sleeping
        // `run_retries` retries at once.
        if (backoff_ == 0) return false;
        backoff_ = 0;
        held_until_ = 0;
        ++changes_;
    }
    changed_.notify_all();
    return true;
}

std::optional<RetryList::Entry> RetryList::take_due(ratelimit::VirusTotalRateLimiter& limiter,
                                                    double& wait, std::uint64_t* version) {
    // Infinity means nothing is due at a known time; `run_retries` then sleeps at most `max_idle`.
    wait = std::numeric_limits<double>::infinity();
    {
        std::lock_guard lock(mutex_);
        // The version is read before the checks, so any change made after them ends the caller's
        // wait.
        if (version) *version = changes_;
        if (kept_.empty()) return std::nullopt;
        // VirusTotal could not be reached a moment ago: the network is waited for.
        const double now = clock_->now();
        if (now < held_until_) {
            wait = held_until_ - now;
            return std::nullopt;
        }
    }
    // Asked before our lock is taken: the two locks are never held together. A slot that
    // goes meanwhile only makes the analysis wait or be turned away again.
    std::array<double, 3> waits{};
    // One wait per group, asked of the limiter outside `mutex_`.
    for (std::size_t g = 0; g < waits.size(); ++g)
        waits[g] = limiter.seconds_until_slot(ratelimit::quota_share(static_cast<place::Place>(g)));
    std::lock_guard lock(mutex_);
    // Read again, since the list may have changed between the two locks.
    if (version) *version = changes_;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        std::deque<std::string>& group = groups_[g];
        if (group.empty()) continue;
        const auto place = static_cast<place::Place>(g);
        const double until = waits[g];
        if (until <= 0) {
            Entry entry{std::move(group.front()), place};
            group.pop_front();
            kept_.erase(entry.path);
            // Taking an entry is a change like any other and may save the file.
            changed_locked_();
            return entry;
        }
        // A later group is served no sooner: each share asks more of the quota than the
        // one before.
        wait = std::min(wait, until);
        // Only the first non-empty group is considered; its wait becomes the caller's wait.
        break;
    }
    return std::nullopt;
}

std::size_t RetryList::size() {
    std::lock_guard lock(mutex_);
    return kept_.size();
}

void RetryList::wait_for_change(double seconds, std::uint64_t version) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [&] { return changes_ != version; });
}

void RetryList::wake() {
    {
        std::lock_guard lock(mutex_);
        ++changes_;
    }
    changed_.notify_all();
}

void run_retries(RetryList& list, ratelimit::VirusTotalRateLimiter& limiter,
                 const std::atomic<bool>& stop,
                 const std::function<void(const RetryList::Entry&)>& analyse, double max_idle,
                 const std::function<double()>& when_idle) {
    while (!stop.load()) {
        double wait = 0;
        std::uint64_t version = 0;
        // Due entries are analysed back to back, with no sleep between them.
        if (std::optional<RetryList::Entry> entry = list.take_due(limiter, wait, &version)) {
            analyse(*entry);
            continue;
        }
        // Files turned away come before any look again.
        if (when_idle && list.empty()) wait = std::min(wait, when_idle());
        if (wait <= 0) continue;
        // Capped at `max_idle`, and ended early by any change past `version`.
        list.wait_for_change(std::min(wait, max_idle), version);
    }
}

}  // namespace korvane::retry
