/*
 * Tests for VirusTotalRateLimiter, driven by a shared FakeClock so that time passes only when a
 * test sets or advances it, and naps are recorded rather than slept. The tests cover the
 * four-request sliding minute, daily and monthly caps read from and saved to a JSON quota file,
 * date rollover, tolerant parsing of damaged files, and save failures that must not stop counting.
 * They also cover 429 backoff, thread safety, and the per-Share policies that ration slots between
 * the user's own files and other traffic. The free usage function is tested as a read-only view of
 * the same file. Each fixture builds its limiter from quota_file at call time, so a test may
 * repoint quota_file before calling make_limiter.
 */
#include "core/lookup/rate_limiter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace korvane::ratelimit {
namespace {

using korvane::testing::entries_of;
using korvane::testing::FakeClock;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// 2025-12-15 12:00:00 UTC.
constexpr double NOON = 1765800000.0;
// Seconds in one day, used to move the clock across midnight and month ends.
constexpr double DAY = 86400.0;

// Builds the refusal text for a full minute window; wait is passed already formatted, e.g. "55.1",
// which is the seconds until the oldest stamp turns 60 s old plus 0.1.
std::string rate_text(const char* wait) {
    return std::string("Limite de débit atteinte (4 requêtes/minute). Prochain créneau dans ") +
           wait + "s.";
}

// Produces the exact bytes the limiter is expected to save: two-space indent, the four keys in
// this order, and no trailing newline, so tests can compare files byte for byte.
std::string state_text(const char* day, long long daily, const char* month, long long monthly) {
    return std::string("{\n  \"current_day\": \"") + day +
           "\",\n  \"daily_requests\": " + std::to_string(daily) + ",\n  \"current_month\": \"" +
           month + "\",\n  \"monthly_requests\": " + std::to_string(monthly) + "\n}";
}

class RateLimiterTest : public ::testing::Test {
protected:
    // Reads quota_file when called, not at fixture construction, so a test that reassigns
    // quota_file first gets a limiter on the new path.
    std::unique_ptr<VirusTotalRateLimiter> make_limiter() {
        return std::make_unique<VirusTotalRateLimiter>(quota_file, clock);
    }
    // Takes four grants without moving the clock, so all four stamps share one time and the window
    // frees all at once 60 s later.
    void grant_four(VirusTotalRateLimiter& limiter) {
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(limiter.acquire(false), std::make_pair(true, std::string("OK")));
    }

    TempDir dir;
    std::string quota_file = dir / ".vt_quota.json";
    // Shared with every limiter the fixture makes, so a restarted limiter sees the same time and
    // the same recorded naps.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(NOON);
};

TEST_F(RateLimiterTest, FourGrantedThenTheFifthIsRefusedWithTheWaitAndNoCount) {
    auto limiter = make_limiter();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(limiter->acquire(false), std::make_pair(true, std::string("OK")));
        clock->advance(1.0);
    }
    // The loop left the clock at NOON+4; at NOON+5 the oldest stamp is 5 s old, giving 60 - 5 +
    // 0.1 = 55.1.
    clock->set(NOON + 5.0);
    EXPECT_EQ(limiter->acquire(false), std::make_pair(false, rate_text("55.1")));
    // Even with waiting allowed, 55.1 s exceeds the 20 s budget, so the refusal comes at once with
    // no nap and no count.
    EXPECT_EQ(limiter->acquire(true, 20.0), std::make_pair(false, rate_text("55.1")));

