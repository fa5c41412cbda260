// The window's full scan thread over real temporary trees, through the real analysis
// pipeline (no API key: ordinary files are judged safe without the network).
#include "ui/scan_worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QObject>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "support/desktop_world.h"

namespace korvane::native_gui {
namespace {

using korvane::testing::desktop_world;
using korvane::testing::EICAR;
using korvane::testing::TempDir;
using korvane::testing::wait_until;
using korvane::testing::write_file;

// One progress_updated signal as received: the count it carried, the file as a standard string,
// and the threat count.
struct Progress {
    int count;
    std::string file;
    int threats;
};

struct Finish {
    bool success;
    int count;
    int threats;
    // Defaulted equality lets one EXPECT_EQ compare all three fields of a finish at once.
    bool operator==(const Finish&) const = default;
};

// Runs one scan to its end, collecting its signals on this (the window's) thread.
struct ScanRun {
    std::vector<Progress> progress;
    std::optional<Finish> finish;
    std::unique_ptr<ScanWorkerThread> thread;
    // The lambdas are bound to this object, which lives on the test's thread, so the worker's
    // signals reach them through this thread's event loop, which wait_until runs.
    QObject receiver;

    explicit ScanRun(const std::string& root,
                     std::function<void(ScanRun&)> on_first_progress = nullptr) {
        thread = std::make_unique<ScanWorkerThread>(root);
        QObject::connect(thread.get(), &ScanWorkerThread::progress_updated, &receiver,
                         [this, on_first_progress](int count, const QString& file, int threats) {
                             progress.push_back({count, file.toStdString(), threats});
                             if (progress.size() == 1 && on_first_progress)
                                 on_first_progress(*this);
                         });
        QObject::connect(thread.get(), &ScanWorkerThread::scan_finished, &receiver,
                         [this](bool success, int count, int threats) {
                             // A second scan_finished fails the test.
                             EXPECT_FALSE(finish.has_value()) << "scan_finished twice";
                             finish = Finish{success, count, threats};
                         });
        thread->start();
        // Blocks for up to 30 s while signals arrive; the thread is then joined so it has ended
        // before the results are read or the run is destroyed.
        EXPECT_TRUE(wait_until([this] { return finish.has_value(); }, 30000));
        thread->wait();
    }

    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& p : progress) out.push_back(p.file);
        return out;
    }
};

class ScanWorker : public ::testing::Test {
protected:
    void SetUp() override {
        // The shared world is made before the temporary tree is created inside its home.
        desktop_world();
        tree = std::make_unique<TempDir>(desktop_world().home);
    }
    std::string make(const std::string& name, const std::string& content = "plain text\n") {
        write_file(*tree / name, content);
        return *tree / name;
    }
    std::unique_ptr<TempDir> tree;
};

TEST_F(ScanWorker, WalksFilesBeforeSubdirectoriesAndCountsFromZero) {
    const std::string a = make("a.txt"), b = make("b.txt");
    const std::string c = make("sub/c.txt"), d = make("sub/deeper/d.txt");
    const std::string e = make("sub2/e.txt");

    ScanRun run(tree->path());
    ASSERT_TRUE(run.finish);
    EXPECT_EQ(*run.finish, (Finish{true, 5, 0}));
    ASSERT_EQ(run.progress.size(), 5u);
    // Each count is the number of files done before the one signalled, starting at zero, while the
    // finish reports all five.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(run.progress[i].count, i);
        EXPECT_EQ(run.progress[i].threats, 0);
    }
    const auto files = run.files();
    auto position = [&](const std::string& f) {
        return std::find(files.begin(), files.end(), f) - files.begin();
    };
    // The root's files come first, then each sub-tree whole.
    EXPECT_LT(std::max(position(a), position(b)),
              std::min({position(c), position(d), position(e)}));
    EXPECT_LT(position(c), position(d));
    // Either sub-tree may come first, but d must fall on the same side of e as c does, which fails
    // if the walk left sub half done.
    const bool sub_first = position(c) < position(e);
    EXPECT_EQ(sub_first, position(d) < position(e)) << "a sub-tree is walked whole";
}

