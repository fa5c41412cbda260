#pragma once
// The queue of paths waiting for their analysis, in two lanes: the user's own files, and
// another user's. The user's own lane is always served first, and a worker may be kept
// for it alone, so that whatever another user makes in a shared folder (giant files, a
// flood) never holds up the user's download. Within a lane there is one
// first-in-first-out line per watched root, served in turn: a flood under one root never
// holds up a path under another. An item is handed out only once its settle time has
// passed since it was queued.
//
// Another user's lane is bounded: past OTHERS_LIMIT items, their new paths are dropped
// and their folders marked, to be looked at again once their lane has emptied
// (`take_marks`); the user's own lane is never bounded, so nothing of the user's is ever
// dropped. A flood of theirs thus costs a bounded memory and a look at each folder later.
//
// The writer of a new file gets that settle time (one second) after its event before the
// file is read. It runs in the queue, counted from the moment the path was queued, not
// in the worker: a burst of thousands of files costs about one second plus the work, and
// a worker only waits for what is left of the oldest path's second.
//
// Thread safety: the queue synchronises itself.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"

namespace korvane::engine {

// What a queued path is handed to once it is due.
class FileProcessor {
public:
    virtual ~FileProcessor() = default;
    virtual void process_file(const std::string& filepath) = 0;
};

struct WorkItem {
    std::string path;
    FileProcessor* handler = nullptr;
    std::chrono::steady_clock::time_point queued_at{};
    // Not another user's file (file_place.h): served first, and by a worker of its own.
    bool users_own = true;
};

class WorkQueue {
public:
    using Clock = std::chrono::steady_clock;

    // Another user's items that may wait at once, and how many of their folders are kept
    // marked (a mark past them is lost: its files wait for their next event).
    static constexpr std::size_t OTHERS_LIMIT = 4096;
    static constexpr std::size_t MAX_MARKS = 1024;

    // A folder to look at again: its files changed from `since` on (the file systems'
    // clock, nanoseconds since the epoch; 0: all).
    struct Mark {
        std::string folder;
        std::int64_t since = 0;
    };

    // Settle times are judged by `clock` (the system's when empty); waits take real time.
    explicit WorkQueue(Clock::duration settle = std::chrono::seconds(1),
                       std::shared_ptr<korvane::Clock> clock = nullptr);

    // Queues the item at the tail of `root`'s line in its lane, stamped with the current
    // time plus `delay` (the item is due that much later; items of one line should share
    // one delay). False when it is another user's and their lane is full: the item is
    // dropped, and its folder marked.
    bool put(WorkItem item, const std::string& root = {}, Clock::duration delay = {});
    // Marks a folder to look at again (the earliest `since` of its marks is kept).
    void mark(const std::string& folder, std::int64_t since);
    // The marked folders, taken out, once another user's lane is empty; else nothing.
    std::vector<Mark> take_marks();
    void set_others_limit_for_testing(std::size_t limit);
    // How many callers of `get` are waiting now.
    std::size_t waiting_for_testing();
    // Waits up to `timeout_seconds` for an item whose settle time is over, the user's own
    // lane first (`users_own_only`: that lane alone), taking the lines in turn; nothing
    // when the time runs out or the queue is closed. No lock is held while it waits, and
    // the items stay queued until one is handed out.
    std::optional<WorkItem> get(double timeout_seconds, bool users_own_only = false);
    // Wakes every waiter at once; `get` gives nothing until `reopen`. Items stay queued.
    void close();
    void reopen();
    std::size_t size();
    void set_settle(Clock::duration settle);

private:
    struct Line {
        std::string root;
        std::deque<WorkItem> items;
    };
    struct Lane {
        std::vector<Line> lines;  // non-empty lines only, in the order they were opened
        std::size_t next_line = 0;
    };
    // The next item due in `lane`, taking its lines in turn; lowers `next_due` to the
    // lane's first due time when none is due yet. Called with `mutex_` held.
    std::optional<WorkItem> take_due(Lane& lane, Clock::time_point now,
                                     Clock::time_point* next_due);

    std::mutex mutex_;
    std::condition_variable changed_;
    void mark_locked_(const std::string& folder, std::int64_t since);

    Lane own_;
    Lane others_;
    std::size_t size_ = 0;
    std::size_t others_size_ = 0;
    std::size_t others_limit_ = OTHERS_LIMIT;
    std::size_t waiting_ = 0;
    std::map<std::string, std::int64_t> marks_;
    Clock::duration settle_;
    const std::shared_ptr<korvane::Clock> clock_;
    bool closed_ = false;
};

}  // namespace korvane::engine