    QuotaStatus status = limiter->get_quota_status();
    EXPECT_EQ(status.minute_used, 4);
    EXPECT_EQ(status.minute_limit, 4);
    EXPECT_EQ(status.daily_used, 4);
    EXPECT_EQ(status.daily_limit, 500);
    EXPECT_EQ(status.monthly_used, 4);
    EXPECT_EQ(status.monthly_limit, 15500);
    // Only the four grants reached the file; neither refusal was saved.
    EXPECT_EQ(read_file(quota_file), state_text("2025-12-15", 4, "2025-12", 4));
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(RateLimiterTest, WaitsInStepsOfASecondOnlyWhenTheSlotIsWithinReach) {
    auto limiter = make_limiter();
    grant_four(*limiter);

    // Oldest stamp 10 s old: the slot is 50.1 s away, beyond a 15 s budget.
    clock->set(NOON + 10.0);
    // 60 - 10 + 0.1 = 50.1 is more than the 15 s budget, so the limiter refuses without napping.
    EXPECT_EQ(limiter->acquire(true, 15.0), std::make_pair(false, rate_text("50.1")));
    EXPECT_TRUE(clock->sleeps().empty());

    // 50 s old: about 10 s of one-second naps, then granted.
    clock->set(NOON + 50.0);
    EXPECT_EQ(limiter->acquire(true, 15.0), std::make_pair(true, std::string("OK")));
    std::vector<double> sleeps = clock->sleeps();
    double slept = 0;
    for (double s : sleeps) {
        EXPECT_GT(s, 0.0);
        EXPECT_LE(s, 1.0);
        slept += s;
    }
    // The tolerance admits either 10 or 10.1 seconds of naps, whichever point the limiter treats
    // as the slot.
    EXPECT_NEAR(slept, 10.0, 0.11);
    // The grant after waiting is counted like any other: four plus one.
    EXPECT_EQ(limiter->get_quota_status().daily_used, 5);
}

TEST_F(RateLimiterTest, TheWaitBudgetRunsOut) {
    auto limiter = make_limiter();
    grant_four(*limiter);
    clock->set(NOON + 55.0);
    // 5.1 s away, 3 s of budget: refused at once.
    EXPECT_EQ(limiter->acquire(true, 3.0), std::make_pair(false, rate_text("5.1")));
    EXPECT_TRUE(clock->sleeps().empty());
    // 0.6 s away with exactly 0.6 s of budget: the nap uses it all before the next look.
    clock->set(NOON + 59.5);
    EXPECT_EQ(limiter->acquire(true, 0.6),
              std::make_pair(false, std::string("Délai d'attente de quota dépassé.")));
    EXPECT_EQ(clock->sleeps(), std::vector<double>{0.6});
    // The timed-out request added nothing to the day.
    EXPECT_EQ(limiter->get_quota_status().daily_used, 4);
}

TEST_F(RateLimiterTest, AStampCountsWhileLessThanSixtySecondsOld) {
    auto limiter = make_limiter();
    grant_four(*limiter);
    clock->set(NOON + 59.9);
    // At 59.9 s the stamps still count; the wait shows 60 - 59.9 + 0.1 = 0.2.
    EXPECT_EQ(limiter->acquire(false), std::make_pair(false, rate_text("0.2")));
    EXPECT_EQ(limiter->get_quota_status().minute_used, 4);
    // At exactly 60 s the stamps drop out, so age 60 is no longer inside the window.
    clock->set(NOON + 60.0);
    EXPECT_EQ(limiter->get_quota_status().minute_used, 0);
    EXPECT_EQ(limiter->acquire(false), std::make_pair(true, std::string("OK")));
}

TEST_F(RateLimiterTest, TheMonthIsTestedBeforeTheDay) {
    struct Case {
        long long daily, monthly;
        std::pair<bool, std::string> expected;
    };
    // The daily and monthly counts are loaded from the file; the monthly limit is 15500 and the
    // daily limit 500, and any monthly count at or above its limit wins over the daily check.
    const Case cases[] = {
        {500, 15500, {false, "Quota mensuel VirusTotal atteint (15500/15500)."}},
        {3, 15500, {false, "Quota mensuel VirusTotal atteint (15500/15500)."}},
        {3, 20000, {false, "Quota mensuel VirusTotal atteint (20000/15500)."}},
        {500, 15499, {false, "Quota journalier VirusTotal atteint (500/500)."}},
        {499, 15499, {true, "OK"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.daily << "/" << c.monthly);
        // Each case starts a fresh limiter on a rewritten file, so the minute window is empty and
        // only the loaded counts decide.
        write_file(quota_file, state_text("2025-12-15", c.daily, "2025-12", c.monthly));
        auto limiter = make_limiter();
        EXPECT_EQ(limiter->acquire(true), c.expected);
        // A refusal changes nothing, whether it waits or not.
        if (!c.expected.first) {
            EXPECT_EQ(read_file(quota_file),
                      state_text("2025-12-15", c.daily, "2025-12", c.monthly));
        }
    }
    // The grant of the last case filled the month: the next one hears of the month.
    auto limiter = make_limiter();
    EXPECT_EQ(
        limiter->acquire(false),
        std::make_pair(false, std::string("Quota mensuel VirusTotal atteint (15500/15500).")));
}

TEST_F(RateLimiterTest, CountsFromAnotherDayOrMonthStartAgain) {
    struct Case {
        const char* day;
        const char* month;
        long long daily, monthly;  // as loaded
    };
    // Every stored file has 40 daily and 300 monthly; daily and monthly here are the counts
    // expected after loading at NOON, before the grant adds one.
    const Case cases[] = {
        {"2025-12-15", "2025-12", 40, 300},  // same day
        {"2025-12-14", "2025-12", 0, 300},   // earlier day, same month
        {"2025-11-30", "2025-11", 0, 0},     // earlier month
        {"2025-12-16", "2025-12", 0, 300},   // a clock set back is a change of day too
        {"2024-12-15", "2024-12", 0, 0},     // same day and month of another year
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.day);
        const std::string stored = state_text(c.day, 40, c.month, 300);
        write_file(quota_file, stored);
        auto limiter = make_limiter();
        // Loading alone never rewrites a stale date; the file changes only on the first save.
        EXPECT_EQ(read_file(quota_file), stored);  // loading writes nothing
        ASSERT_TRUE(limiter->acquire(false).first);
        EXPECT_EQ(read_file(quota_file),
                  state_text("2025-12-15", c.daily + 1, "2025-12", c.monthly + 1));
    }
}

TEST_F(RateLimiterTest, MidnightAndMonthEndDuringARunResetTheCounts) {
    // Ten seconds before the midnight that ends NOON's day.
    clock->set(NOON + 0.5 * DAY - 10);  // 2025-12-15 23:59:50
    auto limiter = make_limiter();
    ASSERT_TRUE(limiter->acquire(false).first);
    ASSERT_TRUE(limiter->acquire(false).first);
    // Twenty seconds later the clock has passed midnight, while the month stays the same.
    clock->advance(20);
    // The status report itself rolls the date over and saves.
    EXPECT_EQ(limiter->get_quota_status().daily_used, 0);
    // The daily count restarts at zero on the new day while the month keeps both earlier grants.
    EXPECT_EQ(read_file(quota_file), state_text("2025-12-16", 0, "2025-12", 2));

    // Sixteen and a half days after NOON, plus five seconds, is five seconds past midnight on the
    // first day of a new month, so both counts restart and the grant makes each 1.
    clock->set(NOON + 16 * DAY + 0.5 * DAY + 5);  // 2026-01-01 00:00:05
    EXPECT_TRUE(limiter->acquire(false).first);
    EXPECT_EQ(read_file(quota_file), state_text("2026-01-01", 1, "2026-01", 1));
}

TEST_F(RateLimiterTest, OddStateFilesReadAsNoRequestsYet) {
    struct Case {
        const char* name;
        std::string content;
        long long daily, monthly;
    };
    const std::string day = "\"current_day\": \"2025-12-15\"";
    const std::string month = "\"current_month\": \"2025-12\"";
    // A count is kept only when it is a non-negative whole number, including a real with no
    // fraction; any other value zeroes that field alone. A file that is not a JSON object, does
    // not parse, or has bad UTF-8 zeroes both fields, and a day that is not a string reads as
    // another day.
    const Case cases[] = {
        {"well formed",
         "{" + day + ", \"daily_requests\": 7, " + month + ", \"monthly_requests\": 9}", 7, 9},
        {"keys missing", "{" + day + ", " + month + "}", 0, 0},
        {"count as text",
         "{" + day + ", \"daily_requests\": \"3\", " + month + ", \"monthly_requests\": 9}", 0, 9},
        {"fraction",
         "{" + day + ", \"daily_requests\": 2.5, " + month + ", \"monthly_requests\": 9}", 0, 9},
        {"whole real",
         "{" + day + ", \"daily_requests\": 3.0, " + month + ", \"monthly_requests\": 9}", 3, 9},
        {"boolean",
         "{" + day + ", \"daily_requests\": true, " + month + ", \"monthly_requests\": 9}", 0, 9},
        {"null", "{" + day + ", \"daily_requests\": 4, " + month + ", \"monthly_requests\": null}",
         4, 0},
        {"negative",
         "{" + day + ", \"daily_requests\": -50, " + month + ", \"monthly_requests\": 9}", 0, 9},
        {"day as number",
         "{\"current_day\": 20251215, \"daily_requests\": 7, " + month +
             ", \"monthly_requests\": 9}",
         0, 9},
        {"array", "[1, 2, 3]", 0, 0},
        {"string", "\"2025-12-15\"", 0, 0},
        {"not json", "{\"current_day\": ", 0, 0},
        {"empty", "", 0, 0},
        {"invalid utf-8", "{" + day + ", \"daily_requests\": 7, \"x\": \"\xff\xfe\"}", 0, 0},
        // Deeper than any stack could follow one call per level.
        {"a million open brackets", std::string(1'000'000, '['), 0, 0},
        {"a million nested objects", std::string(1'000'000, '{'), 0, 0},
        {"deep but well-formed", std::string(1'000'000, '[') + std::string(1'000'000, ']'), 0, 0},
        {"deep inside a member",
         "{" + day + ", \"daily_requests\": 7, " + month + ", \"monthly_requests\": 9, \"x\": " +
             std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}",
         7, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(quota_file, c.content);
        auto limiter = make_limiter();
        QuotaStatus status = limiter->get_quota_status();
        EXPECT_EQ(status.daily_used, c.daily);
        EXPECT_EQ(status.monthly_used, c.monthly);
        // Whatever was loaded, the grant succeeds and rewrites the file in the canonical form with
        // each count one higher.
        EXPECT_TRUE(limiter->acquire(false).first);
        EXPECT_EQ(read_file(quota_file),
                  state_text("2025-12-15", c.daily + 1, "2025-12", c.monthly + 1));
    }
}

TEST_F(RateLimiterTest, TheFileHoldsTheFourKeysInOrderWithMode0600) {
    // Clearing the umask means the 0600 check sees the mode the limiter itself chose, not one
    // narrowed by the process mask.
    mode_t old_mask = umask(0);
    auto limiter = make_limiter();
    EXPECT_FALSE(korvane::testing::exists(quota_file));  // nothing is written before a grant
    EXPECT_TRUE(limiter->acquire(false).first);
    umask(old_mask);

    EXPECT_EQ(read_file(quota_file), state_text("2025-12-15", 1, "2025-12", 1));
    struct stat st {};
    ASSERT_EQ(stat(quota_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The directory holds only the quota file, so no temporary or lock file is left beside it.
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{".vt_quota.json"});
}

TEST_F(RateLimiterTest, TheFileAndItsDirectoryAreCreatedWhenMissing) {
    // Two directory levels that do not yet exist; make_limiter picks up this reassigned path.
    quota_file = dir / "data/more/.vt_quota.json";
    auto limiter = make_limiter();
    EXPECT_TRUE(limiter->acquire(false).first);
    EXPECT_EQ(read_file(quota_file), state_text("2025-12-15", 1, "2025-12", 1));
}

TEST_F(RateLimiterTest, AFailedSaveLeavesNothingBehindAndKeepsCounting) {
    struct Case {
        const char* name;
        std::string quota_file;
        std::function<void()> prepare;
        std::string leftovers_of;  // a directory that must hold nothing new
    };
    const std::string blocked = dir / "blocked";
    const std::string parent_file = dir / "parent";
    // In each case the save cannot succeed: the path is an existing directory, or a parent on the
    // path is a plain file.
    const Case cases[] = {
        {"file is a directory", blocked,
         [&] { std::filesystem::create_directories(blocked + "/inside"); }, dir.path()},
        {"directory is a file", parent_file + "/.vt_quota.json",
         [&] { write_file(parent_file, "plain"); }, dir.path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        std::vector<std::string> before = entries_of(c.leftovers_of);
        VirusTotalRateLimiter limiter(c.quota_file, clock);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(limiter.acquire(false), std::make_pair(true, std::string("OK")));
        // Grants go on and the counts stay in memory even though no save succeeds.
        EXPECT_EQ(limiter.get_quota_status().daily_used, 3);
        EXPECT_EQ(entries_of(c.leftovers_of), before);
    }
    // The failing saves neither removed nor replaced what stood in their way.
    EXPECT_EQ(entries_of(blocked), std::vector<std::string>{"inside"});
    EXPECT_EQ(read_file(parent_file), "plain");
}

TEST_F(RateLimiterTest, A429FillsTheWindowForAMinute) {
    auto limiter = make_limiter();
    ASSERT_TRUE(limiter->acquire(false).first);
    clock->advance(5);
    // The backoff fills the window as of now, five seconds after the first grant, so the next slot
    // is a full 60 s away, not 55.
    limiter->record_429_backoff();
    EXPECT_EQ(limiter->acquire(false), std::make_pair(false, rate_text("60.1")));
    clock->advance(44);
    // Forty-four seconds into the backoff the wait is 16.1, just over the 15 s budget, so no nap
    // is taken.
    EXPECT_EQ(limiter->acquire(true, 15.0), std::make_pair(false, rate_text("16.1")));
    EXPECT_TRUE(clock->sleeps().empty());
    clock->advance(6);
    // Six seconds later the wait is about 10 s, inside the budget, so the limiter naps and then
    // grants.
    EXPECT_EQ(limiter->acquire(true, 15.0), std::make_pair(true, std::string("OK")));
    // The refused request was counted when it was granted; the backoff adds nothing.
    EXPECT_EQ(limiter->get_quota_status().daily_used, 2);
}

TEST_F(RateLimiterTest, ARestartForgetsTheMinuteButNotTheDay) {
    // The first limiter is destroyed after its four grants; only the counts saved to the file
    // survive.
    grant_four(*make_limiter());
    auto restarted = make_limiter();
    grant_four(*restarted);
    // The restarted limiter began with an empty window, so it granted four more before refusing
    // the fifth.
    EXPECT_EQ(restarted->acquire(false).first, false);
    EXPECT_EQ(restarted->get_quota_status().daily_used, 8);
}

TEST_F(RateLimiterTest, TheLockIsFreeWhileACallerSleeps) {
    auto limiter = make_limiter();
    grant_four(*limiter);
    // Three seconds before the four stamps turn 60 s old, so the acquire below must nap.
    clock->set(NOON + 57.0);
    int answered = 0;
    clock->on_sleep = [&] {
        // Ask from another thread: were the lock held, the answer would never come.
        auto done = std::make_shared<std::promise<int>>();
        std::future<int> answer = done->get_future();
        // The promise is held by shared_ptr so the detached thread can still set it after this
        // callback returns.
        std::thread([&limiter, done] {
            done->set_value(limiter->get_quota_status().minute_used);
        }).detach();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        answer.get();
        ++answered;
    };
    EXPECT_TRUE(limiter->acquire(true, 15.0).first);
    // The callback ran once per nap, and each time another thread got the status while the caller
    // slept.
    EXPECT_EQ(answered, 3);
    clock->on_sleep = nullptr;
}

TEST_F(RateLimiterTest, ThreadsTogetherNeverExceedTheWindow) {
    auto limiter = make_limiter();
    std::mutex stamps_mutex;
    std::vector<double> stamps;
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    // Six threads of four requests each make 24 attempts against a window of four per minute.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i) {
                auto [ok, why] = limiter->acquire(true, 200.0);
                if (!ok) {
                    ++refused;
                    continue;
                }
                std::lock_guard<std::mutex> guard(stamps_mutex);
                // Records the clock time at the grant, so the spacing of grants can be checked
                // afterwards.
                stamps.push_back(FakeClock::last_now());
            }
        });
    }
    for (auto& t : threads) t.join();

    std::sort(stamps.begin(), stamps.end());
    EXPECT_EQ(static_cast<long long>(stamps.size()), limiter->get_quota_status().daily_used);
    EXPECT_GE(stamps.size(), 8u);
    // If any five consecutive grants spanned less than 60 s, the window would have held five at
    // once.
    for (std::size_t i = 0; i + 4 < stamps.size(); ++i)
        EXPECT_GE(stamps[i + 4] - stamps[i], 60.0) << "grant " << i + 4;
    // Every attempt ended either granted or refused.
    EXPECT_EQ(static_cast<int>(stamps.size()) + refused, 24);
}

