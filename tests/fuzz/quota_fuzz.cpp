// The quota file: any content loads as sane counts, a grant is given exactly when those
// counts allow it, and a granted request is counted in the file that the next run reads.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "core/lookup/rate_limiter.h"
#include "fuzz_support.h"

namespace {

using korvane::ratelimit::VirusTotalRateLimiter;

// 2025-12-15 12:00:00, a UTC calendar: the seeds' dates are "today".
class FixedClock : public korvane::ratelimit::Clock {
public:
    double now() override { return 1765800000.0; }
    std::tm local_time(double unix_seconds) override {
        const std::time_t t = static_cast<std::time_t>(unix_seconds);
        std::tm tm{};
        gmtime_r(&t, &tm);
        return tm;
    }
    void sleep(double) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string quota_file = korvane::fuzz::scratch_dir() + "/.vt_quota.json";
    static const auto clock = std::make_shared<FixedClock>();
    korvane::fuzz::write_input(quota_file, data, size);

    VirusTotalRateLimiter limiter(quota_file, clock);
    const korvane::ratelimit::QuotaStatus before = limiter.get_quota_status();
    if (before.daily_used < 0 || before.monthly_used < 0) korvane::fuzz::fail("a negative count");
    if (before.minute_used != 0) korvane::fuzz::fail("a minute window read from disk");

    const bool may_grant = before.daily_used < VirusTotalRateLimiter::MAX_PER_DAY &&
                           before.monthly_used < VirusTotalRateLimiter::MAX_PER_MONTH;
    const bool granted = limiter.acquire(false).first;
    if (granted != may_grant) korvane::fuzz::fail("a grant that the counts do not allow");
    if (!granted) return 0;

    VirusTotalRateLimiter restarted(quota_file, clock);
    const korvane::ratelimit::QuotaStatus after = restarted.get_quota_status();
    if (after.daily_used != before.daily_used + 1 || after.monthly_used != before.monthly_used + 1)
        korvane::fuzz::fail("a granted request not counted after a restart");
    return 0;
}
