/*
 * Supplies the system's clock: wall time as fractional Unix seconds, the local calendar for a
 * time, and a sleep that survives signals, with one instance shared by the whole process.
 */
#include "core/clock.h"

#include <cerrno>
#include <cmath>
#include <ctime>

#include "utils/time_text.h"

namespace korvane {

std::tm Clock::local_time(double unix_seconds) {
    // Flooring keeps a time before 1970 in its own second: -0.5 becomes -1, where a plain cast
    // would give 0.
    std::time_t t = static_cast<std::time_t>(std::floor(unix_seconds));
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

double SystemClock::now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return time_text::unix_seconds(ts);
}

void SystemClock::sleep(double seconds) {
    // Written this way so that a NaN is refused along with zero and negative waits.
    if (!(seconds > 0)) return;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    // nanosleep writes the time still left into ts, so a wait cut short by a signal resumes for
    // only the rest.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

std::shared_ptr<Clock> system_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace korvane
