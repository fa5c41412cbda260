#include "core/engine/work_queue.h"

#include <algorithm>
#include <iterator>

namespace korvane::engine {

WorkQueue::WorkQueue(Clock::duration settle, std::shared_ptr<korvane::Clock> clock)
    : settle_(settle), clock_(clock ? std::move(clock) : system_clock()) {}

void WorkQueue::put(WorkItem item, const std::string& root) {
    item.queued_at = clock_->steady_now();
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
    // The time-out is real time; what is due is judged by the queue's clock.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeout_seconds));
    std::unique_lock lock(mutex_);
    for (;;) {
        if (closed_) return std::nullopt;
        const Clock::time_point now = clock_->steady_now();
        Clock::time_point next_due = Clock::time_point::max();
        std::optional<WorkItem> item = take_due(own_, now, &next_due);
        if (!item && !users_own_only) item = take_due(others_, now, &next_due);
        if (item) {
            // Another waiter takes up what is left (it may be waiting for nothing but
            // its time-out).
            if (size_ > 0) changed_.notify_one();
            return item;
        }
        const Clock::time_point real_now = Clock::now();
        if (real_now >= deadline) return std::nullopt;
        // The wait releases the lock: producers, other workers and a close go on.
        Clock::time_point wake = deadline;
        if (next_due != Clock::time_point::max())
            wake = std::min(wake, real_now + (next_due - now));
        changed_.wait_until(lock, wake);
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

void WorkQueue::set_settle(Clock::duration settle) {
    {
        std::lock_guard lock(mutex_);
        settle_ = settle;
    }
    changed_.notify_all();
}

}  // namespace korvane::engine
