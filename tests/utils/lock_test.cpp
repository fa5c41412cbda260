#include "utils/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace korvane::lock {
namespace {

using korvane::testing::TempDir;

// Asks for the lock from another process: true when that process got it.
bool other_process_gets_lock(const std::string& dir) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) ::_exit(acquire_single_instance_lock(dir) ? 0 : 1);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(InstanceLock, HeldAgainstOtherProcessesUntilReleased) {
    TempDir dir;
    {
        auto held = acquire_single_instance_lock(dir.path());
        ASSERT_TRUE(held);
        EXPECT_FALSE(other_process_gets_lock(dir.path()));

        // Moving the handle keeps the lock.
        InstanceLock moved = std::move(*held);
        EXPECT_EQ(held->fd(), -1);
        EXPECT_FALSE(other_process_gets_lock(dir.path()));

        // Record locks do not conflict inside one process. (Closing this second handle
        // ends the process's lock as a whole: that is how record locks work.)
        auto again = acquire_single_instance_lock(dir.path());
        EXPECT_TRUE(again);
        EXPECT_FALSE(other_process_gets_lock(dir.path()));
    }
    EXPECT_TRUE(other_process_gets_lock(dir.path()));

    struct stat st;
    ASSERT_EQ(::stat((dir / ".korvane.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
}

TEST(InstanceLock, AKilledHolderLeavesNoStaleLock) {
    TempDir dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(ready[0]);
        auto lock = acquire_single_instance_lock(dir.path());
        const char answer = lock ? 'y' : 'n';
        (void)!::write(ready[1], &answer, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(answer, 'y');

    EXPECT_FALSE(acquire_single_instance_lock(dir.path()));
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(acquire_single_instance_lock(dir.path()));
}

TEST(InstanceLock, NothingWhenTheFileCannotBeOpened) {
    TempDir dir;
    EXPECT_FALSE(acquire_single_instance_lock(dir / "missing"));
    // A directory standing where the lock file belongs.
    ASSERT_EQ(::mkdir((dir / ".korvane.lock").c_str(), 0700), 0);
    EXPECT_FALSE(acquire_single_instance_lock(dir.path()));
}

}  // namespace
}  // namespace korvane::lock
