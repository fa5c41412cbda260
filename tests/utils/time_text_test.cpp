/*
 * Checks unix_seconds, which turns a timespec into a double, and local_time_text. local_time_text
 * formats a broken-down tm as given, or a time_t in the local zone, and returns empty text when
 * the output does not fit.
 */
#include "utils/time_text.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "support/scoped_env.h"

namespace korvane::time_text {
namespace {

// The sum every modification time is compared by, to the last bit.
TEST(UnixSeconds, IsTheSecondsPlusTheNanosecondsOverABillion) {
    // The last case pairs a negative second count with positive nanoseconds: -1 + 0.5 gives -0.5.
    const timespec cases[] = {
        {0, 0}, {0, 1}, {1765790000, 250000000}, {1765790000, 999999999}, {-1, 500000000}};
    for (const timespec& t : cases) {
        SCOPED_TRACE(std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec));
        const double expected =
            static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
        EXPECT_EQ(unix_seconds(t), expected);
    }
    EXPECT_EQ(unix_seconds({1765790000, 250000000}), 1765790000.25);
}

TEST(LocalTimeText, WritesTheFormatOfEachCaller) {
    // 2025-12-15 09:26:40 UTC.
    const std::time_t moment = 1765790800;
    std::tm utc{};
    gmtime_r(&moment, &utc);
    EXPECT_EQ(local_time_text(utc, "%Y-%m-%d"), "2025-12-15");
    EXPECT_EQ(local_time_text(utc, "%Y-%m"), "2025-12");
    EXPECT_EQ(local_time_text(utc, "%Y%m%d_%H%M%S"), "20251215_092640");
    EXPECT_EQ(local_time_text(utc, "%Y-%m-%d %H:%M:%S"), "2025-12-15 09:26:40");
    // Eight 8-byte dates and seven spaces make 71 bytes, more than fits, so the result is empty.
    EXPECT_EQ(local_time_text(utc, "%Y%m%d %Y%m%d %Y%m%d %Y%m%d %Y%m%d %Y%m%d %Y%m%d %Y%m%d"), "")
        << "71 bytes do not fit";
}

TEST(LocalTimeText, ReadsAMomentInTheLocalZone) {
    {
        // CET-1 is one hour east of UTC, so 09:26:40 UTC reads 10:26:40; tzset makes the C library
        // reread TZ.
        const testing::ScopedEnv zone({{"TZ", "CET-1"}});
        ::tzset();
        EXPECT_EQ(local_time_text(std::time_t{1765790800}, "%Y-%m-%d %H:%M:%S"),
                  "2025-12-15 10:26:40");
    }
    ::tzset();
}

}  // namespace
}  // namespace korvane::time_text
