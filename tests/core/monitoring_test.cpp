/*
 * Exercises real-time monitoring from several sides: the process's worker pool, the per-root work
 * queue, the download handler's filters and root lookup, the writer waits, and the removable-media
 * passes. Pool tests drive a RecordingHandler that can hold an analysis or make it throw, and
 * watch the processing set, which holds a path from its enqueue until its analysis ends and so
 * blocks duplicates. WorkQueue tests use a fake clock to check settling, turn-taking between
 * roots, the own-user lane and the bound on another user's backlog. WriterTest runs a real watcher
 * through the pool to quarantine, and MediaTest calls check_usb_mounts_once on temporary folders
 * with state carried between passes. Each PoolTest ends with its pool stopped and empty.
 */
#include "core/monitoring/monitoring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "core/analysis/scanner.h"
#include "core/detection/file_place.h"
#include "core/detection/signatures.h"
#include "core/quarantine/quarantine.h"
#include "support/eicar.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/world.h"

namespace korvane::monitoring {
namespace {

using korvane::testing::TempDir;
using korvane::testing::write_file;

using korvane::testing::wait_for;

// A path is in this set from its enqueue until its analysis ends, whether it is still queued or
// already being analysed.
bool in_processing_set(const std::string& path) { return worker_pool().is_processing(path); }

// Records what reaches it and can hold an analysis until released, or fail it.
class RecordingHandler : public DownloadHandler {
public:
    // True makes events go through the pool's queue; false analyses them on the calling thread, as
    // the synchronous test shows.
    explicit RecordingHandler(bool async = true) : DownloadHandler(async) {}

    // Records the call and its thread, then signals the start before blocking while the path is
    // held, so a test can wait on started() while the analysis is still under way; a path marked
    // failing throws once it is released.
    void process_file(const std::string& filepath) override {
        std::unique_lock lock(mutex_);
        calls_.push_back(filepath);
        threads_.push_back(std::this_thread::get_id());
        ++started_;
        changed_.notify_all();
        // One condition variable carries both starts and releases; the predicate is rechecked on
        // every notify_all.
        changed_.wait(lock, [&] { return !held_.count(filepath); });
        // Stands for an analysis that fails after it began; the failure test shows the worker
        // survives it and frees the path.
        if (failing_.count(filepath)) throw scanner::ReportWriteError("rapport impossible");
    }

    void hold(const std::string& path) {
        std::lock_guard lock(mutex_);
        held_.insert(path);
    }
    // The lock is dropped before notifying, so a woken analysis can take the mutex at once.
    void release(const std::string& path) {
        {
            std::lock_guard lock(mutex_);
            held_.erase(path);
        }
        changed_.notify_all();
    }
    void fail(const std::string& path) {
        std::lock_guard lock(mutex_);
        failing_.insert(path);
    }
    // Counts entries into process_file, including one still held.
    int count(const std::string& path) {
        std::lock_guard lock(mutex_);
        return int(std::count(calls_.begin(), calls_.end(), path));
    }
    int started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::vector<std::thread::id> threads_;
    std::set<std::string> held_;
    std::set<std::string> failing_;
    int started_ = 0;
};

// Each test has an engine of its own, hence a pool of its own, installed as the
// process's; every test leaves its pool stopped with nothing queued. Paths settle for no
// time unless a test says otherwise.
class PoolTest : public ::testing::Test {
protected:
    // Paths are handed out as soon as they are queued unless a test sets a settle.
    testing::TestEngine engine{testing::TestEngine::no_settle()};
    // Outlives the workers that TearDown lets finish the queue.
    RecordingHandler handler;