// Another user can make files faster than the free tier answers: theirs get one request a
// minute and a tenth of the day, never a wait, and the user's own keep the rest.
TEST_F(RateLimiterTest, AnotherUsersFilesGetASmallShareAndNeverWait) {
    auto limiter = make_limiter();
    const std::string others_minute =
        "Part des fichiers d'autres utilisateurs atteinte (1 requête/minute). Prochain créneau "
        "dans ";
    // Share::others gets one request a minute and, as checked later, 50 a day.
    EXPECT_EQ(limiter->acquire(true, 15.0, Share::others), std::make_pair(true, std::string("OK")));
    for (int i = 0; i < 11; ++i) {
        clock->advance(1);
        auto [ok, why] = limiter->acquire(true, 15.0, Share::others);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(why.starts_with(others_minute)) << why;
        if (i == 0) {
            // The first refusal comes one second after the grant: 60 - 1 + 0.1.
            EXPECT_EQ(why, others_minute + "59.1s.");
        }
    }
    // Others' requests were refused at once even though waiting was allowed with a 15 s budget.
    EXPECT_TRUE(clock->sleeps().empty());
    // The user's download that follows gets a slot at once, and so do two more.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(limiter->acquire(true, 15.0), std::make_pair(true, std::string("OK")));
    EXPECT_GE(limiter->seconds_until_slot(Share::others), limiter->seconds_until_slot(Share::own));

    // A day of another user's files: 50 requests, then none until tomorrow, while the
    // user's own still have the day's other 446.
    for (int minute = 1; minute <= 60; ++minute) {
        clock->set(NOON + 60.0 * minute);
        limiter->acquire(false, 0, Share::others);
    }
    EXPECT_EQ(limiter->acquire(false, 0, Share::others),
              std::make_pair(false, std::string("Part journalière des fichiers d'autres "
                                                "utilisateurs atteinte (50/50).")));
    // The others' daily share is spent, so no wait within the day can help.
    EXPECT_EQ(limiter->seconds_until_slot(Share::others), std::numeric_limits<double>::infinity());
    // All stamps are older than a minute and the day has room, so own files may go now.
    EXPECT_EQ(limiter->seconds_until_slot(Share::own), 0.0);
    // 50 others grants plus the three own ones; refusals added nothing.
    EXPECT_EQ(limiter->get_quota_status().daily_used, 53);
    clock->set(NOON + DAY);
    EXPECT_TRUE(limiter->acquire(false, 0, Share::others).first);
}

