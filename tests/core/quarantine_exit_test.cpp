// The end of the process never cuts a quarantine move in half: it waits for the moves
// under way and keeps later ones from starting. Its own executable, since closing holds
// for the rest of the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/quarantine/quarantine.h"
#include "support/temp_dir.h"

namespace korvane::quarantine {
namespace {

using korvane::testing::TempDir;

TEST(FinishMovesBeforeExit, WaitsForTheMoveUnderWayAndHoldsBackLaterOnes) {
    TempDir data;
    TempDir victims("/dev/shm");
    // The move stops half-way (its copy placed, nothing recorded yet) until the end of
    // the process has been asked for.
    std::mutex mutex;
    std::condition_variable changed;
    bool under_way = false;
    bool finishing = false;
    StoreOptions options;
    options.paths = {data.path(), data / "metadata.json"};
    options.on_step = [&](std::string_view step) {
        if (step != "placed") return;
        std::unique_lock lock(mutex);
        under_way = true;
        changed.notify_all();
        changed.wait(lock, [&] { return finishing; });
    };
    const CurrentStore store(std::move(options));
    initialize();
    const std::string big = victims / "big.bin";
    korvane::testing::write_file(big, std::string(1 << 20, 'x'));
    std::thread first([&] { quarantine_file(big); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return under_way; });
        finishing = true;
        changed.notify_all();
    }
    finish_moves_before_exit();
    // Judged by what the move leaves behind, read before the mover thread is joined.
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
