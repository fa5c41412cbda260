// One run of real-time protection over real temporary trees and the real watcher.
#include "core/monitoring/monitoring_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/eicar.h"
#include "support/giant_file.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/world.h"

namespace korvane::monitoring {
namespace {

using korvane::testing::TempDir;
using korvane::testing::wait_for;
using korvane::testing::write_file;

// The session's own lines; the media thread may add its own meanwhile.
std::string root_lines(const std::string& out) {
    std::string kept;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        if (line.find("Lecteur") == std::string::npos && line.find("lecteur") == std::string::npos)
            kept += line + "\n";
        start = end + 1;
    }
    return kept;
}

bool queued(const std::string& path) { return worker_pool().is_processing(path); }

TEST(MonitoringSession, WatchesTheRootsThatExistAndStopsWatcherThenWorkersOnce) {
    TempDir home, shared;
    // Nothing settles during the test: what arrives stays queued.
    testing::TestEngine engine;
    engine->set_download_settle(std::chrono::duration<double>(3600));
    ::testing::internal::CaptureStdout();
    MonitoringSession session({home.path(), home / "absent", shared.path()},
                              {.announce_roots = true});
    EXPECT_EQ(root_lines(::testing::internal::GetCapturedStdout()),
              "[*] Surveillance active sur : " + home.path() + "\n" +
                  "[*] Surveillance active sur : " + shared.path() + "\n");
    EXPECT_EQ(session.start_failure(), "");
    EXPECT_EQ(session.roots(), (std::vector<std::string>{home.path(), shared.path()}));
    EXPECT_TRUE(session.observer()->is_alive());
    EXPECT_EQ(worker_pool().worker_count(), 2u);

    // A partial name, so that the drain below drops it without an analysis.
    const std::string arrived = shared / "setup.exe.part";
    write_file(arrived, "x");
    ASSERT_TRUE(wait_for([&] { return queued(arrived); }));
    EXPECT_EQ(session.handler()->root_of(arrived), shared.path());

    session.stop();
    EXPECT_FALSE(session.observer()->is_alive());
    EXPECT_TRUE((worker_pool().worker_count() == 0));
    EXPECT_TRUE(worker_pool().stopping());
    EXPECT_EQ(worker_pool().file_queue.size(), 1u) << "a stop leaves what is queued";
    session.stop();  // a second stop (the console road's final one) does nothing
    EXPECT_TRUE((worker_pool().worker_count() == 0));

    engine->set_download_settle(std::chrono::duration<double>(0));
    start_workers(1);
    EXPECT_TRUE(wait_for([&] { return !queued(arrived); }));
    stop_all_workers();
}

TEST(MonitoringSession, ASilentSessionPrintsNothing) {
    TempDir home;
    testing::TestEngine engine;
    ::testing::internal::CaptureStdout();
    MonitoringSession session({home.path(), home / "absent"}, {});
    session.stop();
    EXPECT_EQ(root_lines(::testing::internal::GetCapturedStdout()), "");
    EXPECT_EQ(session.roots(), std::vector<std::string>{home.path()});
}

// Another user's file turned away by the quota, grown to a giant since, is taken by the
// one thread that makes the lookups again: its read goes on in the pool, and the user's
// own download turned away after it is still looked at.
TEST(MonitoringSession, AGiantFileDoesNotHoldTheLookupsMadeAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    testing::World& w = testing::World::get();
    TempDir home(w.home);
    TempDir shared(w.shared);
    testing::TestEngine engine(testing::TestEngine::no_settle());
    std::atomic<int> reads{0};
    engine->hooks().after_pin = [&] { ++reads; };
    // Made before the watch: it gets no event, only its lookup made again.
    const std::string mine = home / "Downloads/setup.exe";
    write_file(mine, testing::eicar_test_file());
    MonitoringSession session({home.path()}, {});

    const std::string theirs = shared / "grown";
    testing::make_giant_file(theirs, 65534);
    engine->retries().add(theirs, place::Place::others);
    ASSERT_TRUE(wait_for([&] { return reads.load() >= 1; }));
    engine->retries().add(mine, place::Place::home_or_media);
    EXPECT_TRUE(wait_for([&] { return !testing::exists(mine); }, std::chrono::seconds(30)))
        << "the user's download was not looked at again";

    testing::shrink_to_nothing(theirs);
    EXPECT_TRUE(
        wait_for([&] { return engine->pool().nothing_processing(); }, std::chrono::seconds(30)));
    session.stop();
}

}  // namespace
}  // namespace korvane::monitoring
