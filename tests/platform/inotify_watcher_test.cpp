/*
 * Tests the inotify-backed Observer from the outside by making real files, directories, renames
 * and symbolic links in temporary trees, then waiting for what a recording handler was told. Each
 * test schedules one or more roots on a started Observer. The Observer calls the handler back, and
 * the test thread reads the recorded lists through accessors that take the same mutex. A barrier
 * file written after the actions under test turns "eventually" into "everything before it has
 * arrived", so counts of zero can be checked. Hooks and limits ending in _for_testing let tests
 * lose events, force an overflow, cap the watch count or step into a walk.
 */
#include "platform/inotify_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvane::watch {
namespace {

using korvane::testing::TempDir;
using korvane::testing::write_file;

// One created or moved callback as seen by the handler; for a creation only src is compared, and
// dest is kept as delivered.
struct Recorded {
    bool moved;
    std::string src;
    std::string dest;
    bool is_dir;
};

// Keeps every callback in its own list under one mutex, because the callbacks and the test's
// queries run concurrently; each accessor returns a count or a copy, never a reference into the
// lists.
class RecordingHandler : public EventHandler {
public:
    void on_closed(const FileSystemEvent& e) override {
        std::lock_guard lock(mutex_);
        closed_.push_back(e.src_path);
    }
    // `since` is stored as given, so a test can later pass the latest value back to look_again and
    // continue the listing where it stopped.
    void on_incomplete(const FileSystemEvent& e, std::int64_t since) override {
        std::lock_guard lock(mutex_);
        incomplete_.emplace_back(e.src_path, since);
    }
    // Only the most recent look is kept, and only weakly: look() yields null once the Observer has
    // released it.
    void on_scheduled(const std::string&, const std::weak_ptr<FolderLook>& look) override {
        std::lock_guard lock(mutex_);
        look_ = look;
    }
    // Counts repeats too, so a test can tell "reported once" from "reported twice", not just
    // "reported".
    int closed_count(const std::string& path) {
        std::lock_guard lock(mutex_);
        return int(std::count(closed_.begin(), closed_.end(), path));
    }
    std::vector<std::pair<std::string, std::int64_t>> incomplete() {
        std::lock_guard lock(mutex_);
        return incomplete_;
    }
    std::shared_ptr<FolderLook> look() {
        std::lock_guard lock(mutex_);
        return look_.lock();
    }
    void on_created(const FileSystemEvent& e) override {
        std::lock_guard lock(mutex_);
        events_.push_back({false, e.src_path, e.dest_path, e.is_directory});
    }
    void on_moved(const FileSystemEvent& e) override {
        std::lock_guard lock(mutex_);
        events_.push_back({true, e.src_path, e.dest_path, e.is_directory});
    }
    std::vector<Recorded> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Moves are skipped, so a rename into the tree is counted here only when it was delivered as a
    // creation.
    int created_count(const std::string& path) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& e : events_) n += !e.moved && e.src == path;
        return n;
    }
    // Both paths must match, so a move reported with the wrong destination counts as zero.
    int moved_count(const std::string& src, const std::string& dest) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& e : events_) n += e.moved && e.src == src && e.dest == dest;
        return n;
    }
    // Events naming a path that begins with `prefix`, from index `from`.
    int count_under(const std::string& prefix, std::size_t from = 0) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (std::size_t i = from; i < events_.size(); ++i) {
            const auto& e = events_[i];
            // rfind(prefix, 0) == 0 is a starts-with test; a move counts when either end lies
            // under the prefix, so a tree left through a rename still shows up by its destination.
            n += e.src.rfind(prefix, 0) == 0 || (e.moved && e.dest.rfind(prefix, 0) == 0);
        }
        return n;
    }
    // Taken before an action and compared afterwards, this gives the exact number of events the
    // action caused.
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    std::mutex mutex_;
    std::vector<Recorded> events_;
    std::vector<std::string> closed_;
    std::vector<std::pair<std::string, std::int64_t>> incomplete_;
    std::weak_ptr<FolderLook> look_;
};

using korvane::testing::wait_for;

// ASSERT inside a void helper returns only from the helper; the calling test goes on, but the
// failure is still recorded.
void make_dir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