// The user's own files in the shared folders (a compiler's temporaries, mostly) leave the
// minute's last two slots to the downloads and never wait.
TEST_F(RateLimiterTest, SharedFolderFilesLeaveTwoSlotsToTheDownloads) {
    auto limiter = make_limiter();
    EXPECT_TRUE(limiter->acquire(false).first);
    // With one stamp in the window, this grant still leaves two of the four slots free.
    EXPECT_TRUE(limiter->acquire(true, 15.0, Share::own_shared).first);
    clock->advance(5);
    // Taking a third slot would leave only one free, so own_shared is refused; the wait is 60 - 5
    // + 0.1 = 55.1, from the oldest stamp.
    EXPECT_EQ(limiter->acquire(true, 15.0, Share::own_shared),
              std::make_pair(false, std::string("Derniers créneaux de la minute gardés pour le "
                                                "dossier personnel et les supports amovibles. "
                                                "Prochain créneau dans 55.1s.")));
    EXPECT_TRUE(clock->sleeps().empty());
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(limiter->acquire(false).first);
    // Now 60.1 s after NOON, the two NOON stamps have expired, but the two own grants made at
    // NOON+5 remain.
    clock->advance(55.1);
    EXPECT_FALSE(limiter->acquire(false, 0, Share::own_shared).first);
    // Those stamps turn 60 s old at NOON+65, 4.9 s away, and the 0.1 margin brings the wait to
    // 5.0.
    EXPECT_NEAR(limiter->seconds_until_slot(Share::own_shared), 5.0, 1e-6);
}

