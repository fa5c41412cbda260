#pragma once
// The files whose lookup the quota turned away, or that got no answer from VirusTotal,
// while the monitor runs. A finished download gets no further event, so without this
// list such a file would stay unchecked for as long as it is left alone. The list is kept
// in a private file of the data directory, so that a restart (a logout the same evening)
// does not forget the day's unchecked downloads. The monitor looks each one up again as the quota's
// slots free up: the user's files under the home and on media first, then the user's
// files in the shared folders, then another user's (within that user's small share),
// each group in the order its files were turned away. The analysis itself starts
// afresh, so a file that changed meanwhile is judged as it is now and one that vanished
// is dropped without a lookup.
//
// Thread safety: every operation is safe on any thread; no lock is held while a caller
// waits or analyses.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/detection/file_place.h"
#include "core/lookup/rate_limiter.h"

namespace korvane::retry {

class RetryList {
public:
    // Beyond these the oldest of the group goes: the user's own files are many only
    // after a huge burst, another user's as many as that user likes to make.
    static constexpr std::size_t MAX_OWN = 5000;
    static constexpr std::size_t MAX_OTHERS = 200;

    struct Entry {
        std::string path;
        place::Place place = place::Place::home_or_media;
        // A second look at a file whose digest the service has since answered about.
        bool look_again = false;
    };

    // How long the list waits after VirusTotal could not be reached: doubled at each
    // failure in a row, from the first to the last.
    static constexpr double FIRST_BACKOFF = 30.0;
    static constexpr double LAST_BACKOFF = 600.0;

    // Loads `state_file` (none when empty: nothing is kept across runs); a missing,
    // corrupt or suspicious one (not a regular file of ours, too large) is an empty list,
    // a malformed entry is dropped. `clock` judges the waits (the system's when empty).
    explicit RetryList(std::string state_file = {}, std::shared_ptr<Clock> clock = nullptr);

    // Keeps the path for a later lookup; a path kept already keeps its place in line.
    void add(const std::string& path, place::Place place);
    // The first file of the first group that `limiter` would grant a slot now, taken off
    // the list; else nothing, and `wait` says in how many seconds one would be (infinity
    // when the day's quota is spent, or when the list is empty). `version` receives the
    // list's version, for `wait_for_change`.
    std::optional<Entry> take_due(ratelimit::VirusTotalRateLimiter& limiter, double& wait,
                                  std::uint64_t* version = nullptr);
    std::size_t size();
    bool empty() { return size() == 0; }
    std::vector<Entry> entries();

    // VirusTotal could not be reached (or answered with an error): no lookup is handed
    // out for the backoff's time. True for the first failure of a run of them, which the
    // caller tells the user once.
    bool service_unreachable();
    // An answer came: the backoff ends. True when the service had been unreachable.
    bool service_answered();
    // Since when (Unix seconds of the engine's clock) VirusTotal has given no answer, the
    // first failure of the current run of them; nothing while it answers.
    std::optional<double> unreachable_since();

    // Writes the list out now when the file lacks a change (the program's end).
    void flush();

    // Waits up to `seconds` for an `add` or a `wake` after `version`.
    void wait_for_change(double seconds, std::uint64_t version);
    void wake();

private:
    // With `mutex_` held.
    void keep_(const std::string& path, place::Place place);
    void changed_locked_();
    void save_locked_();
    void load_();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t changes_ = 0;
    std::array<std::deque<std::string>, 3> groups_;  // by place::Place
    std::unordered_set<std::string> kept_;
    const std::string state_file_;
    const std::shared_ptr<Clock> clock_;
    // The file is written at most once a second, and at `flush`: a burst of thousands of
    // turned-away files costs one rewrite a second, and a crash loses at most that.
    bool unsaved_ = false;
    double saved_at_ = -1e300;
    double backoff_ = 0;  // the current wait after a failure; 0 while the service answers
    double held_until_ = 0;
    double unreachable_since_ = 0;  // meaningful while `backoff_` is not 0
};

// Until `stop` is set: takes each file as the quota frees a slot for it and hands it to
// `analyse`, which must not throw. Re-examines the list at least every `max_idle`
// seconds (the day changes, another process's slots come and go).
// While the list is empty, `when_idle` (when given) may use a spare slot; it gives the
// seconds until it wants to be called again.
void run_retries(RetryList& list, ratelimit::VirusTotalRateLimiter& limiter,
                 const std::atomic<bool>& stop,
                 const std::function<void(const RetryList::Entry&)>& analyse,
                 double max_idle = 30.0, const std::function<double()>& when_idle = {});

}  // namespace korvane::retry