void rename_path(const std::string& from, const std::string& to) {
    ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

// Every TEST_F starts with a running observer_, an empty tmp_ and handler_, and stops and joins
// the threads before the members are destroyed.
class WatcherTest : public ::testing::Test {
protected:
    // start() returns an empty string on success and the error text otherwise.
    void SetUp() override { ASSERT_EQ(observer_.start(), ""); }
    void TearDown() override {
        observer_.stop();
        observer_.join();
    }

    WatchHandle schedule(EventHandler& handler, const std::string& path) {
        auto result = observer_.schedule(handler, path);
        EXPECT_TRUE(std::holds_alternative<WatchHandle>(result));
        // On failure the EXPECT has already reported it; 0 is returned so the test can go on
        // instead of throwing from std::get.
        return std::holds_alternative<WatchHandle>(result) ? std::get<WatchHandle>(result) : 0;
    }

    // Every event generated before this call has been delivered once this returns: the
    // kernel queue is ordered and the barrier file's event comes after them all.
    void barrier(RecordingHandler& handler, const std::string& dir) {
        // The counter gives each barrier a new name, since a created_count of exactly 1 could
        // never be met by a file that already exists.
        std::string path = dir + "/barrier-" + std::to_string(barriers_++);
        write_file(path, "");
        ASSERT_TRUE(wait_for([&] { return handler.created_count(path) == 1; })) << path;
    }

    Observer observer_;
    TempDir tmp_;
    RecordingHandler handler_;
    int barriers_ = 0;
};

// Files that were there before schedule() must not be reported; only what appears afterwards
// counts.
TEST_F(WatcherTest, ReportsCreatedFilesInTheTreeAndNotExistingOnes) {
    write_file(tmp_ / "old.txt", "x");
    write_file(tmp_ / "sub/deeper/old.txt", "x");
    schedule(handler_, tmp_.path());
    write_file(tmp_ / "a.txt", "a");
    write_file(tmp_ / "sub/deeper/b.txt", "b");
    ASSERT_TRUE(wait_for([&] { return handler_.created_count(tmp_ / "sub/deeper/b.txt") == 1; }));
    barrier(handler_, tmp_.path());
    EXPECT_EQ(handler_.created_count(tmp_ / "a.txt"), 1);
    EXPECT_EQ(handler_.created_count(tmp_ / "old.txt"), 0);
    EXPECT_EQ(handler_.created_count(tmp_ / "sub/deeper/old.txt"), 0);
    // The directories sub and sub/deeper existed beforehand, so every event, including the
    // barrier's, must be about a file.
    for (const auto& e : handler_.events()) EXPECT_FALSE(e.is_dir) << e.src;
}

// The walk skips opening directories whose link count says they hold no sub-directory;
// on disk and on tmpfs every directory must still be watched.
TEST(WatcherPlacement, EveryDirectoryIsWatchedOnDiskAndOnTmpfs) {
    // The empty parent is the default temporary location on disk; /dev/shm is a memory file
    // system, where directory link counts can differ from those on disk.
    for (std::string parent : {std::string(), std::string("/dev/shm")}) {
        TempDir tmp(parent);
        for (const char* f : {"a/b/c/f", "a/d/f", "e/f", "g/h/i/j/k/f"}) write_file(tmp / f, "");
        // The symbolic link points back at a; it must not be followed, or a and its subtree would
        // be counted twice.
        ASSERT_EQ(::symlink((tmp / "a").c_str(), (tmp / "g/h/link").c_str()), 0);
        RecordingHandler handler;
        Observer observer;
        ASSERT_EQ(observer.start(), "");
        ASSERT_TRUE(std::holds_alternative<WatchHandle>(observer.schedule(handler, tmp.path())));
        // Eleven watches: the root, then a, a/b, a/b/c, a/d, e, g, g/h, g/h/i, g/h/i/j and
        // g/h/i/j/k; g/h/link adds none.
        EXPECT_EQ(observer.watch_count_for_testing(), 11u) << tmp.path();
        for (const char* f : {"a/b/c/new", "a/d/new", "e/new", "g/h/i/j/k/new"}) {
            write_file(tmp / f, "");
            ASSERT_TRUE(wait_for([&] { return handler.created_count(tmp / f) == 1; })) << tmp / f;
        }
        observer.stop();
        observer.join();
    }
}

// Another user's chain of nested directories, deeper than the descriptors the process may
// hold: whichever walk meets it, every level is watched and what appears at the bottom is
// reported.
TEST(WatcherDescriptors, ADeepChainIsWalkedWithABoundedNumberOfDescriptors) {
    // With 1100 nested levels and a soft limit of 64 descriptors, a walk that kept one descriptor
    // open per level would run out at about level 60.
    constexpr int DEPTH = 1100;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The three cases reach the chain through the first walk of schedule(), through a rename into
    // the watched tree, and through the walk after an overflow.
    for (const std::string walk : {"start-up", "moved in", "after lost events"}) {
        TempDir tmp("/dev/shm");  // a memory file system: thousands of directories cost nothing
        TempDir outside("/dev/shm");
        // For "moved in" the chain is built outside and renamed in later, so deepest is rewritten
        // to the path it will have under tmp: "<outside>/d/d/..." becomes "<tmp>/d/d/...".
        const std::string base = walk == "moved in" ? outside.path() : tmp.path();
        std::string deepest = base;
        for (int i = 0; i < DEPTH; ++i) {
            deepest += "/d";
            make_dir(deepest);
        }
        if (walk == "moved in") deepest.replace(0, base.size(), tmp.path());
        rlimit low = saved;
        // Lowered only after the chain is built, since make_dir needs no descriptors that stay
        // open, and restored at the end of each case so the next TempDir can be created.
        low.rlim_cur = 64;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        RecordingHandler handler;
        Observer observer;
        ASSERT_EQ(observer.start(), "");
        ASSERT_TRUE(std::holds_alternative<WatchHandle>(observer.schedule(handler, tmp.path())));
        if (walk == "moved in") rename_path(outside / "d", tmp / "d");
        if (walk == "after lost events") {
            // Events are dropped from here on, so the file written next is known to the Observer
            // only through the walk that the injected overflow starts; the overflow's printed
            // notice is captured so it stays out of the test output.
            observer.lose_events_for_testing();
            write_file(deepest + "/lost", "x");
            ::testing::internal::CaptureStdout();
            observer.inject_overflow_for_testing();
            EXPECT_TRUE(wait_for([&] { return handler.created_count(deepest + "/lost") == 1; }))
                << walk;
            ::testing::internal::GetCapturedStdout();
        }
        // DEPTH + 1 is the root plus one watch per level; the walk may still be running, hence the
        // wait.
        EXPECT_TRUE(wait_for([&] { return observer.watch_count_for_testing() == DEPTH + 1u; }))
            << walk << ": " << observer.watch_count_for_testing() << " watches";
        write_file(deepest + "/new", "x");
        EXPECT_TRUE(wait_for([&] { return handler.created_count(deepest + "/new") == 1; })) << walk;
        observer.stop();
        observer.join();
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
}

// A download renamed to its final name must arrive as a single move, not as a deletion and a
// creation.
TEST_F(WatcherTest, PartialDownloadRenamedGivesOneMoveWithBothPaths) {
    schedule(handler_, tmp_.path());
    write_file(tmp_ / "photo.jpg.part", "data");
    rename_path(tmp_ / "photo.jpg.part", tmp_ / "photo.jpg");
    ASSERT_TRUE(wait_for(
        [&] { return handler_.moved_count(tmp_ / "photo.jpg.part", tmp_ / "photo.jpg") == 1; }));
    barrier(handler_, tmp_.path());
    EXPECT_EQ(handler_.created_count(tmp_ / "photo.jpg.part"), 1);
    EXPECT_EQ(handler_.created_count(tmp_ / "photo.jpg"), 0);
    auto events = handler_.events();
    ASSERT_GE(events.size(), 2u);
    // events[0] is the creation of the .part file, so the move must be the very next event.
    EXPECT_TRUE(events[1].moved);
    EXPECT_FALSE(events[1].is_dir);
}

// A directory made and filled at once races its own watch: every file must still be
// reported, and only once, however the listing and the real events interleave.
TEST_F(WatcherTest, DirectoryFilledAtOnceReportsEveryFileExactlyOnce) {
    // Each case is made afresh 15 times under new names, giving the race between the new
    // directory's listing and its watch several chances to report a file twice or not at all.
    struct Case {
        const char* name;
        std::vector<std::string> levels;  // directories made in order, each filled
        int files_per_level;
    };
    const std::vector<Case> cases = {
        {"flat", {"d"}, 100},
        {"mkdir -p chain", {"a", "a/b", "a/b/c"}, 40},
    };
    schedule(handler_, tmp_.path());
    for (const Case& c : cases) {
        for (int trial = 0; trial < 15; ++trial) {
            // The first level's name plus the trial number gives a fresh base, e.g. "<tmp>/a3" for
            // trial 3.
            std::string base = tmp_ / (std::string(c.levels[0]) + std::to_string(trial));
            std::vector<std::string> dirs;
            // Each deeper level replaces the first level's name with the base: "a/b".substr(1) is
            // "/b", so trial 3 gives <tmp>/a3, <tmp>/a3/b and <tmp>/a3/b/c.
            for (const auto& level : c.levels)
                dirs.push_back(base + level.substr(c.levels[0].size()));
            for (const auto& d : dirs) make_dir(d);  // the whole chain first, as mkdir -p
            std::vector<std::string> files;
            for (const auto& d : dirs)
                for (int i = 0; i < c.files_per_level; ++i) {
                    files.push_back(d + "/f" + std::to_string(i));
                    write_file(files.back(), "x");
                }
            barrier(handler_, tmp_.path());
            for (const auto& f : files)
                ASSERT_EQ(handler_.created_count(f), 1) << c.name << " trial " << trial << " " << f;
            // The directories themselves are reported once each as well.
            for (const auto& d : dirs) ASSERT_EQ(handler_.created_count(d), 1) << d;
            // The new directories keep being watched.
            write_file(dirs.back() + "/later", "x");
            ASSERT_TRUE(
                wait_for([&] { return handler_.created_count(dirs.back() + "/later") == 1; }));
        }
    }
}

// A directory renamed in from outside the tree brings files that had no creation event inside the
// tree; they must still be reported, and its sub-directories must be watched for what comes later.
TEST_F(WatcherTest, DirectoryMovedInFromOutsideReportsItsFilesAndLaterOnes) {
    TempDir outside;
    write_file(outside / "incoming/a.txt", "a");
    write_file(outside / "incoming/inner/b.txt", "b");
    schedule(handler_, tmp_.path());
    // The rename must be the only event; nothing of incoming was ever seen inside the watched
    // tree.
    rename_path(outside / "incoming", tmp_ / "incoming");
    ASSERT_TRUE(
        wait_for([&] { return handler_.created_count(tmp_ / "incoming/inner/b.txt") == 1; }));
    write_file(tmp_ / "incoming/later.txt", "c");
    write_file(tmp_ / "incoming/inner/later.txt", "d");
    ASSERT_TRUE(
        wait_for([&] { return handler_.created_count(tmp_ / "incoming/inner/later.txt") == 1; }));
    barrier(handler_, tmp_.path());
    EXPECT_EQ(handler_.created_count(tmp_ / "incoming"), 1);
    EXPECT_EQ(handler_.created_count(tmp_ / "incoming/a.txt"), 1);
    EXPECT_EQ(handler_.created_count(tmp_ / "incoming/inner/b.txt"), 1);
    EXPECT_EQ(handler_.created_count(tmp_ / "incoming/later.txt"), 1);
}

TEST_F(WatcherTest, FileMovedInFromOutsideIsCreated) {
    TempDir outside;
    write_file(outside / "doc.pdf", "x");
    schedule(handler_, tmp_.path());
    rename_path(outside / "doc.pdf", tmp_ / "doc.pdf");
    ASSERT_TRUE(wait_for([&] { return handler_.created_count(tmp_ / "doc.pdf") == 1; }));
    // A move from an unwatched place arrives as a creation, so no event may carry the old outside
    // path.
    EXPECT_EQ(handler_.count_under(outside.path()), 0);
}

TEST_F(WatcherTest, MovesWithinTheTreeAreOneMovedEvent) {
    write_file(tmp_ / "sub/keep", "");
    schedule(handler_, tmp_.path());
    write_file(tmp_ / "a.txt", "a");
    make_dir(tmp_ / "d1");
    ASSERT_TRUE(wait_for([&] { return handler_.created_count(tmp_ / "d1") == 1; }));
    // Taken once d1's creation has been seen; a.txt was written before it, and both renames come
    // after this point.
    std::size_t before = handler_.size();
    rename_path(tmp_ / "a.txt", tmp_ / "sub/a.txt");
    rename_path(tmp_ / "d1", tmp_ / "sub/d1");
    barrier(handler_, tmp_.path());
    EXPECT_EQ(handler_.moved_count(tmp_ / "a.txt", tmp_ / "sub/a.txt"), 1);
    EXPECT_EQ(handler_.moved_count(tmp_ / "d1", tmp_ / "sub/d1"), 1);
    EXPECT_EQ(handler_.created_count(tmp_ / "sub/a.txt"), 0);
    EXPECT_EQ(handler_.size(), before + 3);  // two moves and the barrier
    // The moved directory is watched under its new name.
    write_file(tmp_ / "sub/d1/new.txt", "n");
    ASSERT_TRUE(wait_for([&] { return handler_.created_count(tmp_ / "sub/d1/new.txt") == 1; }));
}

// A directory renamed out of the tree must stop being reported, together with its sub-directories,
// and its watches must be dropped.
TEST_F(WatcherTest, DirectoryMovedOutIsNoLongerReported) {
    TempDir outside;
    write_file(tmp_ / "leaving/inner/x", "");
    schedule(handler_, tmp_.path());
    const std::size_t watches = observer_.watch_count_for_testing();
    // Three watches: the root, leaving and leaving/inner.
    EXPECT_EQ(watches, 3u);
    rename_path(tmp_ / "leaving", outside / "left");
    write_file(outside / "left/after.txt", "x");
    write_file(outside / "left/inner/after.txt", "x");
    barrier(handler_, tmp_.path());
    EXPECT_EQ(handler_.count_under(tmp_ / "leaving"), 0);
    EXPECT_EQ(handler_.count_under(outside.path()), 0);
    // Only the root's watch is left once the moved-out directories are forgotten.
    ASSERT_TRUE(wait_for([&] { return observer_.watch_count_for_testing() == 1; }));
    // Still nothing once the watches are gone, and the tree goes on.
    write_file(outside / "left/inner/late.txt", "x");
    barrier(handler_, tmp_.path());
    EXPECT_EQ(handler_.count_under(outside.path()), 0);
}

// After the rename, files under z and its old sub-directories must be reported under z, never
// under a.
TEST_F(WatcherTest, RenamedDirectoryReportsLaterFilesUnderTheNewPath) {
    write_file(tmp_ / "a/b/c/old", "");
    schedule(handler_, tmp_.path());
    rename_path(tmp_ / "a", tmp_ / "z");
    write_file(tmp_ / "z/b/c/new.txt", "x");
    write_file(tmp_ / "z/top.txt", "x");
    ASSERT_TRUE(wait_for([&] { return handler_.created_count(tmp_ / "z/b/c/new.txt") == 1; }));
    barrier(handler_, tmp_.path());
    EXPECT_EQ(handler_.created_count(tmp_ / "z/top.txt"), 1);
    EXPECT_EQ(handler_.moved_count(tmp_ / "a", tmp_ / "z"), 1);
    // The trailing slash keeps "a/" from matching other names that merely begin with "a".
    EXPECT_EQ(handler_.count_under(tmp_ / "a/"), 0);
    // Four watches: the root, z, z/b and z/b/c, the same directories as before the rename under
    // their new names.
    EXPECT_EQ(observer_.watch_count_for_testing(), 4u);
}

TEST_F(WatcherTest, DeletedDirectoryDropsItsWatchAndANewOneIsWatched) {
    make_dir(tmp_ / "gone");
    schedule(handler_, tmp_.path());
    // The root and gone.
    EXPECT_EQ(observer_.watch_count_for_testing(), 2u);
    ASSERT_EQ(::rmdir((tmp_ / "gone").c_str()), 0);
    // After rmdir only the root's watch is left; the directory made again under the same name must
    // get a new watch.
    ASSERT_TRUE(wait_for([&] { return observer_.watch_count_for_testing() == 1; }));
    make_dir(tmp_ / "gone");
    write_file(tmp_ / "gone/back.txt", "x");
    ASSERT_TRUE(wait_for([&] { return handler_.created_count(tmp_ / "gone/back.txt") == 1; }));
    barrier(handler_, tmp_.path());
    EXPECT_EQ(handler_.created_count(tmp_ / "gone/back.txt"), 1);
}

// Links to directories are reported as entries but never watched or walked into, whether they
// existed at schedule() or appeared later.
TEST_F(WatcherTest, SymbolicLinksToDirectoriesAreNotFollowed) {
    TempDir elsewhere;
    make_dir(elsewhere / "target");
    ASSERT_EQ(::symlink((elsewhere / "target").c_str(), (tmp_ / "link").c_str()), 0);
    schedule(handler_, tmp_.path());
    // The link at schedule() adds no watch: one watch, for the root only.
    EXPECT_EQ(observer_.watch_count_for_testing(), 1u);
    ASSERT_EQ(::symlink((elsewhere / "target").c_str(), (tmp_ / "link2").c_str()), 0);
    write_file(elsewhere / "target/inside.txt", "x");
    barrier(handler_, tmp_.path());
    // The new link itself is reported as created; the file written in its target is not, under
    // either link.
    EXPECT_EQ(handler_.created_count(tmp_ / "link2"), 1);
    EXPECT_EQ(handler_.count_under(tmp_ / "link/"), 0);
    EXPECT_EQ(handler_.count_under(tmp_ / "link2/"), 0);
    EXPECT_EQ(observer_.watch_count_for_testing(), 1u);
}

// Only the root may be a link: it is watched, and events carry the link's path rather than the
// target's.
TEST_F(WatcherTest, RootGivenAsASymbolicLinkIsFollowed) {
    TempDir elsewhere;
    make_dir(elsewhere / "medium");
    ASSERT_EQ(::symlink((elsewhere / "medium").c_str(), (tmp_ / "usb").c_str()), 0);
    schedule(handler_, tmp_ / "usb");
    write_file(elsewhere / "medium/f.txt", "x");
    ASSERT_TRUE(wait_for([&] { return handler_.created_count(tmp_ / "usb/f.txt") == 1; }));
}

// A root that cannot be watched is refused with an error text in the variant instead of a handle.
TEST_F(WatcherTest, MissingRootGivesTheSystemText) {
    auto result = observer_.schedule(handler_, tmp_ / "absent");
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_FALSE(std::get<std::string>(result).empty());
}

// A root inside another root: inotify hands back the same watch, so each event is
// delivered once, and either root can go without taking the other's watches.
TEST_F(WatcherTest, NestedRootsShareWatchesWithoutDuplicates) {
    // Four directories on the way down: tmp, home, home/user and home/user/Downloads; the inner
    // root home/user shares the last two with the outer root.
    write_file(tmp_ / "home/user/Downloads/keep", "");
    struct Order {
        bool outer_first;
        bool drop_outer;
    };
    // Every combination of which root is scheduled first and which is unscheduled, each on a new
    // Observer over the same tree.
    for (Order order :
         {Order{true, true}, Order{true, false}, Order{false, true}, Order{false, false}}) {
        RecordingHandler handler;
        Observer observer;
        ASSERT_EQ(observer.start(), "");
        std::string inner = tmp_ / "home/user";
        WatchHandle outer_handle = 0, inner_handle = 0;
        // std::get throws if the EXPECT above failed, which ends the test with an error.
        auto sched = [&](const std::string& p) {
            auto r = observer.schedule(handler, p);
            EXPECT_TRUE(std::holds_alternative<WatchHandle>(r));
            return std::get<WatchHandle>(r);
        };
        if (order.outer_first) {
            outer_handle = sched(tmp_.path());
            inner_handle = sched(inner);
        } else {
            inner_handle = sched(inner);
            outer_handle = sched(tmp_.path());
        }
        // Still four watches, not six: the shared directories are counted once.
        EXPECT_EQ(observer.watch_count_for_testing(), 4u);
        std::string tag = std::to_string(order.outer_first) + std::to_string(order.drop_outer);
        std::string f1 = inner + "/Downloads/one" + tag;
        write_file(f1, "x");
        std::string f2 = tmp_ / ("outer" + tag);
        write_file(f2, "x");
        ASSERT_TRUE(wait_for([&] { return handler.created_count(f2) == 1; }));
        ASSERT_TRUE(wait_for([&] { return handler.created_count(f1) == 1; }));

        // Files under the inner root stay covered by whichever root is left, and f1 must not be
        // reported a second time.
        observer.unschedule(order.drop_outer ? outer_handle : inner_handle);
        std::string f3 = inner + "/Downloads/two" + tag;
        write_file(f3, "x");
        std::string sentinel = inner + "/sentinel" + tag;
        write_file(sentinel, "x");
        ASSERT_TRUE(wait_for([&] { return handler.created_count(sentinel) == 1; })) << tag;
        EXPECT_EQ(handler.created_count(f1), 1) << tag;
        EXPECT_EQ(handler.created_count(f3), 1) << tag;
        // Dropping the outer root leaves the inner root's two watches; dropping the inner one
        // leaves all four, as the outer root covers them.
        EXPECT_EQ(observer.watch_count_for_testing(), order.drop_outer ? 2u : 4u) << tag;
        observer.stop();
        observer.join();
        // The files are removed because every pass uses the same tree, and the tag keeps names
        // apart between passes.
        ASSERT_EQ(::unlink(f1.c_str()), 0);
        ASSERT_EQ(::unlink(f3.c_str()), 0);
    }
}

// Two roots with different handlers that share a directory: each handler gets the event once.
TEST_F(WatcherTest, RootsWithDifferentHandlersEachGetTheEvent) {
    RecordingHandler other;
    make_dir(tmp_ / "inner");
    schedule(handler_, tmp_.path());
    schedule(other, tmp_ / "inner");
    write_file(tmp_ / "inner/f", "x");
    ASSERT_TRUE(wait_for([&] { return handler_.created_count(tmp_ / "inner/f") == 1; }));
    ASSERT_TRUE(wait_for([&] { return other.created_count(tmp_ / "inner/f") == 1; }));
    barrier(handler_, tmp_.path());
    EXPECT_EQ(handler_.created_count(tmp_ / "inner/f"), 1);
    EXPECT_EQ(other.created_count(tmp_ / "inner/f"), 1);
    // other's root is inner, so the barrier written at the outer root's top must not reach it: f
    // is its only event.
    EXPECT_EQ(other.size(), 1u);
}

// Counts creations delivered after `closed` is set, so a test can check that none arrive after
// unschedule() has returned.
class FlagHandler : public RecordingHandler {
public:
    std::atomic<bool> closed{false};
    std::atomic<int> after_close{0};
    void on_created(const FileSystemEvent& e) override {
        if (closed.load()) after_close.fetch_add(1);
        RecordingHandler::on_created(e);
    }
};

// Unscheduling one root while its events are flowing must stop its callbacks and leave the other
// root working.
TEST_F(WatcherTest, UnscheduleWhileEventsFlowStopsThatRootOnly) {
    TempDir other_root;
    FlagHandler busy;
    make_dir(tmp_ / "busy");
    WatchHandle busy_handle = schedule(busy, tmp_ / "busy");
    schedule(handler_, other_root.path());
    std::atomic<bool> run{true};
    std::thread writer([&] {
        for (int i = 0; run.load(); ++i) {
            // The writer cycles through 50 directories; after the first round mkdir fails with
            // EEXIST, which is ignored, and files keep landing in them.
            std::string dir = tmp_ / ("busy/d" + std::to_string(i % 50));
            ::mkdir(dir.c_str(), 0755);
            write_file(dir + "/f" + std::to_string(i), "x");
        }
    });
    // More than 200 events means the stream is well under way when unschedule() is called.
    ASSERT_TRUE(wait_for([&] { return busy.size() > 200; }));
    observer_.unschedule(busy_handle);
    // Set only after unschedule() returns, so any creation counted from now on was delivered after
    // the root was dropped.
    busy.closed.store(true);
    write_file(other_root / "still.txt", "x");
    ASSERT_TRUE(wait_for([&] { return handler_.created_count(other_root / "still.txt") == 1; }));
    run.store(false);
    writer.join();
    barrier(handler_, other_root.path());
    // The one watch left belongs to other_root.
    EXPECT_EQ(busy.after_close.load(), 0);
    EXPECT_EQ(observer_.watch_count_for_testing(), 1u);
    observer_.unschedule(busy_handle);  // unknown by now: ignored
}

// A root may be scheduled before start(), and a second start() on a running Observer is refused
// with a non-empty error text.
TEST(WatcherLifecycle, StopWakesTheThreadsAtOnce) {
    TempDir tmp;
    RecordingHandler handler;
    Observer observer;
    ASSERT_TRUE(std::holds_alternative<WatchHandle>(observer.schedule(handler, tmp.path())));
    ASSERT_EQ(observer.start(), "");
    EXPECT_TRUE(observer.is_alive());
    EXPECT_NE(observer.start(), "");
    observer.stop();
    observer.join();  // would block forever if the reader slept in poll()
    EXPECT_FALSE(observer.is_alive());
}

// After an overflow the tree is walked again: files and directories that appeared while events
// were lost are reported, and new directories get watches.
TEST_F(WatcherTest, OverflowRewalksAndReportsWhatAppeared) {
    write_file(tmp_ / "sub/old.txt", "");
    schedule(handler_, tmp_.path());
    barrier(handler_, tmp_.path());
    // From here until the injected overflow, the Observer drops the kernel's events, so the three
    // files can only be found by the walk.
    observer_.lose_events_for_testing();
    write_file(tmp_ / "lost.txt", "x");
    write_file(tmp_ / "sub/lost2.txt", "x");
    write_file(tmp_ / "newdir/deep/lost3.txt", "x");
    ::testing::internal::CaptureStdout();
    observer_.inject_overflow_for_testing();
    bool all = wait_for([&] {
        return handler_.created_count(tmp_ / "newdir/deep/lost3.txt") == 1 &&
               handler_.created_count(tmp_ / "lost.txt") == 1 &&
               handler_.created_count(tmp_ / "sub/lost2.txt") == 1;
    });
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(all);
    // Exactly one notice line is printed for the overflow.
    EXPECT_EQ(out, "[!] File d'événements saturée : nouvel examen des dossiers surveillés.\n");
    // The directory that appeared meanwhile is watched from now on.
    write_file(tmp_ / "newdir/deep/after.txt", "x");
    ASSERT_TRUE(
        wait_for([&] { return handler_.created_count(tmp_ / "newdir/deep/after.txt") == 1; }));
    // Four watches: the root, sub, newdir and newdir/deep.
    EXPECT_EQ(observer_.watch_count_for_testing(), 4u);
}

// With a limit of 4, the root and three of the ten directories are watched; schedule() still
// succeeds, and the limit is printed once.
TEST_F(WatcherTest, WatchLimitKeepsWhatIsWatchedAndSaysSoOnce) {
    for (int i = 0; i < 10; ++i) make_dir(tmp_ / ("d" + std::to_string(i)));
    observer_.set_watch_limit_for_testing(4);
    ::testing::internal::CaptureStdout();
    auto result = observer_.schedule(handler_, tmp_.path());
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::holds_alternative<WatchHandle>(result));
    const std::string limit_text =
        "Limite de surveillances inotify atteinte (augmentez fs.inotify.max_user_watches)";
    EXPECT_EQ(out, "[!] Impossible de surveiller " + tmp_.path() + ": " + limit_text + "\n");
    // The root plus three of the ten sub-directories.
    EXPECT_EQ(observer_.watch_count_for_testing(), 4u);
    write_file(tmp_ / "still.txt", "x");
    ASSERT_TRUE(wait_for([&] { return handler_.created_count(tmp_ / "still.txt") == 1; }));
    // New directories past the limit: reported, not watched, no new message.
    ::testing::internal::CaptureStdout();
    make_dir(tmp_ / "over");
    barrier(handler_, tmp_.path());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // The directory past the limit is still reported as created, although it gets no watch.
    EXPECT_EQ(handler_.created_count(tmp_ / "over"), 1);
    // A root that cannot get even its own watch says why.
    TempDir second;
    auto refused = observer_.schedule(handler_, second.path());
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    // When not even the root can be watched, the same text that was printed is returned as the
    // error.
    EXPECT_EQ(std::get<std::string>(refused), limit_text);
}

// Another user fills a shared folder with directories: they get a bounded share of the
// watches, and the user's own new directories take watches back from them at the limit.
TEST(WatcherShares, AnotherUsersDirectoriesYieldTheirWatchesToTheUsersOwn) {
    // Thirty directories owned by another user are made in a sticky, world-writable folder, beside
    // one of the user's own.
    if (::geteuid() != 0) GTEST_SKIP() << "another user's directories need root to make";
    constexpr uid_t OTHER = 65534;  // nobody
    TempDir home;
    TempDir shared;
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    for (int i = 0; i < 30; ++i) {
        const std::string d = shared / ("theirs" + std::to_string(i));
        make_dir(d);
        ASSERT_EQ(::chown(d.c_str(), OTHER, OTHER), 0);
    }
    make_dir(shared / "mine");  // the user's own directory there keeps its watch
    RecordingHandler handler;
    Observer observer;
    ASSERT_EQ(observer.start(), "");
    // Set before either schedule(), so the first walk already meets the limit of 40.
    observer.set_watch_limit_for_testing(40);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(std::holds_alternative<WatchHandle>(observer.schedule(handler, home.path())));
    ASSERT_TRUE(std::holds_alternative<WatchHandle>(observer.schedule(handler, shared.path())));
    // The home, the shared folder, the user's own directory and a quarter of the limit.
    EXPECT_EQ(observer.watch_count_for_testing(), 1u + 1u + 1u + 10u);
    // The user's new directories go past the limit: each is watched all the same.
    std::vector<std::string> files;
    // Thirty-five new directories raise the user's own to 1 + 1 + 1 + 35 = 38, so the 13 watches
    // taken so far would become 48; to stay at 40, the other user's ten must shrink to two.
    for (int i = 0; i < 35; ++i) {
        const std::string d = home / ("new" + std::to_string(i));
        make_dir(d);
        files.push_back(d + "/f");
    }
    // new34 is the last directory made; once it is reported, the earlier ones have been seen and,
    // if the Observer took them, watched.
    ASSERT_TRUE(wait_for([&] { return handler.created_count(home / "new34") == 1; }));
    for (const std::string& f : files) write_file(f, "x");
    write_file(shared / "mine/f", "x");
    for (const std::string& f : files)
        EXPECT_TRUE(wait_for([&] { return handler.created_count(f) == 1; })) << f;
    EXPECT_TRUE(wait_for([&] { return handler.created_count(shared / "mine/f") == 1; }));
    // The limit is reached but not exceeded.
    EXPECT_EQ(observer.watch_count_for_testing(), 40u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[!] Certains dossiers d'autres utilisateurs ne sont pas surveillés : limite de "
              "surveillances inotify atteinte.\n");
    observer.stop();
    observer.join();
}

// Events lost once another user's share of the watches is full: the walk that follows
// goes down their directories that are watched already, and reports what appeared there.
TEST(WatcherShares, AfterLostEventsTheWatchedDirectoriesOfAFullShareAreWalkedAgain) {
    // With a limit of 4, the other user's share is one watch, which their single directory takes.
    if (::geteuid() != 0) GTEST_SKIP() << "another user's directories need root to make";
    constexpr uid_t OTHER = 65534;  // nobody
    TempDir shared;
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    const std::string theirs = shared / "theirs";
    make_dir(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), OTHER, OTHER), 0);
    RecordingHandler handler;
    Observer observer;
    ASSERT_EQ(observer.start(), "");
    observer.set_watch_limit_for_testing(4);  // a share of one: theirs fills it
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(std::holds_alternative<WatchHandle>(observer.schedule(handler, shared.path())));
    // The shared folder and theirs.
    ASSERT_EQ(observer.watch_count_for_testing(), 2u);
    observer.lose_events_for_testing();
    write_file(theirs + "/meanwhile", "x");
    observer.inject_overflow_for_testing();
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(wait_for([&] { return handler.created_count(theirs + "/meanwhile") == 1; }));
    // The walk after the overflow must not add or drop watches: still two.
    EXPECT_EQ(observer.watch_count_for_testing(), 2u);
    write_file(theirs + "/later", "x");
    EXPECT_TRUE(wait_for([&] { return handler.created_count(theirs + "/later") == 1; }));
    observer.stop();
    observer.join();
}

