// Whose file a worker reads is decided by the file it opens, and no single file holds the
// user's downloads back: the real analysis on the real worker pool, with giant sparse
// files that take hours to read, given to another user (or the user's own).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/analysis/scanner.h"
#include "core/monitoring/monitoring.h"
#include "support/eicar.h"
#include "support/giant_file.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/world.h"

namespace korvane::scanner {
namespace {

using testing::TempDir;
using testing::wait_for;

constexpr uid_t OTHER_USER = 65534;

struct Blinding {
    const char* name;
    // Makes the giant files; `queue` queues a path as the watcher would.
    std::function<std::vector<std::string>(const std::string& home, const std::string& shared,
                                           const std::function<void(const std::string&)>& queue)>
        make;
    // Workers that may run meanwhile: another user's files never start one.
    std::size_t workers;
    // Giant files read at once before the download comes: one worker only ever reads
    // another user's, and each of the user's own takes one.
    int long_reads;
};

std::string giant_at(const std::string& dir, const std::string& name, uid_t owner) {
    const std::string path = dir + "/" + name;
    testing::make_giant_file(path, owner);
    return path;
}

const std::vector<Blinding>& blindings() {
    static const std::vector<Blinding> cases = {
        // Queued while the name named nothing (counted as the user's), then another
        // user's giant file moved to it before it is read.
        {"another user's giant file moved in after its name was queued",
         [](const std::string&, const std::string& shared, const auto& queue) {
             std::vector<std::string> giants;
             for (int i = 0; i < 2; ++i) {
                 const std::string name = shared + "/x" + std::to_string(i);
                 queue(name);
                 const std::string made = giant_at(shared, ".made" + std::to_string(i), OTHER_USER);
                 if (std::rename(made.c_str(), name.c_str()) != 0) ADD_FAILURE() << name;
                 giants.push_back(name);
             }
             return giants;
         },
         2, 1},
        // A team folder under the home that another user may write into.
        {"another user's giant files in a folder under the home",
         [](const std::string& home, const std::string&, const auto& queue) {
             const std::string team = home + "/team";
             std::filesystem::create_directories(team);
             ::chmod(team.c_str(), 01777);
             std::vector<std::string> giants;
             for (int i = 0; i < 2; ++i) {
                 giants.push_back(giant_at(team, "disk" + std::to_string(i) + ".img", OTHER_USER));
                 queue(giants.back());
             }
             return giants;
         },
         2, 1},
        // The user's own giant files: each takes a worker, and one more is started.
        {"the user's own giant files",
         [](const std::string& home, const std::string&, const auto& queue) {
             std::vector<std::string> giants;
             for (int i = 0; i < 2; ++i) {
                 giants.push_back(giant_at(home, "vm" + std::to_string(i) + ".raw", ::geteuid()));
                 queue(giants.back());
             }
             return giants;
         },
         3, 2},
    };
    return cases;
}

TEST(Lanes, NoGiantFileHoldsTheUsersDownloadBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    testing::World& w = testing::World::get();
    for (const Blinding& c : blindings()) {
        SCOPED_TRACE(c.name);
        TempDir home(w.home);
        TempDir shared(w.shared);
        testing::TestEngine engine;
        // Held in the queue until the giants are in place.
        engine->set_download_settle(std::chrono::hours(1));
        monitoring::DownloadHandler handler(true, &engine.get());
        engine::WorkerPool& pool = engine->pool();
        const std::vector<std::string> giants = c.make(
            home.path(), shared.path(),
            [&](const std::string& path) { pool.enqueue_file(path, &handler, shared.path()); });
        pool.start_workers(2);
        engine->set_download_settle(std::chrono::seconds(0));
        // Under way before the download comes: a worker that had not yet taken its giant
        // would take the download first, since the lines of the two roots are served in
        // turn.
        ASSERT_TRUE(wait_for([&] { return pool.long_reads() == c.long_reads; }));

        const std::string download = home / "Downloads/setup.exe";
        testing::write_file(download, testing::eicar_test_file());
        pool.enqueue_file(download, &handler, home.path());
        EXPECT_TRUE(wait_for([&] { return !testing::exists(download); }, std::chrono::seconds(30)))
            << "the user's download was not analysed";
        EXPECT_EQ(pool.worker_count(), c.workers);

        for (const std::string& giant : giants) testing::shrink_to_nothing(giant);
        EXPECT_TRUE(wait_for([&] { return pool.nothing_processing(); }, std::chrono::seconds(30)));
        // The long reads over, an extra worker ends.
        EXPECT_TRUE(wait_for([&] { return pool.worker_count() == 2; }));
        pool.stop_all_workers();
    }
}

}  // namespace
}  // namespace korvane::scanner
