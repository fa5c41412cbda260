#pragma once
// A clock for the engine that moves only when told to, or when someone sleeps.

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

#include "core/lookup/rate_limiter.h"

namespace korvane::testing {

// Time that moves only when told to, or when someone sleeps. The calendar is UTC so that
// the tests do not depend on the machine's time zone. Safe to share between threads.
class FakeClock : public ratelimit::Clock {
public:
    explicit FakeClock(double start) : now_(start) {}

    double now() override {
        std::lock_guard<std::mutex> guard(mutex_);
        last_now_ = now_;
        return now_;
    }
    std::tm local_time(double unix_seconds) override {
        std::time_t t = static_cast<std::time_t>(unix_seconds);
        std::tm tm{};
        gmtime_r(&t, &tm);
        return tm;
    }
    void sleep(double seconds) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            now_ += seconds;
            sleeps_.push_back(seconds);
        }
        if (on_sleep) on_sleep();
    }

    // Steady time follows the same fake time.
    Steady::time_point steady_now() override {
        std::lock_guard<std::mutex> guard(mutex_);
        return Steady::time_point(
            std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(now_)));
    }

    void set(double t) {
        std::lock_guard<std::mutex> guard(mutex_);
        now_ = t;
    }
    void advance(double seconds) {
        std::lock_guard<std::mutex> guard(mutex_);
        now_ += seconds;
    }
    std::vector<double> sleeps() {
        std::lock_guard<std::mutex> guard(mutex_);
        return sleeps_;
    }
    // The last time this thread read: the stamp of a grant it was just given.
    static double last_now() { return last_now_; }

    std::function<void()> on_sleep;

private:
    std::mutex mutex_;
    double now_;
    std::vector<double> sleeps_;
    static inline thread_local double last_now_ = 0;
};

}  // namespace korvane::testing
