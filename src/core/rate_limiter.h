#pragma once
// Keeps VirusTotal requests within the free tier: 4 in any 60 seconds (a sliding window
// kept in memory), 500 per local calendar day and 15500 per local calendar month (kept
// in the quota file, so that they survive restarts).
//
// Thread safety: every public operation is safe on any thread; the lock is never held
// while sleeping.

#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace korvane::ratelimit {

// Wall-clock time, local calendar and sleeping, replaceable in tests.
class Clock {
public:
    virtual ~Clock() = default;
    // Fractional Unix seconds.
    virtual double now() = 0;
    virtual std::tm local_time(double unix_seconds);
    virtual void sleep(double seconds) = 0;
};

class SystemClock : public Clock {
public:
    double now() override;
    void sleep(double seconds) override;
};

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

    // Loads the state from `quota_file` (the settings' VT_QUOTA_FILE when empty). A file
    // that cannot be read as a JSON object gives zero counts; so does a stored count that
    // is not a whole number of at least 0 (text, a fraction, a boolean, null).
    explicit VirusTotalRateLimiter(std::string quota_file = {},
                                   std::shared_ptr<Clock> clock = nullptr);

    // (true, "OK") when a request may be sent now; otherwise (false, why, in French).
    // Only the minute window can be waited for, in sleeps of at most 1 second, and the
    // sleeps never add up to more than `max_wait`.
    std::pair<bool, std::string> acquire(bool wait = true, double max_wait = 20.0);

    // After an HTTP 429: the minute window is full for the next 60 seconds.
    void record_429_backoff();

    QuotaStatus get_quota_status();

    const std::string& quota_file() const { return quota_file_; }

private:
    void load_state_();
    void save_state_();
    void check_and_rollover_dates_(double now);

    std::mutex lock_;
    std::string quota_file_;
    std::shared_ptr<Clock> clock_;
    std::deque<double> minute_window_;
    QuotaState state_;
};

// The one limiter of the process, created (and its file loaded) at first use.
VirusTotalRateLimiter& vt_limiter();

}  // namespace korvane::ratelimit