    // Settle goes to zero so anything left is handed out at once; a queue left by a stop gets one
    // worker to drain it, and only once nothing is processing are the workers stopped, so the next
    // test starts clean.
    void TearDown() override {
        engine->set_download_settle(std::chrono::duration<double>(0));
        // The worker check keeps an extra worker from being added to a pool that is still running.
        if (worker_pool().file_queue.size() > 0 && (worker_pool().worker_count() == 0))
            start_workers(1);
        EXPECT_TRUE(wait_for([] { return worker_pool().nothing_processing(); }));
        stop_all_workers();
    }
};

// Both duplicates are dropped: the first while queued (queue size stays 1), the second while held
// (queue 0, path still in the set). After release the path is free, and a new event analyses it a
// second time.
TEST_F(PoolTest, OnePathIsAnalysedOnceWhileQueuedOrUnderAnalysis) {
    const std::string path = "/srv/downloads/setup.exe";
    handler.hold(path);
    enqueue_file(path, &handler);
    enqueue_file(path, &handler);  // still queued: dropped
    EXPECT_EQ(worker_pool().file_queue.size(), 1u);
    start_workers(1);
    ASSERT_TRUE(wait_for([&] { return handler.started() == 1; }));
    enqueue_file(path, &handler);  // under analysis: dropped
    EXPECT_EQ(worker_pool().file_queue.size(), 0u);
    EXPECT_TRUE(in_processing_set(path));
    handler.release(path);
    ASSERT_TRUE(wait_for([&] { return !in_processing_set(path); }));
    EXPECT_EQ(handler.count(path), 1);
    // Once the analysis has ended, the next event queues it again.
    enqueue_file(path, &handler);
    ASSERT_TRUE(wait_for([&] { return handler.count(path) == 2; }));
}

// No normalisation: three spellings give three queue entries and three analyses.
TEST_F(PoolTest, PathsAreComparedAsExactText) {
    enqueue_file("/srv/a/file", &handler);
    enqueue_file("/srv/a/./file", &handler);
    enqueue_file("/srv/a//file", &handler);
    EXPECT_EQ(worker_pool().file_queue.size(), 3u);
    start_workers();
    ASSERT_TRUE(wait_for([&] { return handler.started() == 3; }));
}

// Overriding analyze_download keeps the base process_file, so the suffix filter runs in the
// worker. Matching is case-sensitive (notes.TMP and archive.Part are analysed), the bare name part
// has no dotted suffix and is analysed, and the empty path is never analysed.
TEST_F(PoolTest, SuffixFilterRunsInTheWorker) {
    struct Filter : DownloadHandler {
        Filter() : DownloadHandler(true) {}
        std::mutex mutex;
        std::vector<std::string> analysed;
        void analyze_download(const std::string& filepath) override {
            std::lock_guard lock(mutex);
            analysed.push_back(filepath);
        }
    } handler;
    struct Case {
        std::string path;
        bool analysed;
    };
    const std::vector<Case> cases = {
        {"/d/photo.jpg.part", false},
        {"/d/film.mkv.crdownload", false},
        {"/d/x.tmp", false},
        {"/d/notes.TMP", true},
        {"/d/archive.Part", true},
        {"/d/photo.jpg", true},
        {"/d/part", true},
        {"", false},
    };
    // The third field marks a directory; false here, so every case is treated as a file.
    for (const Case& c : cases) handler.on_created({c.path, {}, false});
    // The partial names are queued like any other and hold their place meanwhile.
    EXPECT_TRUE(in_processing_set("/d/photo.jpg.part"));
    start_workers();
    ASSERT_TRUE(wait_for([] { return worker_pool().file_queue.size() == 0; }));
    ASSERT_TRUE(wait_for([] { return worker_pool().nothing_processing(); }));
    std::lock_guard lock(handler.mutex);
    for (const Case& c : cases) {
        bool seen = std::find(handler.analysed.begin(), handler.analysed.end(), c.path) !=
                    handler.analysed.end();
        EXPECT_EQ(seen, c.analysed) << c.path;
    }
}

// Directory events queue nothing; a file move queues its destination, and its source never enters
// the set.
TEST_F(PoolTest, CallbacksQueueFilesOnlyAndMovesByDestination) {
    handler.on_created({"/d/new-folder", {}, true});
    handler.on_moved({"/d/a", "/d/b", true});
    EXPECT_EQ(worker_pool().file_queue.size(), 0u);
    handler.on_created({"/d/file.pdf", {}, false});
    handler.on_moved({"/d/old.txt", "/d/new.txt", false});
    EXPECT_EQ(worker_pool().file_queue.size(), 2u);
    EXPECT_TRUE(in_processing_set("/d/file.pdf"));
    EXPECT_TRUE(in_processing_set("/d/new.txt"));
    EXPECT_FALSE(in_processing_set("/d/old.txt"));
}

// With async false the analysis runs inside the callback: the queue stays empty, the moved file is
// analysed under its new name, and the directory not at all.
TEST_F(PoolTest, SynchronousHandlerAnalysesOnTheCallingThread) {
    RecordingHandler sync(false);
    sync.on_created({"/d/now.bin", {}, false});
    sync.on_moved({"/d/x.part", "/d/x", false});
    sync.on_created({"/d/dir", {}, true});
    EXPECT_EQ(worker_pool().file_queue.size(), 0u);
    EXPECT_EQ(sync.count("/d/now.bin"), 1);
    EXPECT_EQ(sync.count("/d/x"), 1);
    EXPECT_EQ(sync.count("/d/dir"), 0);
    // Every recorded analysis ran on the test's own thread.
    for (auto id : sync.threads()) EXPECT_EQ(id, std::this_thread::get_id());
}

// The stopping flag is set even when there was no worker to stop.
TEST_F(PoolTest, StopWithoutWorkersReturnsAtOnce) {
    ASSERT_TRUE((worker_pool().worker_count() == 0));
    stop_all_workers();
    EXPECT_TRUE(worker_pool().stopping());
    EXPECT_TRUE((worker_pool().worker_count() == 0));
}

// Each call adds workers rather than replacing them: two calls without a count give four.
TEST_F(PoolTest, StartingTwiceRunsFourWorkers) {
    start_workers();
    start_workers();
    EXPECT_EQ(worker_pool().worker_count(), 4u);
    EXPECT_FALSE(worker_pool().stopping());
    // Holding every path keeps each worker busy, so reaching four starts proves four analyses ran
    // at once.
    for (int i = 0; i < 4; ++i) handler.hold("/d/" + std::to_string(i));
    for (int i = 0; i < 4; ++i) enqueue_file("/d/" + std::to_string(i), &handler);
    // Four analyses at once: every worker serves the queue.
    ASSERT_TRUE(wait_for([&] { return handler.started() == 4; }));
    for (int i = 0; i < 4; ++i) handler.release("/d/" + std::to_string(i));
    ASSERT_TRUE(wait_for([] { return worker_pool().nothing_processing(); }));
    stop_all_workers();
    EXPECT_TRUE((worker_pool().worker_count() == 0));
}

// The throwing analysis frees its path and leaves the single worker alive, so the next file is
// served and a new event for the failed path runs it again.
TEST_F(PoolTest, FailedAnalysisFreesItsPathAndTheWorkerGoesOn) {
    handler.fail("/d/threat.exe");
    start_workers(1);
    enqueue_file("/d/threat.exe", &handler);
    enqueue_file("/d/next.exe", &handler);
    ASSERT_TRUE(wait_for([&] { return handler.count("/d/next.exe") == 1; }));
    ASSERT_TRUE(wait_for([] { return !in_processing_set("/d/threat.exe"); }));
    EXPECT_EQ(worker_pool().worker_count(), 1u);
    enqueue_file("/d/threat.exe", &handler);
    ASSERT_TRUE(wait_for([&] { return handler.count("/d/threat.exe") == 2; }));
}

// After a stop, enqueue still queues and still drops the duplicate, but nothing starts until
// workers return; the restart then analyses the path once.
TEST_F(PoolTest, QueuedPathsKeepBlockingAfterAStopUntilARestart) {
    start_workers();
    stop_all_workers();
    enqueue_file("/d/waiting", &handler);
    enqueue_file("/d/waiting", &handler);
    EXPECT_EQ(worker_pool().file_queue.size(), 1u);
    EXPECT_EQ(handler.started(), 0);
    start_workers();
    ASSERT_TRUE(wait_for([&] { return handler.count("/d/waiting") == 1; }));
    ASSERT_TRUE(wait_for([] { return !in_processing_set("/d/waiting"); }));
    EXPECT_EQ(handler.count("/d/waiting"), 1);
}

// The stop returns with no worker counted while the held analysis is still running, and its path
// stays in the set. Released after the restart, the old analysis ends and frees the path while the
// new worker serves /d/after.
TEST_F(PoolTest, AWorkerStuckInAnAnalysisIsForgottenAfterOneSecond) {
    handler.hold("/d/slow");
    start_workers(1);
    enqueue_file("/d/slow", &handler);
    ASSERT_TRUE(wait_for([&] { return handler.started() == 1; }));
    stop_all_workers();
    EXPECT_TRUE((worker_pool().worker_count() == 0));
    EXPECT_TRUE(in_processing_set("/d/slow"));
    // Restarted before it sees the flag, it goes on beside the new worker.
    start_workers(1);
    handler.release("/d/slow");
    enqueue_file("/d/after", &handler);
    ASSERT_TRUE(wait_for([&] { return handler.count("/d/after") == 1; }));
    ASSERT_TRUE(wait_for([] { return !in_processing_set("/d/slow"); }));
}

// ---------------------------------------------------------------- settle and fairness

using Clock = std::chrono::steady_clock;

// Notes when each path's event was queued and when its analysis began.
class TimingHandler : public DownloadHandler {
public:
    // queue stamps the event time before on_created, so the measured gap covers the whole settle;
    // analyze_download stamps the start.
    TimingHandler() : DownloadHandler(true) {}
    void queue(const std::string& path) {
        {
            std::lock_guard lock(mutex_);
            events_[path] = Clock::now();
        }
        on_created({path, {}, false});
    }
    void analyze_download(const std::string& filepath) override {
        std::lock_guard lock(mutex_);
        starts_[filepath] = Clock::now();
    }
    std::size_t analysed() {
        std::lock_guard lock(mutex_);
        return starts_.size();
    }
    std::map<std::string, Clock::time_point> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::map<std::string, Clock::time_point> starts() {
        std::lock_guard lock(mutex_);
        return starts_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, Clock::time_point> events_, starts_;
};

// With a one-second settle, forty paths and two workers, each path starts at least one second
// after its own event. Settling one file at a time would take 40 × 1 s / 2 workers = 20 s, so a
// last start under 20 s after the first event shows the waits overlap.
TEST_F(PoolTest, ABurstSettlesOneSecondFromEachEventNotOneSecondPerFile) {
    engine->set_download_settle(std::chrono::duration<double>(1.0));
    TimingHandler timing;
    start_workers();
    constexpr int N = 40;
    for (int i = 0; i < N; ++i) timing.queue("/d/burst/" + std::to_string(i));
    ASSERT_TRUE(wait_for([&] { return timing.analysed() == N; }, std::chrono::seconds(30)));
    const auto events = timing.events();
    const auto starts = timing.starts();
    Clock::time_point first_event = Clock::time_point::max(), last_start{};
    for (const auto& [path, event] : events) {
        ASSERT_TRUE(starts.count(path)) << path;
        EXPECT_GE(starts.at(path) - event, std::chrono::seconds(1)) << path;
        first_event = std::min(first_event, event);
        last_start = std::max(last_start, starts.at(path));
    }
    // One second per file over two workers would be N/2 seconds.
    EXPECT_LT(last_start - first_event, std::chrono::seconds(N / 2));
}

// A 60-second settle: the stop must return well within 30 s, start nothing, and leave all five
// paths queued and in the set; TearDown then drains them with a zero settle.
TEST_F(PoolTest, AStopDoesNotWaitForPathsStillSettlingAndLeavesThemQueued) {
    engine->set_download_settle(std::chrono::duration<double>(60.0));
    start_workers();
    for (int i = 0; i < 5; ++i) enqueue_file("/d/settling/" + std::to_string(i), &handler);
    const auto before = Clock::now();
    stop_all_workers();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(30)) << "the stop waited for a settle";
    EXPECT_EQ(handler.started(), 0);
    EXPECT_EQ(worker_pool().file_queue.size(), 5u);
    EXPECT_TRUE(in_processing_set("/d/settling/0"));
}

// waiting_for_testing ensures the waiter is already blocked inside get before close, so close is
// what wakes it; it returns empty, far short of the 60 s timeout.
TEST(WorkQueueTest, CloseWakesAnIdleWaiterAtOnce) {
    WorkQueue queue(Clock::duration::zero());
    std::optional<WorkItem> got{WorkItem{}};
    Clock::duration waited{};
    std::thread waiter([&] {
        const auto before = Clock::now();
        got = queue.get(60.0);
        waited = Clock::now() - before;
    });
    ASSERT_TRUE(wait_for([&] { return queue.waiting_for_testing() == 1; }));
    queue.close();
    waiter.join();
    EXPECT_FALSE(got.has_value());
    EXPECT_LT(waited, std::chrono::seconds(30));
    // Closed, it hands out nothing, also what it holds; reopened, it does.
    queue.put(WorkItem{"/d/kept", nullptr, {}});
    EXPECT_FALSE(queue.get(0).has_value());
    queue.reopen();
    auto item = queue.get(0);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->path, "/d/kept");
}

// Each root has its own lane, taken in turn and in order within a lane. After /tmp/flood/0, the
// two /home/u paths alternate with flood 1 and 2, and flood 3 follows once /home/u is empty. 5002
// puts less 6 gets leaves 4996.
TEST(WorkQueueTest, RootsAreServedInTurnAndEachInOrder) {
    WorkQueue queue(Clock::duration::zero());
    for (int i = 0; i < 5000; ++i) queue.put(WorkItem{"/tmp/flood/" + std::to_string(i)}, "/tmp");
    EXPECT_EQ(queue.get(0)->path, "/tmp/flood/0");
    queue.put(WorkItem{"/home/u/Downloads/invoice.pdf"}, "/home/u");
    queue.put(WorkItem{"/home/u/Downloads/photo.jpg"}, "/home/u");
    std::vector<std::string> served;
    for (int i = 0; i < 5; ++i) served.push_back(queue.get(0)->path);
    EXPECT_EQ(served, (std::vector<std::string>{"/home/u/Downloads/invoice.pdf", "/tmp/flood/1",
                                                "/home/u/Downloads/photo.jpg", "/tmp/flood/2",
                                                "/tmp/flood/3"}));
    EXPECT_EQ(queue.size(), 4996u);
}

// At clock 1000 nothing has settled. At 1000.25 f0 goes; /home/u/new, put then, is not due until
// 1000.45, so f1 comes next. At 1000.5 it is due and comes before f2 because its root's turn is
// next.
TEST(WorkQueueTest, APathOfAnotherRootIsServedNextOnceItsOwnWaitIsOver) {
    // While the new path settles the flood's settled paths go on; then it comes next,
    // ahead of the thousands still queued.
    auto clock = std::make_shared<testing::FakeClock>(1000.0);
    WorkQueue queue(std::chrono::milliseconds(200), clock);
    for (int i = 0; i < 3000; ++i) queue.put(WorkItem{"/tmp/f" + std::to_string(i)}, "/tmp");
    EXPECT_FALSE(queue.get(0).has_value()) << "nothing has settled yet";
    clock->advance(0.25);
    EXPECT_EQ(queue.get(0)->path, "/tmp/f0");
    queue.put(WorkItem{"/home/u/new"}, "/home/u");
    EXPECT_EQ(queue.get(0)->path, "/tmp/f1");
    clock->advance(0.25);
    EXPECT_EQ(queue.get(0)->path, "/home/u/new");
    EXPECT_EQ(queue.get(0)->path, "/tmp/f2");
}

// Another user's backlog is bounded: past it their paths are dropped and their folders
// marked, to be handed out once their lane has emptied; the user's own are all kept.
TEST(WorkQueueTest, AnotherUsersBacklogPastItsBoundIsDroppedAndItsFoldersMarked) {
    // The fourth WorkItem field is false for another user's file. With a limit of 3, only the
    // first three such files are taken; f3, f4 and /tmp/other/g are refused and their folders
    // marked. All ten own files are taken, for 3 + 10 = 13.
    WorkQueue queue(Clock::duration::zero());
    queue.set_others_limit_for_testing(3);
    std::vector<bool> taken;
    for (int i = 0; i < 5; ++i)
        taken.push_back(
            queue.put(WorkItem{"/tmp/flood/f" + std::to_string(i), nullptr, {}, false}, "/tmp"));
    taken.push_back(queue.put(WorkItem{"/tmp/other/g", nullptr, {}, false}, "/tmp"));
    EXPECT_EQ(taken, (std::vector<bool>{true, true, true, false, false, false}));
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(
            queue.put(WorkItem{"/home/u/f" + std::to_string(i), nullptr, {}, true}, "/home/u"));
    EXPECT_EQ(queue.size(), 13u);
    // /tmp/flood was already marked when f3 was dropped; this mark's time of 0 is the earlier one,
    // so it is the one kept.
    queue.mark("/tmp/flood", 0);  // a listing left incomplete: the earliest time is kept
    EXPECT_TRUE(queue.take_marks().empty()) << "their lane is not empty yet";
    // Twelve gets still leave one of their files queued, so the marks stay held; the thirteenth
    // empties their lane.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(queue.get(0).has_value());
    EXPECT_TRUE(queue.take_marks().empty());
    ASSERT_TRUE(queue.get(0).has_value());
    const std::vector<WorkQueue::Mark> marks = queue.take_marks();
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0].folder, "/tmp/flood");
    EXPECT_EQ(marks[0].since, 0);
    EXPECT_EQ(marks[1].folder, "/tmp/other");
    // /tmp/other keeps the time of its drop, which is after 0.
    EXPECT_GT(marks[1].since, 0);
    EXPECT_TRUE(queue.take_marks().empty());
    // Room again: theirs are taken.
    EXPECT_TRUE(queue.put(WorkItem{"/tmp/flood/late", nullptr, {}, false}, "/tmp"));
}

