#include "core/lookup/lookup_retry.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

namespace korvane::retry {

namespace {

std::size_t group_of(place::Place place) { return static_cast<std::size_t>(place); }

}  // namespace

void RetryList::add(const std::string& path, place::Place place) {
    {
        std::lock_guard lock(mutex_);
        if (!kept_.insert(path).second) return;
        std::deque<std::string>& group = groups_[group_of(place)];
        group.push_back(path);
        const std::size_t bound = place::is_users_own(place) ? MAX_OWN : MAX_OTHERS;
        while (group.size() > bound) {
            kept_.erase(group.front());
            group.pop_front();
        }
        ++changes_;
    }
    changed_.notify_all();
}

std::optional<RetryList::Entry> RetryList::take_due(ratelimit::VirusTotalRateLimiter& limiter,
                                                    double& wait, std::uint64_t* version) {
    wait = std::numeric_limits<double>::infinity();
    {
        std::lock_guard lock(mutex_);
        if (version) *version = changes_;
        if (kept_.empty()) return std::nullopt;
    }
    // Asked before our lock is taken: the two locks are never held together. A slot that
    // goes meanwhile only makes the analysis wait or be turned away again.
    std::array<double, 3> waits{};
    for (std::size_t g = 0; g < waits.size(); ++g)
        waits[g] = limiter.seconds_until_slot(ratelimit::quota_share(static_cast<place::Place>(g)));
    std::lock_guard lock(mutex_);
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
            return entry;
        }
        // A later group is served no sooner: each share asks more of the quota than the
        // one before.
        wait = std::min(wait, until);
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
        if (std::optional<RetryList::Entry> entry = list.take_due(limiter, wait, &version)) {
            analyse(*entry);
            continue;
        }
        // Files turned away come before any look again.
        if (when_idle && list.empty()) wait = std::min(wait, when_idle());
        if (wait <= 0) continue;
        list.wait_for_change(std::min(wait, max_idle), version);
    }
}

}  // namespace korvane::retry
