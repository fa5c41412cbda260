#pragma once
// Keeps VirusTotal requests within the free tier: 4 in any 60 seconds (a sliding window
// kept in memory), 500 per local calendar day and 15500 per local calendar month (kept
// in the quota file, so that they survive restarts).
//
// The quota is the user's protection, so it is shared out. The user's downloads (the
// home, removable media) may take every slot. Everything else leaves the minute's last
// MINUTE_HEADROOM slots to them and never waits: the user's own files in the shared
// folders (a compiler's temporaries), another user's files (which anyone on the machine
// can make by the thousand in /tmp; also at most one request a minute and a tenth of the
// day's), and a second look at what the service did not know yet (at most once a minute,
// never the day's last requests). Those shares are counted in memory only, the quota file
// keeping its four keys.
//
// Thread safety: every public operation is safe on any thread; the lock is never held
// while sleeping.

#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/detection/file_place.h"

namespace korvane::ratelimit {

// The engine's clock (core/clock.h), under the names the limiter gives it.
using Clock = korvane::Clock;
using SystemClock = korvane::SystemClock;

enum class Share {
    own,         // the user's files under the home and on media: the whole quota
    own_shared,  // the user's files in the shared folders: leaves MINUTE_HEADROOM free
    others,      // another user's files: also OTHERS_PER_MINUTE and OTHERS_PER_DAY
    spare,       // a look again at a known file: also once a minute, SPARE_DAY_RESERVE
};

// The share that a file in this place may take.
Share quota_share(place::Place place);

struct QuotaState {
    std::string current_day;  // "%Y-%m-%d"
    long long daily_requests = 0;
    std::string current_month;  // "%Y-%m"
    long long monthly_requests = 0;
};

struct QuotaStatus {
    int minute_used = 0;
    int minute_limit = 0;
    long long daily_used = 0;
    long long daily_limit = 0;
    long long monthly_used = 0;
    long long monthly_limit = 0;
};

class VirusTotalRateLimiter {
public:
    static constexpr int MAX_PER_MINUTE = 4;
    static constexpr long long MAX_PER_DAY = 500;
    static constexpr long long MAX_PER_MONTH = 15500;
    static constexpr int OTHERS_PER_MINUTE = 1;
    static constexpr long long OTHERS_PER_DAY = MAX_PER_DAY / 10;
    // Every share but `own` leaves at least this many of the minute's slots free after
    // its grant. A spare slot comes at most once a minute and never takes the day's last
    // SPARE_DAY_RESERVE requests.
    static constexpr int MINUTE_HEADROOM = 2;
    static constexpr long long SPARE_DAY_RESERVE = MAX_PER_DAY / 5;

    // Loads the state from `quota_file` (the settings' VT_QUOTA_FILE when empty). A file
    // that cannot be read as a JSON object gives zero counts; so does a stored count that
    // is not a whole number of at least 0 (text, a fraction, a boolean, null).
    explicit VirusTotalRateLimiter(std::string quota_file = {},
                                   std::shared_ptr<Clock> clock = nullptr);

    // (true, "OK") when a request may be sent now; otherwise (false, why, in French).
    // Only the minute window can be waited for, in sleeps of at most 1 second, and the
    // sleeps never add up to more than `max_wait`.
    // Only `own` waits; the other shares never do, whatever `wait` says.
    std::pair<bool, std::string> acquire(bool wait = true, double max_wait = 20.0,
                                         Share share = Share::own);

    // How long until `acquire` would grant `share` a slot: 0 now, infinity while the day's
    // or month's count (or the share's part of it) is spent. Takes nothing.
    double seconds_until_slot(Share share);

    // After an HTTP 429: the minute window is full for the next 60 seconds.
    void record_429_backoff();

    QuotaStatus get_quota_status();

    const std::string& quota_file() const { return quota_file_; }

private:
    void load_state_();
    void save_state_();
    void check_and_rollover_dates_(double now);
    // The refusal for `share` at `now`, with the wait it names (0 when the refusal is not
    // one that passes). Nothing when a slot may be granted. Called with the lock held,
    // after the rollover and with the windows pruned.
    std::optional<std::string> refusal_(Share share, double now, double& wait_needed);
    void prune_(double now);

    std::mutex lock_;
    std::string quota_file_;
    std::shared_ptr<Clock> clock_;
    std::deque<double> minute_window_;
    // The stamps of the grants to the two lesser shares, also in `minute_window_`.
    std::deque<double> others_window_;
    std::deque<double> spare_window_;
    long long others_today_ = 0;  // for state_.current_day
    QuotaState state_;
};

// What the quota file says of the requests made, for a display: today's and this month's
// counts (0 when the file counts another day or month, or cannot be read as the limiter
// reads it) beside the limits. Only reads: it neither writes the file nor takes a slot.
// `minute_used` is 0, the minute window living in each process's memory. The quota file
// is the settings' when `quota_file` is empty; the calendar is `clock`'s (the system's
// when none). Safe on any thread; the file is whole at every look, since the limiter
// replaces it whole.
QuotaStatus usage(const std::string& quota_file = {}, Clock* clock = nullptr);

}  // namespace korvane::ratelimit