// Passing true to get asks for the user's own lane only: it takes /tmp/mine ahead of three earlier
// files from the same root, then nothing though theirs remain. A plain get also serves own files
// first.
TEST(WorkQueueTest, TheUsersOwnLaneIsServedFirst) {
    WorkQueue queue(Clock::duration::zero());
    for (int i = 0; i < 3; ++i)
        queue.put(WorkItem{"/tmp/theirs-" + std::to_string(i), nullptr, {}, false}, "/tmp");
    queue.put(WorkItem{"/tmp/mine", nullptr, {}, true}, "/tmp");
    EXPECT_EQ(queue.get(0, true)->path, "/tmp/mine");
    // The worker kept for the user's files takes nothing else.
    EXPECT_FALSE(queue.get(0, true).has_value());
    queue.put(WorkItem{"/home/u/new", nullptr, {}, true}, "/home/u");
    EXPECT_EQ(queue.get(0)->path, "/home/u/new");
    EXPECT_EQ(queue.get(0)->path, "/tmp/theirs-0");
}

// Another user's files (giant ones, that take long to read) never occupy both workers:
// the user's own download is analysed while theirs are still under analysis.
TEST_F(PoolTest, AnotherUsersFilesNeverHoldUpTheUsersOwn) {
    // Three held files owned by another uid and two workers: mine is analysed while exactly two
    // analyses have started, one of theirs and mine, so their files never took both workers. They
    // are released at the end so TearDown can drain.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    TempDir shared;
    std::vector<std::string> theirs;
    for (int i = 0; i < 3; ++i) {
        theirs.push_back(shared / ("giant-" + std::to_string(i)));
        write_file(theirs.back(), "huge");
        ASSERT_EQ(::chown(theirs.back().c_str(), 65534, 65534), 0);
        handler.hold(theirs.back());
        enqueue_file(theirs.back(), &handler);
    }
    start_workers(2);
    ASSERT_TRUE(wait_for([&] { return handler.started() >= 1; }));
    const std::string mine = shared / "mine.bin";
    write_file(mine, "the user's");
    enqueue_file(mine, &handler);
    EXPECT_TRUE(wait_for([&] { return handler.count(mine) == 1; }));
    EXPECT_EQ(handler.started(), 2);
    for (const std::string& path : theirs) handler.release(path);
}

