#include "core/lookup/lookup_retry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvane::retry {
namespace {

using place::Place;
using ratelimit::Share;
using ratelimit::VirusTotalRateLimiter;
using testing::FakeClock;
using testing::TempDir;

constexpr double NOON = 1765800000.0;

class RetryTest : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(NOON);
    VirusTotalRateLimiter limiter{dir / ".vt_quota.json", clock};
    RetryList list;
    std::vector<double> grants;  // every request sent, as the service would see them

    bool lookup(Share share) {
        if (!limiter.acquire(false, 0, share).first) return false;
        grants.push_back(clock->now());
        return true;
    }
};

// Seven downloads at once, with a compiler's temporary of the user's in /tmp and another
// user's file beside them: four are looked up, the rest wait their turn, downloads first,
// and the quota's limits hold throughout.
TEST_F(RetryTest, SkippedFilesAreLookedUpInTurnAsSlotsFree) {
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(lookup(Share::own));
    ASSERT_FALSE(lookup(Share::own));
    list.add("/home/u/Downloads/5", Place::home_or_media);
    list.add("/tmp/theirs", Place::others);
    list.add("/tmp/cc1.s", Place::own_shared);
    list.add("/home/u/Downloads/6", Place::home_or_media);
    list.add("/home/u/Downloads/5", Place::home_or_media);  // kept already: keeps its turn
    list.add("/run/media/u/KEY/7", Place::home_or_media);
    EXPECT_EQ(list.size(), 5u);

    double wait = 0;
    EXPECT_FALSE(list.take_due(limiter, wait));
    EXPECT_DOUBLE_EQ(wait, 60.1);

    std::vector<std::pair<double, std::string>> retried;
    for (int second = 0; second <= 300 && !list.empty(); ++second) {
        clock->set(NOON + second);
        while (auto entry = list.take_due(limiter, wait)) {
            ASSERT_TRUE(lookup(ratelimit::quota_share(entry->place))) << entry->path;
            retried.emplace_back(second, entry->path);
        }
    }
    const std::vector<std::string> order = {"/home/u/Downloads/5", "/home/u/Downloads/6",
                                            "/run/media/u/KEY/7", "/tmp/cc1.s", "/tmp/theirs"};
    ASSERT_EQ(retried.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(retried[i].second, order[i]);
    EXPECT_EQ(retried.front().first, 60);
    // The downloads are all looked up within 100 seconds of the burst.
    EXPECT_LE(retried[2].first, 100);
    for (std::size_t i = 0; i + 4 < grants.size(); ++i)
        EXPECT_GE(grants[i + 4] - grants[i], 60.0) << "request " << i + 4;
    EXPECT_EQ(limiter.get_quota_status().daily_used, 9);
}

TEST_F(RetryTest, AnotherUsersFilesAreFewAndTheOldestGo) {
    for (std::size_t i = 0; i < RetryList::MAX_OTHERS + 5; ++i)
        list.add("/tmp/flood-" + std::to_string(i), Place::others);
    list.add("/home/u/mine", Place::home_or_media);
    EXPECT_EQ(list.size(), RetryList::MAX_OTHERS + 1);
    double wait = 0;
    auto first = list.take_due(limiter, wait);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, "/home/u/mine");
    auto next = list.take_due(limiter, wait);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->path, "/tmp/flood-5");
    // Another user's share is one a minute.
    ASSERT_TRUE(lookup(Share::others));
    EXPECT_FALSE(list.take_due(limiter, wait));
    EXPECT_DOUBLE_EQ(wait, 60.1);
}

// The thread's loop: files arrive while it waits, each is handed on once a slot is free,
// and the stop ends it.
TEST_F(RetryTest, TheRunnerHandsEachFileOnAndStops) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(lookup(Share::own));
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::string> analysed;
    std::atomic<int> idle_calls{0};
    std::thread runner([&] {
        run_retries(
            list, limiter, stop,
            [&](const RetryList::Entry& entry) {
                limiter.acquire(false, 0, ratelimit::quota_share(entry.place));
                std::lock_guard lock(mutex);
                analysed.push_back(entry.path);
            },
            0.01,
            [&] {
                ++idle_calls;
                return 0.01;
            });
    });
    auto count = [&] {
        std::lock_guard lock(mutex);
        return analysed.size();
    };
    list.add("/home/u/a", Place::home_or_media);
    list.add("/home/u/b", Place::home_or_media);
    clock->advance(30);
    EXPECT_EQ(count(), 0u);
    clock->advance(31);
    EXPECT_TRUE(testing::wait_for([&] { return count() == 2; }));
    // With nothing kept, the spare work gets its turn.
    const int idle_before = idle_calls.load();
    EXPECT_TRUE(testing::wait_for([&] { return idle_calls.load() > idle_before; }));
    stop.store(true);
    list.wake();
    runner.join();
    EXPECT_EQ(analysed, (std::vector<std::string>{"/home/u/a", "/home/u/b"}));
}

// A restart (a logout the same evening) does not forget the files still to be asked
// about: the list is kept in a private file of ours, written at the end at the latest,
// and read back without following a link.
TEST_F(RetryTest, TheListSurvivesARestartInAPrivateFile) {
    const std::string file = dir / ".lookup_retry.json";
    {
        RetryList kept(file, clock);
        kept.add("/home/u/Téléchargements/a.exe", Place::home_or_media);
        kept.add("/tmp/b", Place::others);
        kept.add("/tmp/c", Place::own_shared);
        kept.flush();
    }
    struct stat st;
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    RetryList again(file, clock);
    const std::vector<RetryList::Entry> entries = again.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].path, "/home/u/Téléchargements/a.exe");
    EXPECT_EQ(entries[1].place, Place::own_shared);
    EXPECT_EQ(entries[2].place, Place::others);

    // A link at the name is not followed, and a broken file is an empty list.
    const std::string elsewhere = dir / "elsewhere.json";
    ASSERT_EQ(::rename(file.c_str(), elsewhere.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
    EXPECT_TRUE(RetryList(file, clock).empty());
    ASSERT_EQ(::unlink(file.c_str()), 0);
    testing::write_file(file, "{\"entries\": [{\"path\": \"relative\", \"place\": 0}, 7]");
    ::chmod(file.c_str(), 0600);
    EXPECT_TRUE(RetryList(file, clock).empty());
}

// While VirusTotal cannot be reached the list waits, longer at each failure in a row,
// and the first failure and the return are each told once.
TEST_F(RetryTest, AnUnreachableServiceIsWaitedForWithABackoff) {
    RetryList list({}, clock);
    list.add("/home/u/a", Place::home_or_media);
    EXPECT_TRUE(list.service_unreachable());
    EXPECT_FALSE(list.service_unreachable());  // the second failure in a row is not told
    double wait = 0;
    EXPECT_FALSE(list.take_due(limiter, wait));
    EXPECT_NEAR(wait, 2 * RetryList::FIRST_BACKOFF, 0.01);
    clock->advance(wait + 0.01);
    EXPECT_TRUE(list.take_due(limiter, wait));
    EXPECT_TRUE(list.service_answered());
    EXPECT_FALSE(list.service_answered());
    list.add("/home/u/b", Place::home_or_media);
    EXPECT_TRUE(list.take_due(limiter, wait)) << "an answer ends the wait";
}

}  // namespace
}  // namespace korvane::retry