// A look again at a known file takes a slot only when two stay free after it, once a
// minute, and never the day's last hundred.
TEST_F(RateLimiterTest, ASpareSlotLeavesRoomForDownloads) {
    auto limiter = make_limiter();
    ASSERT_TRUE(limiter->acquire(false).first);
    clock->advance(10);
    ASSERT_TRUE(limiter->acquire(false).first);
    // Two stamps are in the window, and taking a third would leave one free.
    EXPECT_FALSE(limiter->acquire(false, 0, Share::spare).first);
    // The stamp made at NOON frees its slot at NOON+60, 50 s from now, shown as 50.1 with the
    // margin.
    EXPECT_DOUBLE_EQ(limiter->seconds_until_slot(Share::spare), 50.1);
    clock->advance(50.1);
    EXPECT_TRUE(limiter->acquire(false, 0, Share::spare).first);
    // One spare grant per minute: the second is refused even though the window holds only two.
    EXPECT_FALSE(limiter->acquire(false, 0, Share::spare).first);
    EXPECT_TRUE(limiter->acquire(false).first);
    EXPECT_TRUE(limiter->acquire(false).first);

    // 400 of 500 used leaves exactly the day's last hundred, which spare never takes.
    write_file(quota_file, state_text("2025-12-15", 400, "2025-12", 400));
    auto busy_day = make_limiter();
    EXPECT_EQ(busy_day->acquire(false, 0, Share::spare),
              std::make_pair(false, std::string("Aucun créneau VirusTotal libre pour un nouvel "
                                                "examen.")));
    EXPECT_EQ(busy_day->seconds_until_slot(Share::spare), std::numeric_limits<double>::infinity());
    // The same quota still lets own requests through.
    EXPECT_TRUE(busy_day->acquire(false).first);
}

