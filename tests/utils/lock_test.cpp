#include "utils/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>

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
    // Only the last holder's words: each one replaces the text before it.
    const std::string text = korvane::testing::read_file(dir / ".korvane.lock");
    EXPECT_TRUE(text.starts_with("monitor ") && text.ends_with("\n") &&
                text.find('\n') == text.size() - 1)
        << text;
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

// Another process takes the lock as `holder` and keeps it until killed; its pid.
pid_t hold_in_other_process(const std::string& dir, std::string_view holder) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        auto lock = acquire_single_instance_lock(dir, holder);
        const char answer = lock ? 'y' : 'n';
        (void)!::write(ready[1], &answer, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    const bool got = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
    return got ? pid : -1;
}

void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// The monitor and the window's monitoring share the lock; whichever holds it, the other
// learns which one it is.
TEST(InstanceLock, TheHolderNamesItselfForTheOneRefused) {
    struct Case {
        std::string_view holder;
        std::string description_start;
    };
    for (const Case& c : {Case{MONITOR_HOLDER,
                               "la surveillance en arrière-plan (korvane "
                               "monitor, processus "},
                          Case{WINDOW_HOLDER,
                               "la surveillance de la fenêtre de Korvane "
                               "(processus "}}) {
        SCOPED_TRACE(std::string(c.holder));
        TempDir dir;
        // Another run left its text behind: the new holder's replaces it.
        korvane::testing::write_file(dir / ".korvane.lock", "gui 99999999\nmore\n");
        const pid_t pid = hold_in_other_process(dir.path(), c.holder);
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(acquire_single_instance_lock(dir.path(), WINDOW_HOLDER));
        EXPECT_FALSE(acquire_single_instance_lock(dir.path(), MONITOR_HOLDER));
        const auto holder = lock_holder(dir.path());
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->kind, c.holder);
        EXPECT_EQ(holder->pid, pid);
        EXPECT_EQ(lock_holder_description(dir.path()),
                  c.description_start + std::to_string(pid) + ")");
        end(pid);
        EXPECT_TRUE(acquire_single_instance_lock(dir.path(), WINDOW_HOLDER));
    }
}

// Reading the holder opens the lock file; in the process that holds the lock, closing that
// descriptor would end the lock. It answers from memory instead.
TEST(InstanceLock, AskingWhoHoldsItKeepsOurOwnLock) {
    TempDir dir;
    {
        auto held = acquire_single_instance_lock(dir.path(), WINDOW_HOLDER);
        ASSERT_TRUE(held);
        const auto holder = lock_holder(dir.path());
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->kind, WINDOW_HOLDER);
        EXPECT_EQ(holder->pid, ::getpid());
        EXPECT_FALSE(other_process_gets_lock(dir.path())) << "still held";
    }
    EXPECT_TRUE(other_process_gets_lock(dir.path()));
}

TEST(InstanceLock, AnUnreadableOrStrangeHolderTextIsNoHolder) {
    for (const std::string text :
         {"", "gui", "gui x", "gui -3", "GUI 12", "gui 12 13", "\x1b[31m 12"}) {
        TempDir dir;
        korvane::testing::write_file(dir / ".korvane.lock", text);
        EXPECT_FALSE(lock_holder(dir.path())) << text;
        EXPECT_EQ(lock_holder_description(dir.path()), "une autre instance de Korvane");
    }
}

TEST(InstanceLock, NeverOpensALinkInPlaceOfTheFile) {
    TempDir dir;
    const std::string target = dir / "elsewhere";
    korvane::testing::write_file(target, "keep\n");
    ASSERT_EQ(::symlink(target.c_str(), (dir / ".korvane.lock").c_str()), 0);
    EXPECT_FALSE(acquire_single_instance_lock(dir.path()));
    EXPECT_EQ(korvane::testing::read_file(target), "keep\n");
}

}  // namespace
}  // namespace korvane::lock