// A root matches only on a whole component: /tmpfoo is under no root, /tmp is its own root, and
// /media/ is returned as given, trailing slash included. A path under no root gives the empty
// string. After /home/u/mnt is removed, its paths fall back to /home/u.
TEST(DownloadHandlerRoots, APathBelongsToTheLongestRootItLiesUnder) {
    DownloadHandler handler(true);
    for (const char* root : {"/home/u", "/tmp", "/home/u/mnt", "/media/"}) handler.add_root(root);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/u/a.txt", "/home/u"},
        {"/home/u/mnt/key/b", "/home/u/mnt"},
        {"/home/user2/c", ""},
        {"/tmp", "/tmp"},
        {"/tmpfoo/d", ""},
        {"/media/KEY/e", "/media/"},
        {"/var/tmp/f", ""},
    };
    for (const auto& [path, root] : cases) EXPECT_EQ(handler.root_of(path), root) << path;
    handler.remove_root("/home/u/mnt");
    EXPECT_EQ(handler.root_of("/home/u/mnt/key/b"), "/home/u");
}

// The real analysis of a file that its writer is still finishing when its event comes:
// only the queue's wait stands between the event and the read.
TEST_F(PoolTest, AFileStillBeingWrittenAfterItsEventIsReadWhole) {
    // The engine's clock moves only when the test advances it, with a one-second settle. The event
    // comes after 4096 bytes; at 0.6 s the other 4096 are written and the file closed while the
    // path still waits; at 1.0 s it is read. The printed hash must match all 8192 bytes.
    testing::World& world = testing::World::get();
    // The engine's time moves only when the test says: the writer's pace is exact.
    auto clock = std::make_shared<testing::FakeClock>(1000.0);
    engine::EngineOptions options;
    options.clock = clock;
    options.download_settle = std::chrono::seconds(1);
    testing::TestEngine clocked(options);
    DownloadHandler downloads(true);
    const std::string path = world.home + "/report.txt";
    const std::string head(4096, 'a'), tail(4096, 'b');
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), ssize_t(head.size()));
    ::testing::internal::CaptureStdout();
    start_workers();
    downloads.on_created({path, {}, false});
    clock->advance(0.6);  // the writer's own pace
    ASSERT_EQ(::write(fd, tail.data(), tail.size()), ssize_t(tail.size()));
    ::close(fd);
    EXPECT_TRUE(in_processing_set(path));
    clock->advance(0.4);
    ASSERT_TRUE(wait_for([&] { return !in_processing_set(path); }));
    stop_all_workers();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const auto whole = scanner::get_file_hash(path);
    ASSERT_TRUE(whole.has_value());
    EXPECT_NE(out.find("[*] Hash SHA-256: " + *whole + "\n"), std::string::npos) << out;
}