// The display reads what the limiters of every process wrote, counts another day's or
// month's requests as none, and changes nothing on disk.
TEST_F(RateLimiterTest, UsageReadsTheQuotaFileWithoutTouchingIt) {
    // With no file, usage reports zero counts and creates nothing.
    EXPECT_EQ(usage(quota_file, clock.get()).daily_used, 0);
    EXPECT_FALSE(std::filesystem::exists(quota_file));

    auto limiter = make_limiter();
    grant_four(*limiter);
    const QuotaStatus now = usage(quota_file, clock.get());
    EXPECT_EQ(now.daily_used, 4);
    EXPECT_EQ(now.monthly_used, 4);
    // usage reads only the file, so it reports no minute usage even right after four grants.
    EXPECT_EQ(now.minute_used, 0);
    EXPECT_EQ(now.daily_limit, VirusTotalRateLimiter::MAX_PER_DAY);
    EXPECT_EQ(now.monthly_limit, VirusTotalRateLimiter::MAX_PER_MONTH);

    struct Case {
        std::string content;
        long long daily;
        long long monthly;
    };
    // A stored day other than today reads as zero for the day; a stored month other than this one
    // reads as zero for both counts; an unreadable file reads as zero.
    const std::vector<Case> cases = {
        {state_text("2025-12-15", 120, "2025-12", 3000), 120, 3000},
        {state_text("2025-12-14", 120, "2025-12", 3000), 0, 3000},
        {state_text("2025-11-30", 120, "2025-11", 3000), 0, 0},
        {"not json", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(quota_file, c.content);
        const QuotaStatus read = usage(quota_file, clock.get());
        EXPECT_EQ(read.daily_used, c.daily);
        EXPECT_EQ(read.monthly_used, c.monthly);
        // usage leaves even a stale or unreadable file as it was.
        EXPECT_EQ(read_file(quota_file), c.content);
    }
}

}  // namespace
}  // namespace korvane::ratelimit