// A large medium's first walk does not hold up the events of the other trees: they are
// delivered while the walk is still under way.
TEST_F(WatcherTest, EventsOfOtherTreesAreDeliveredDuringALongWalk) {
    // The medium's first walk is stepped through by the hook, which holds it up while checking
    // that the other tree's events still arrive.
    TempDir medium;
    for (int i = 0; i < 5; ++i) make_dir(medium / ("d" + std::to_string(i)));
    schedule(handler_, tmp_.path());
    std::atomic<int> steps{0};
    std::atomic<bool> delivered_meanwhile{false};
    // The hook acts only on the first step: it writes a file in tmp_ and waits up to five seconds
    // for its delivery, while the walk is stopped inside the hook.
    observer_.set_walk_step_hook_for_testing([&] {
        if (steps.fetch_add(1) != 0) return;
        const std::string during = tmp_ / "during-the-walk";
        write_file(during, "x");
        delivered_meanwhile =
            wait_for([&] { return handler_.created_count(during) == 1; }, std::chrono::seconds(5));
    });
    RecordingHandler media;
    ASSERT_TRUE(std::holds_alternative<WatchHandle>(observer_.schedule(media, medium.path())));
    // schedule() has returned, so the walk is over; the hook is cleared so later walks run
    // untouched.
    observer_.set_walk_step_hook_for_testing({});
    EXPECT_TRUE(delivered_meanwhile.load());
    EXPECT_GE(steps.load(), 1);
    // The tmp_ root, the medium and its five directories.
    EXPECT_EQ(observer_.watch_count_for_testing(), 1u + 1u + 5u);
}