// ---------------------------------------------------------------- writers

// The real monitor's road, from a real watcher on a folder of the home to the analysis.
class WriterTest : public ::testing::Test {
protected:
    // A 100 ms settle, a handler bound to this engine, two workers on its pool, and a real watcher
    // on dir_; schedule yields a WatchHandle and start an empty string when they succeed. Output
    // is captured from here until TearDown.
    void SetUp() override {
        ::mkdir(dir_.c_str(), 0755);
        options_.download_settle = std::chrono::milliseconds(100);
        engine_ = std::make_unique<testing::TestEngine>(options_);
        downloads_ = std::make_unique<DownloadHandler>(true, &engine_->get());
        (*engine_)->pool().start_workers(2);
        ASSERT_TRUE(
            std::holds_alternative<watch::WatchHandle>(observer_.schedule(*downloads_, dir_)));
        ASSERT_EQ(observer_.start(), "");
        ::testing::internal::CaptureStdout();
    }
    // The watcher is stopped and joined first so no new event reaches the pool, then the workers
    // stop, and only then is the folder removed.
    void TearDown() override {
        observer_.stop();
        observer_.join();
        (*engine_)->pool().stop_all_workers();
        out_ += ::testing::internal::GetCapturedStdout();
        std::filesystem::remove_all(dir_);
    }
    bool processing(const std::string& path) { return (*engine_)->pool().is_processing(path); }
    // The file's first turn: queued by its event, then done with.
    void wait_for_first_turn(const std::string& path) {
        ASSERT_TRUE(wait_for([&] { return processing(path); }));
        ASSERT_TRUE(wait_for([&] { return !processing(path); }));
    }
    // lstat does not follow a link; a path is gone once quarantine has moved it away.
    static bool gone(const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) != 0;
    }

    std::string dir_ = testing::World::get().home + "/writers";
    engine::EngineOptions options_;
    std::unique_ptr<testing::TestEngine> engine_;
    std::unique_ptr<DownloadHandler> downloads_;
    watch::Observer observer_;
    std::string out_;
};

