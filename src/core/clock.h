#pragma once
// The one clock of the engine: wall time for stamps and the quota's days, steady time for
// waits and windows, the local calendar, and sleeping. Everything that judges time by it
// (the quota limiter, the second looks, the cache's saver, the alert digest, the work
// queue, the answers learnt) moves as one when a test moves it.
//
// Thread safety: the system's clock keeps no state; a test's guards its own.

#include <chrono>
#include <ctime>
#include <memory>

namespace korvane {

class Clock {
public:
    using Steady = std::chrono::steady_clock;

    virtual ~Clock() = default;
    // Fractional Unix seconds.
    virtual double now() = 0;
    virtual std::tm local_time(double unix_seconds);
    virtual void sleep(double seconds) = 0;
    // A time that only goes forward, for waits and windows.
    virtual Steady::time_point steady_now() { return Steady::now(); }
};

class SystemClock : public Clock {
public:
    double now() override;
    void sleep(double seconds) override;
};

// The clock of the system, shared.
std::shared_ptr<Clock> system_clock();

}  // namespace korvane
