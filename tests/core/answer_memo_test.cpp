#include "core/lookup/answer_memo.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "support/fake_clock.h"

namespace korvane::scanner {
namespace {

ScanResult verdict(std::int64_t malicious) {
    ScanResult result;
    result.malicious = malicious;
    result.total = 70;
    return result;
}

TEST(AnswerMemo, AnAnswerIsGivenAgainAndAFailureIsAskedAgain) {
    AnswerMemo memo;
    EXPECT_FALSE(memo.claim("d1"));
    memo.finish("d1", verdict(3));
    auto again = memo.claim("d1");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->malicious, 3);

    EXPECT_FALSE(memo.claim("d2"));
    memo.finish("d2", std::nullopt);
    EXPECT_FALSE(memo.claim("d2"));  // nobody answered: this caller asks
    memo.finish("d2", std::nullopt);

    memo.forget("d1");
    EXPECT_FALSE(memo.claim("d1"));
    memo.finish("d1", std::nullopt);
}

TEST(AnswerMemo, ASecondCallerWaitsForTheFirstOnesAnswer) {
    AnswerMemo memo;
    ASSERT_FALSE(memo.claim("d"));
    auto second = std::async(std::launch::async, [&] { return memo.claim("d"); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    memo.finish("d", verdict(0));
    auto answer = second.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->malicious, 0);
}

TEST(AnswerMemo, TheOldestGoWhenFull) {
    AnswerMemo memo(2);
    for (const char* d : {"a", "b", "c"}) {
        memo.claim(d);
        memo.finish(d, verdict(0));
    }
    EXPECT_EQ(memo.size(), 2u);
    EXPECT_FALSE(memo.claim("a"));
    memo.finish("a", std::nullopt);
    EXPECT_TRUE(memo.claim("c"));
}

}  // namespace
}  // namespace korvane::scanner

namespace korvane::scanner {
namespace {

// A monitor runs for weeks: a clean verdict is given again for a day and "not known" for
// an hour, then the service is asked again; a threat stays.
TEST(AnswerMemo, CleanAndUnknownAnswersAgeAThreatStays) {
    auto clock = std::make_shared<testing::FakeClock>(1765800000.0);
    AnswerMemo memo(AnswerMemo::MAX_ENTRIES, clock);
    ScanResult unknown;
    unknown.error = "inconnu";
    const struct {
        const char* digest;
        ScanResult answer;
        double lifetime;
    } cases[] = {
        {"clean", verdict(0), AnswerMemo::CLEAN_LIFETIME},
        {"unknown", unknown, AnswerMemo::UNKNOWN_LIFETIME},
        {"threat", verdict(5), 1e12},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(memo.claim(c.digest));
        memo.finish(c.digest, c.answer);
    }
    clock->advance(AnswerMemo::UNKNOWN_LIFETIME - 1);
    for (const auto& c : cases) EXPECT_TRUE(memo.claim(c.digest)) << c.digest;
    clock->advance(2);
    EXPECT_TRUE(memo.claim("clean"));
    EXPECT_FALSE(memo.claim("unknown"));  // stale: this caller asks again
    memo.finish("unknown", std::nullopt);
    clock->advance(AnswerMemo::CLEAN_LIFETIME);
    EXPECT_FALSE(memo.claim("clean"));
    memo.finish("clean", std::nullopt);
    EXPECT_TRUE(memo.claim("threat"));
}

// Whose file an answer was learnt for: another user's unknown or clean answer is served
// to other users' files only; the user's own file asks, and its answer serves everyone. A
// threat is served to all.
TEST(AnswerMemo, AnAnswerLearntForAnotherUsersFileServesOtherUsersOnly) {
    ScanResult unknown;
    unknown.error = "inconnu";
    struct Case {
        const char* digest;
        ScanResult answer;
        bool learnt_for_users_own;
        bool served_to_users_own;
    } cases[] = {
        {"unknown-theirs", unknown, false, false},  {"clean-theirs", verdict(0), false, false},
        {"threat-theirs", verdict(9), false, true}, {"unknown-mine", unknown, true, true},
        {"clean-mine", verdict(0), true, true},
    };
    AnswerMemo memo;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digest);
        ASSERT_FALSE(memo.claim(c.digest, c.learnt_for_users_own));
        memo.finish(c.digest, c.answer, c.learnt_for_users_own);
        EXPECT_TRUE(memo.claim(c.digest, false)) << "served to another user's file";
        const bool served = memo.claim(c.digest, true).has_value();
        EXPECT_EQ(served, c.served_to_users_own);
        if (!served) {
            // The user's own lookup then serves the user's next file.
            memo.finish(c.digest, verdict(5), true);
            auto again = memo.claim(c.digest, true);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->malicious, 5);
        }
    }
}

}  // namespace
}  // namespace korvane::scanner