TEST_F(ScanWorker, SkipsLinksExcludedAndSpecialFiles) {
    const std::string real = make("real.txt");
    make("dir/inside.txt");
    // Links to a file, to a directory and to nothing, a FIFO, a file under .git and a -wal file
    // are all expected to be passed over.
    ASSERT_EQ(::symlink(real.c_str(), (*tree / "link_to_file").c_str()), 0);
    ASSERT_EQ(::symlink((*tree / "dir").c_str(), (*tree / "link_to_dir").c_str()), 0);
    ASSERT_EQ(::symlink((*tree / "gone").c_str(), (*tree / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((*tree / "fifo").c_str(), 0600), 0);
    make("repo/.git/config");
    make("journal.db-wal");

    ScanRun run(tree->path());
    auto files = run.files();
    // Sorted, since only the set of files reported is checked here, not their order.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{*tree / "dir/inside.txt", real}));
    EXPECT_EQ(*run.finish, (Finish{true, 2, 0}));
}

TEST_F(ScanWorker, EntersExcludedDirectoriesButSignalsNothingThere) {
    // ~/.cache is excluded file by file; the file beside it is not.
    const std::string cached = desktop_world().home + "/.cache/korvane-scan-test/x.bin";
    write_file(cached, "cache");
    const std::string visible = make("visible.txt");

    // The scan starts at home itself so that the excluded ~/.cache lies inside the walked tree.
    ScanRun run(desktop_world().home);
    const auto files = run.files();
    EXPECT_NE(std::find(files.begin(), files.end(), visible), files.end());
    for (const auto& f : files) EXPECT_FALSE(config::is_excluded_path(f)) << f;
    EXPECT_EQ(std::find(files.begin(), files.end(), cached), files.end());
    // The cached file is under the shared home, not the temporary tree, so it is removed by hand.
    std::filesystem::remove_all(desktop_world().home + "/.cache/korvane-scan-test");
}

TEST_F(ScanWorker, RootsThatAreMissingOrAFile) {
    {
        // A missing root fails with nothing counted and no progress.
        ScanRun run(*tree / "missing");
        EXPECT_EQ(*run.finish, (Finish{false, 0, 0}));
        EXPECT_TRUE(run.progress.empty());
    }
    {
        // A root that is a plain file succeeds yet reports no file.
        ScanRun run(make("single.txt"));
        EXPECT_EQ(*run.finish, (Finish{true, 0, 0}));
        EXPECT_TRUE(run.progress.empty());
    }
}

TEST_F(ScanWorker, TildeMeansTheHomeDirectory) {
    EXPECT_EQ(ScanWorkerThread().target_path(), desktop_world().home);
    // Only a leading "~" is replaced by home; elsewhere the character stays literal.
    EXPECT_EQ(ScanWorkerThread("~/x/y").target_path(), desktop_world().home + "/x/y");
    EXPECT_EQ(ScanWorkerThread("/abs/~").target_path(), "/abs/~");
}

TEST_F(ScanWorker, StopEndsTheWalkBeforeTheNextFile) {
    for (int i = 0; i < 60; ++i) make("many/f" + std::to_string(i));

    // Stops from the first progress signal; the finish must then report failure, fewer than 60
    // files, and exactly one count per progress signal received.
    ScanRun run(tree->path(), [](ScanRun& r) { r.thread->stop(); });
    ASSERT_TRUE(run.finish);
    EXPECT_FALSE(run.finish->success);
    EXPECT_LT(run.finish->count, 60);
    EXPECT_EQ(run.finish->count, static_cast<int>(run.progress.size()));
}

TEST_F(ScanWorker, AThreatCountsEvenWhenItsReportCannotBeWritten) {
    make("eicar.com", EICAR);
    make("clean.txt");
    {
        ScanRun run(tree->path());
        EXPECT_EQ(*run.finish, (Finish{true, 2, 1}));
    }

    // A report that cannot be written makes the analysis throw: the reports directory
    // is replaced by a plain file for this scan. The file is a threat all the same.
    const std::string reports = config::settings().REPORTS_DIR;
    // The real reports directory is moved aside, not deleted, so it can be put back.
    std::filesystem::rename(reports, reports + ".away");
    write_file(reports, "not a directory");
    make("eicar2.com", EICAR);
    ScanRun run(tree->path());
    // Restored before any expectation, so a failed ASSERT cannot leave the reports path as a plain
    // file for later tests.
    std::filesystem::remove(reports);
    std::filesystem::rename(reports + ".away", reports);
    EXPECT_EQ(*run.finish, (Finish{true, 2, 1}));
    ASSERT_EQ(run.progress.size(), 2u);
    // The second signal still carries count 1, so the walk keeps counting after the failed report.
    EXPECT_EQ(run.progress[1].count, 1);
}

}  // namespace
}  // namespace korvane::native_gui