// A download written slowly: its first KiB, a pause, then the rest. It is judged once its
// writer closes it, on the whole of it.
TEST_F(WriterTest, ADownloadWrittenSlowlyIsJudgedWholeAtItsClose) {
    // The first turn sees only 1 KiB of '#' while the file is still open; the EICAR tail goes in
    // afterwards, and only an analysis at close sees it and quarantines the file.
    const std::string path = dir_ + "/install.sh";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string head(1024, '#');
    ASSERT_EQ(::write(fd, head.data(), head.size()), ssize_t(head.size()));
    wait_for_first_turn(path);
    const std::string rest = "\n" + testing::eicar_test_file();
    ASSERT_EQ(::write(fd, rest.data(), rest.size()), ssize_t(rest.size()));
    ::close(fd);
    EXPECT_TRUE(wait_for([&] { return gone(path); })) << "the download was not quarantined";
}

// A file judged, then written again in place: judged again when its writer closes it.
TEST_F(WriterTest, AFileWrittenAgainAfterItsAnalysisIsJudgedAgainAtItsClose) {
    // The file is judged harmless first; truncating it and writing EICAR, then closing it, must
    // bring a second analysis that quarantines it.
    const std::string path = dir_ + "/notes.txt";
    write_file(path, "harmless");
    wait_for_first_turn(path);
    EXPECT_FALSE(gone(path));
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string threat = testing::eicar_test_file();
    ASSERT_EQ(::write(fd, threat.data(), threat.size()), ssize_t(threat.size()));
    ::close(fd);
    EXPECT_TRUE(wait_for([&] { return gone(path); })) << "the rewritten file was not quarantined";
}

// A writer that never closes: the wait has a bound, after which the file is judged as it
// is.
TEST_F(WriterTest, AFileHeldOpenForWritingIsJudgedAtTheEndOfItsWait) {
    // A 300 ms bound on waiting for the writer: the file is quarantined while its descriptor is
    // still open, which is closed only afterwards.
    downloads_->set_writer_wait_for_testing(std::chrono::milliseconds(300));
    const std::string path = dir_ + "/held.com";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string threat = testing::eicar_test_file();
    ASSERT_EQ(::write(fd, threat.data(), threat.size()), ssize_t(threat.size()));
    EXPECT_TRUE(wait_for([&] { return gone(path); })) << "the held file was never judged";
    ::close(fd);
}