// A file reported just before events were lost is not reported again by the walk that
// follows, however recent its change; one that changed while they were lost is.
TEST_F(WatcherTest, TheWalkAfterLostEventsDoesNotReportAgainWhatWasReportedJustBefore) {
    // The barrier makes sure the Observer is settled before told.txt is written.
    schedule(handler_, tmp_.path());
    barrier(handler_, tmp_.path());
    const std::string told = tmp_ / "told.txt";
    write_file(told, "x");
    ASSERT_TRUE(wait_for([&] { return handler_.created_count(told) == 1; }));
    // told.txt was reported before events were lost; the walk that follows must not report it
    // again, though its change is just as recent as lost.txt's.
    observer_.lose_events_for_testing();
    const std::string lost = tmp_ / "lost.txt";
    write_file(lost, "x");
    ::testing::internal::CaptureStdout();
    observer_.inject_overflow_for_testing();
    ASSERT_TRUE(wait_for([&] { return handler_.created_count(lost) == 1; }));
    ::testing::internal::GetCapturedStdout();
    barrier(handler_, tmp_.path());
    // Exactly one: the walk added no second report.
    EXPECT_EQ(handler_.created_count(told), 1);
}

// The end of a writer: a file written and closed is reported as closed, also one that
// existed before and is written again; one only read is not.
TEST_F(WatcherTest, AFileClosedAfterWritingIsReportedAsClosed) {
    // old.txt exists before schedule(), so writing it again must give a close but no creation.
    const std::string old = tmp_ / "old.txt";
    write_file(old, "before");
    schedule(handler_, tmp_.path());
    const std::string fresh = tmp_ / "fresh.txt";
    write_file(fresh, "x");
    ASSERT_TRUE(wait_for([&] { return handler_.closed_count(fresh) == 1; }));
    // Opening for reading and closing must not count as a close after writing: the count below
    // stays at exactly one.
    const int fd = ::open(old.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    write_file(old, "after");
    ASSERT_TRUE(wait_for([&] { return handler_.closed_count(old) == 1; }));
    barrier(handler_, tmp_.path());
    EXPECT_EQ(handler_.closed_count(old), 1);
    // Existing before schedule(), old.txt is never reported as created.
    EXPECT_EQ(handler_.created_count(old), 0);
}

// The shared folders are watched apart: their lost events make them, and them alone, be
// walked again; the home is never walked for them, and its events keep coming.
TEST(WatcherInstances, LostEventsInTheSharedFoldersNeverMakeTheHomeBeWalkedAgain) {
    // Lost events are injected for the shared root's handle only; the hook records the top of
    // every walk made after lost events.
    TempDir home;
    TempDir shared;
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    RecordingHandler handler;
    Observer observer;
    ASSERT_EQ(observer.start(), "");
    std::mutex mutex;
    std::vector<std::string> walked;
    observer.set_rewalk_hook_for_testing([&](const std::string& top) {
        std::lock_guard lock(mutex);
        walked.push_back(top);
    });
    ASSERT_TRUE(std::holds_alternative<WatchHandle>(observer.schedule(handler, home.path())));
    auto shared_root = observer.schedule(handler, shared.path());
    ASSERT_TRUE(std::holds_alternative<WatchHandle>(shared_root));
    // The handle picks which root's events are dropped; the home's events keep flowing.
    observer.lose_events_for_testing(std::get<WatchHandle>(shared_root));
    write_file(shared / "flood-1", "x");
    ::testing::internal::CaptureStdout();
    observer.inject_overflow_for_testing(std::get<WatchHandle>(shared_root));
    EXPECT_TRUE(wait_for([&] { return handler.created_count(shared / "flood-1") == 1; }));
    ::testing::internal::GetCapturedStdout();
    write_file(home / "download.bin", "x");
    EXPECT_TRUE(wait_for([&] { return handler.created_count(home / "download.bin") == 1; }));
    {
        std::lock_guard lock(mutex);
        // Exactly one walk, of the shared folder, and none of the home.
        EXPECT_EQ(walked, std::vector<std::string>{shared.path()});
    }
    observer.stop();
    observer.join();
}

// Another user's folder of many files moved into a shared folder is listed within a
// budget: the rest is handed over as incomplete, and each look at it again reports the
// next part, until every file has been reported once.
TEST(WatcherShares, AnotherUsersFolderMovedInIsListedABudgetAtATime) {
    // 5000 files in another user's directory renamed into a shared folder: the first listing stops
    // within its budget and passes the rest on as incomplete.
    if (::geteuid() != 0) GTEST_SKIP() << "another user's directory needs root to make";
    constexpr uid_t OTHER = 65534;  // nobody
    constexpr int FILES = 5000;
    TempDir outside;
    TempDir shared;
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    const std::string made = outside / "theirs";
    make_dir(made);
    for (int i = 0; i < FILES; ++i) write_file(made + "/n" + std::to_string(i), "");
    // Only the directory is given to the other user, after the files are made; the files stay the
    // test's.
    ASSERT_EQ(::chown(made.c_str(), OTHER, OTHER), 0);
    RecordingHandler handler;
    Observer observer;
    ASSERT_EQ(observer.start(), "");
    ASSERT_TRUE(std::holds_alternative<WatchHandle>(observer.schedule(handler, shared.path())));
    const std::string theirs = shared / "theirs";
    rename_path(made, theirs);
    // The first incomplete report comes once the first budget is used up.
    ASSERT_TRUE(wait_for([&] { return !handler.incomplete().empty(); }));
    const std::size_t first = handler.count_under(theirs + "/");
    EXPECT_LT(first, std::size_t(FILES));
    EXPECT_GT(first, 0u);
    // Each look reports the next part; the last tells nothing is left.
    std::size_t looks = 0;
    // At most ten looks, so a listing that stopped making progress ends the loop instead of
    // hanging.
    while (handler.count_under(theirs + "/") < FILES && looks < 10) {
        const std::size_t told = handler.incomplete().size();
        ASSERT_EQ(handler.incomplete().back().first, theirs);
        // The latest incomplete entry's `since` is passed back so that the next part is listed.
        handler.look()->look_again(theirs, handler.incomplete().back().second);
        ++looks;
        // Each look ends either with a new incomplete report or with all 5000 files reported.
        ASSERT_TRUE(wait_for([&] {
            return handler.incomplete().size() > told || handler.count_under(theirs + "/") == FILES;
        }));
    }
    EXPECT_EQ(handler.count_under(theirs + "/"), FILES);
    // Every 499th file, from n0 to n4990, is checked to have been reported exactly once, none
    // twice across the parts.
    for (int i = 0; i < FILES; i += 499)
        EXPECT_EQ(handler.created_count(theirs + "/n" + std::to_string(i)), 1) << i;
    observer.stop();
    observer.join();
}

}  // namespace
}  // namespace korvane::watch
