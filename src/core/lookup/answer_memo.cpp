/*
 * Keeps the service's answers by digest, each with a lifetime by kind, and lets one caller at a
 * time look a digest up while others wait for its answer. `claim` either returns a live answer or
 * enters the digest in `asking_`, after which the caller owes a `finish`. `finish` stores the
 * answer, evicts oldest-first through `order_` down to `max_entries_`, and wakes waiters on
 * `finished_`. All state is under `mutex_`.
 */
#include "core/lookup/answer_memo.h"

#include <chrono>
#include <limits>
#include <utility>

namespace korvane::scanner {

AnswerMemo::AnswerMemo(std::size_t max_entries, std::shared_ptr<Clock> clock)
    : max_entries_(max_entries), clock_(clock ? std::move(clock) : system_clock()) {}

std::optional<ScanResult> AnswerMemo::claim(const std::string& digest, bool for_users_own,
                                            double max_wait_seconds) {
    // The deadline runs on steady_clock, while lifetimes run on `clock_`, so a substituted clock
    // shifts expiry but never the wait: 90.0 means 90 real seconds.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(max_wait_seconds));
    std::unique_lock lock(mutex_);
    for (;;) {
        if (auto found = answers_.find(digest); found != answers_.end()) {
            const Kept& kept = found->second;
            if (clock_->now() >= kept.expires) {
                // The erase leaves the digest in `order_`, which is why that deque may name
                // digests no longer kept.
                answers_.erase(found);  // grown stale: the service is asked again
            } else if (!for_users_own || kept.for_users_own || kept.answer.is_threat()) {
                return kept.answer;
            } else if (!asking_.count(digest)) {
                break;  // learnt for another user's file: the user's own asks itself
            }
        }
        if (!asking_.count(digest)) break;
        // On time-out the caller asks alongside whoever still asks; `asking_` holds the digest
        // once, so the first `finish` clears it.
        if (finished_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    // Later claims of the digest now wait on this caller, so `finish` must follow even when no
    // answer came.
    asking_.insert(digest);
    return std::nullopt;
}

void AnswerMemo::finish(const std::string& digest, const std::optional<ScanResult>& answer,
                        bool for_users_own) {
    {
        std::lock_guard lock(mutex_);
        asking_.erase(digest);
        if (answer) {
            // A threat's infinite lifetime makes `now() + lifetime` infinite, so it never expires;
            // an uncertain answer at now = 1000 expires at 4600.
            const double lifetime = answer->is_threat() ? std::numeric_limits<double>::infinity()
                                    : answer->is_uncertain() ? UNKNOWN_LIFETIME
                                                             : CLEAN_LIFETIME;
            // `.second` is true only for a new key, so replacing a live answer keeps its earlier
            // place in the eviction order.
            if (answers_
                    .insert_or_assign(digest,
                                      Kept{*answer, clock_->now() + lifetime, for_users_own})
                    .second)
                order_.push_back(digest);
            // A front digest already gone from `answers_` erases nothing and is popped, and the
            // loop goes on.
            while (answers_.size() > max_entries_ && !order_.empty()) {
                answers_.erase(order_.front());
                order_.pop_front();
            }
            // Forgotten digests would otherwise pile up in the order.
            if (order_.size() > 2 * max_entries_) {
                std::deque<std::string> kept;
                for (std::string& d : order_)
                    if (answers_.count(d)) kept.push_back(std::move(d));
                order_ = std::move(kept);
            }
        }
    }
    // Notified also for an empty answer: waiters find no entry and no asker, and one of them
    // becomes the asker.
    finished_.notify_all();
}

void AnswerMemo::forget(const std::string& digest) {
    std::lock_guard lock(mutex_);
    answers_.erase(digest);
}

std::size_t AnswerMemo::size() {
    std::lock_guard lock(mutex_);
    return answers_.size();
}

}  // namespace korvane::scanner