// ---------------------------------------------------------------- media

class Recorder : public watch::EventHandler {
public:
    // Records only created paths, as a plain watch handler for the media passes.
    void on_created(const watch::FileSystemEvent& e) override {
        std::lock_guard lock(mutex_);
        created_.push_back(e.src_path);
    }
    int count(const std::string& path) {
        std::lock_guard lock(mutex_);
        return int(std::count(created_.begin(), created_.end(), path));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> created_;
};

class MediaTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(observer_.start(), ""); }
    void TearDown() override {
        observer_.stop();
        observer_.join();
    }
    // One detection pass with its output captured. watches_ and unwatchable_ are members so their
    // state carries from one pass to the next.
    std::vector<std::string> pass(const std::vector<MediaRoot>& roots, std::string* out) {
        ::testing::internal::CaptureStdout();
        auto found = check_usb_mounts_once(observer_, handler_, watches_, &roots, &unwatchable_);
        *out = ::testing::internal::GetCapturedStdout();
        return found;
    }
    // A linear search of the (path, handle) pairs in watches_.
    bool watched(const std::string& path) {
        for (const auto& [p, h] : watches_)
            if (p == path) return true;
        return false;
    }

    watch::Observer observer_;
    Recorder handler_;
    WatchMap watches_;
    UnwatchableMedia unwatchable_;
    TempDir media_;
};

// The plain file is not a medium and the absent root is skipped silently. KEY is announced,
// watched, and its new file reaches the recorder; a second pass prints nothing. Once KEY is
// removed, the pass announces it gone, drops its watch, and the observer's count falls to zero.
TEST_F(MediaTest, NewMediumIsAnnouncedAndWatchedAndAGoneOneDropped) {
    ::mkdir((media_ / "KEY").c_str(), 0755);
    write_file(media_ / "notes.txt", "not a medium");
    std::string out;
    auto found = pass({media_.path(), media_ / "absent"}, &out);
    EXPECT_EQ(found, std::vector<std::string>{media_ / "KEY"});
    EXPECT_EQ(out, "[*] Nouveau lecteur détecté : " + media_ / "KEY" + "\n");
    ASSERT_TRUE(watched(media_ / "KEY"));
    write_file(media_ / "KEY/invoice.pdf.exe", "x");
    ASSERT_TRUE(wait_for([&] { return handler_.count(media_ / "KEY/invoice.pdf.exe") == 1; }));

    pass({media_.path()}, &out);
    EXPECT_EQ(out, "");  // already watched: nothing new

    ASSERT_EQ(::unlink((media_ / "KEY/invoice.pdf.exe").c_str()), 0);
    ASSERT_EQ(::rmdir((media_ / "KEY").c_str()), 0);
    found = pass({media_.path()}, &out);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(out, "[*] Lecteur déconnecté : " + media_ / "KEY" + "\n");
    EXPECT_TRUE(watches_.empty());
    EXPECT_TRUE(wait_for([&] { return observer_.watch_count_for_testing() == 0; }));
}

// The found paths carry no doubled slash despite the root's trailing one; a link to a directory
// counts as a medium and a dangling link does not.
TEST_F(MediaTest, RootWithATrailingSlashAndLinksToDirectories) {
    TempDir elsewhere;
    ::mkdir((media_ / "user").c_str(), 0755);
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (media_ / "linked").c_str()), 0);
    ASSERT_EQ(::symlink((media_ / "missing").c_str(), (media_ / "dangling").c_str()), 0);
    std::string out;
    auto found = pass({media_.path() + "/"}, &out);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{media_ / "linked", media_ / "user"}));
    EXPECT_EQ(watches_.size(), 2u);
}

// A watch nested under a media root gives way to the medium that holds it: disk is announced, the
// nested watch is announced disconnected and dropped, and the /var/tmp entry keeps its place
// first.
TEST_F(MediaTest, WatchedRootUnderAMediaRootIsDropped) {
    ::mkdir((media_ / "disk").c_str(), 0755);
    write_file(media_ / "disk/home/user/.keep", "");
    auto fixed = observer_.schedule(handler_, media_ / "disk/home/user");
    ASSERT_TRUE(std::holds_alternative<watch::WatchHandle>(fixed));
    watches_.emplace_back("/var/tmp", 9999);  // a fixed root: never a media watch
    watches_.emplace_back(media_ / "disk/home/user", std::get<watch::WatchHandle>(fixed));
    std::string out;
    pass({media_.path()}, &out);
    EXPECT_EQ(out, "[*] Nouveau lecteur détecté : " + media_ / "disk" + "\n" +
                       "[*] Lecteur déconnecté : " + media_ / "disk/home/user" + "\n");
    ASSERT_EQ(watches_.size(), 2u);
    EXPECT_EQ(watches_[0].first, "/var/tmp");
    EXPECT_EQ(watches_[1].first, media_ / "disk");
}

TEST_F(MediaTest, EmptyMediaRootPrintsNothing) {
    write_file(media_ / "file-only", "");
    std::string out;
    EXPECT_TRUE(pass({media_.path()}, &out).empty());
    EXPECT_EQ(out, "");
    EXPECT_TRUE(watches_.empty());
}

