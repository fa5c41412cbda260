// The end of the process never cuts a quarantine move in half: it waits for the moves
// under way and keeps later ones from starting. Its own executable, since closing holds
// for the rest of the process.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/quarantine.h"
#include "support/temp_dir.h"

namespace korvane::quarantine {
namespace {

using korvane::testing::TempDir;

// True once the quarantine directory holds anything besides the metadata file.
bool move_has_begun(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name.rfind("metadata.json", 0) != 0) found = true;
    }
    ::closedir(d);
    return found;
}

TEST(FinishMovesBeforeExit, WaitsForTheMoveUnderWayAndHoldsBackLaterOnes) {
    TempDir data;
    TempDir victims("/dev/shm");  // another file system: the move is a real copy
    set_paths_for_testing({data.path(), data / "metadata.json"});
    initialize();

    const std::string big = victims / "big.bin";
    korvane::testing::write_file(big, std::string(256 << 20, 'x'));
    std::atomic<bool> first_done{false};
    std::thread first([&] {
        quarantine_file(big);
        first_done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!first_done && !move_has_begun(data.path()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    finish_moves_before_exit();
    // Judged by what the move leaves behind, read before the mover thread is joined: the
    // thread's own flag is set only after the move has let go, so it may lag behind.
    EXPECT_FALSE(korvane::testing::exists(big)) << "the end came before the move was over";
    EXPECT_NE(korvane::testing::read_file(data / "metadata.json").find("_big.bin.quarantine"),
              std::string::npos);
    first.join();

    // A move that had not begun never begins.
    const std::string later = victims / "later.bin";
    korvane::testing::write_file(later, "x");
    auto second_returned = std::make_shared<std::atomic<bool>>(false);
    std::thread([later, second_returned] {
        quarantine_file(later);
        *second_returned = true;
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(*second_returned);
    EXPECT_TRUE(korvane::testing::exists(later));
}

}  // namespace
}  // namespace korvane::quarantine
