#include "core/engine/work_queue.h"

#include <time.h>

#include <algorithm>
#include <iterator>

namespace korvane::engine {

namespace {

// A dropped path's change came at most this long before its drop (its event's settle, the
// file systems' coarse clock).
constexpr std::int64_t MARK_MARGIN_NS = 2'000'000'000;

std::int64_t wall_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

WorkQueue::WorkQueue(Clock::duration settle, std::shared_ptr<korvane::Clock> clock)
    : settle_(settle), clock_(clock ? std::move(clock) : system_clock()) {}

bool WorkQueue::put(WorkItem item, const std::string& root, Clock::duration delay) {
    item.queued_at = clock_->steady_now() + delay;
    bool lane_was_empty;
    {
        std::lock_guard lock(mutex_);
        if (!item.users_own) {
            if (others_size_ >= others_limit_) {
                mark_locked_(folder_of(item.path), wall_ns() - MARK_MARGIN_NS);
                return false;
            }
            ++others_size_;
        }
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
    return true;
}

void WorkQueue::mark(const std::string& folder, std::int64_t since) {
    std::lock_guard lock(mutex_);
    mark_locked_(folder, since);
}

void WorkQueue::mark_locked_(const std::string& folder, std::int64_t since) {
    if (folder.empty()) return;
    auto it = marks_.find(folder);
    if (it != marks_.end()) {
        it->second = std::min(it->second, since);
    } else if (marks_.size() < MAX_MARKS) {
        marks_.emplace(folder, since);
    }
}

std::vector<WorkQueue::Mark> WorkQueue::take_marks() {
    std::vector<Mark> taken;
    std::lock_guard lock(mutex_);
    if (others_size_ > 0 || marks_.empty()) return taken;
    taken.reserve(marks_.size());
    for (auto& [folder, since] : marks_) taken.push_back(Mark{folder, since});
    marks_.clear();
    return taken;
}

std::size_t WorkQueue::waiting_for_testing() {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void WorkQueue::set_others_limit_for_testing(std::size_t limit) {
    std::lock_guard lock(mutex_);
    others_limit_ = limit;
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
        if (!item.users_own) --others_size_;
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
        ++waiting_;
        changed_.wait_until(lock, wake);
        --waiting_;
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