// A medium that cannot be watched is said once, not at every pass; gone and back, it is
// tried (and said) again.
TEST_F(MediaTest, MediumThatCannotBeWatchedIsSaidOnce) {
    ::mkdir((media_ / "KEY").c_str(), 0755);
    // The limit is set to the current count, so any new watch fails with the inotify limit
    // message.
    TempDir fixed;
    ASSERT_TRUE(
        std::holds_alternative<watch::WatchHandle>(observer_.schedule(handler_, fixed.path())));
    observer_.set_watch_limit_for_testing(observer_.watch_count_for_testing());
    const std::string lines =
        "[*] Nouveau lecteur détecté : " + media_ / "KEY" + "\n" + "[!] Impossible de surveiller " +
        media_ / "KEY" +
        ": Limite de surveillances inotify atteinte (augmentez fs.inotify.max_user_watches)\n";
    std::string out;
    pass({media_.path()}, &out);
    EXPECT_EQ(out, lines);
    // Later passes still report KEY as found but print nothing and add no watch: unwatchable_
    // remembers it.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(pass({media_.path()}, &out), std::vector<std::string>{media_ / "KEY"});
        EXPECT_EQ(out, "");
        EXPECT_TRUE(watches_.empty());
    }
    // Its removal prints nothing because it was never watched; made again, it is tried and
    // reported afresh.
    ASSERT_EQ(::rmdir((media_ / "KEY").c_str()), 0);
    pass({media_.path()}, &out);
    EXPECT_EQ(out, "");
    ::mkdir((media_ / "KEY").c_str(), 0755);
    pass({media_.path()}, &out);
    EXPECT_EQ(out, lines);
}

// In the shared media folder only the user's own count: the folder named after the
// account, and a medium whose root the user owns. Another user's folder, private or
// readable by all, is neither announced nor watched.
TEST_F(MediaTest, SharedMediaFolderHoldsOnlyTheUsersOwnMedia) {
    // Each entry gives a folder's mode, whether the current user owns it (another uid otherwise),
    // and whether the shared pass should count it. The folder named after the account counts
    // though another uid owns it; of the rest only USBKEY, owned by the user, counts, whatever the
    // others' modes.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    const std::string me = place::account_name();
    ASSERT_FALSE(me.empty());
    const uid_t other = 65534;
    struct Entry {
        std::string name;
        mode_t mode;
        bool mine;
        bool counts;
    };
    const std::vector<Entry> entries = {
        {me, 0750, false, true},          // the user's folder, made by the system
        {"USBKEY", 0755, true, true},     // mounted by the user
        {"autre", 0750, false, false},    // another user's private folder
        {"partage", 0755, false, false},  // another user's, readable by all
    };
    std::vector<std::string> expected;
    for (const Entry& e : entries) {
        const std::string path = media_ / e.name;
        ASSERT_EQ(::mkdir(path.c_str(), e.mode), 0);
        ASSERT_EQ(::chown(path.c_str(), e.mine ? ::geteuid() : other, 0), 0);
        if (e.counts) expected.push_back(path);
    }
    std::string out;
    auto found = pass({MediaRoot(media_.path(), /*shared=*/true)}, &out);
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(out.find("autre"), std::string::npos) << out;
    EXPECT_EQ(out.find("partage"), std::string::npos) << out;
    EXPECT_EQ(watches_.size(), 2u);
}

// The user's folders come from the account, whatever USER says or whether it is set: with
// USER unset, "/run/media/" itself (every user's folders) is never a media root.
TEST(MediaDirs, DefaultRootsFollowTheAccountNotUser) {
    // USER set to another name and then unset both give the same roots, taken from the account;
    // USER is restored afterwards.
    const std::string me = place::account_name();
    ASSERT_FALSE(me.empty());
    const std::vector<MediaRoot> expected = {MediaRoot("/run/media/" + me),
                                             MediaRoot("/media", /*shared=*/true)};
    const char* saved = std::getenv("USER");
    const std::string keep = saved ? saved : "";
    for (const char* user : {"alice", static_cast<const char*>(nullptr)}) {
        if (user)
            ::setenv("USER", user, 1);
        else
            ::unsetenv("USER");
        EXPECT_EQ(default_media_dirs(), expected);
        EXPECT_EQ(place::media_roots(),
                  (std::vector<std::string>{"/run/media/" + me, "/media/" + me}));
    }
    if (saved) ::setenv("USER", keep.c_str(), 1);
}

// A stop set before the call makes it return before any pass, so watches stays empty. In the
// second run the stop is set after the thread starts; join must still return promptly, and any
// media lines printed meanwhile are captured and discarded.
TEST(MediaThread, EndsWhenItsStopEventIsSet) {
    auto observer = std::make_shared<watch::Observer>();
    auto handler = std::make_shared<Recorder>();
    auto watches = std::make_shared<WatchMap>();
    auto stop = std::make_shared<StopEvent>();
    stop->set();
    usb_monitor_thread(observer, handler, watches, stop);  // returns before any pass
    EXPECT_TRUE(watches->empty());

    auto stop2 = std::make_shared<StopEvent>();
    ::testing::internal::CaptureStdout();
    std::thread t(usb_monitor_thread, observer, handler, watches, stop2);
    stop2->set();
    t.join();  // the 5-second wait ends at once
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(stop2->is_set());
}

}  // namespace
}  // namespace korvane::monitoring
