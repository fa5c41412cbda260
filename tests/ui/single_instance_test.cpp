// One window per user, over real local sockets in a temporary private directory: a later
// window hands its paths to the first and ends; a socket nobody answers on, or one that is
// not the user's, is never spoken to and is replaced.
#include "ui/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "support/desktop_world.h"
#include "support/scoped_env.h"

namespace korvane::single_instance {
namespace {

using korvane::testing::desktop_world;
using korvane::testing::ScopedEnv;
using korvane::testing::TempDir;
using korvane::testing::wait_until;

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        desktop_world();
        dir = std::make_unique<TempDir>(desktop_world().root.path());
        ::chmod(dir->path().c_str(), 0700);
    }

    // A later window, on a thread of its own: the first one answers from this thread's
    // event loop meanwhile.
    WindowInstance::Role later_window(const std::vector<std::string>& paths) {
        WindowInstance::Role role = WindowInstance::Role::alone;
        bool done = false;
        std::thread later([&] {
            WindowInstance instance(dir->path(), paths);
            role = instance.role();
            done = true;
        });
        const bool ended = wait_until([&] { return done; });
        later.join();
        EXPECT_TRUE(ended);
        return role;
    }

    std::unique_ptr<TempDir> dir;
};

// A Unix socket bound at `path`; listening or not (a window that died leaves one that
// nobody answers on).
int make_socket(const std::string& path, bool listening) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
        << std::strerror(errno);
    if (listening) {
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    return fd;
}

TEST_F(SingleInstance, ALaterWindowHandsItsPathsToTheFirstAndEnds) {
    WindowInstance first(dir->path(), {});
    ASSERT_EQ(first.role(), WindowInstance::Role::first);
    std::vector<std::vector<std::string>> received;
    QObject::connect(&first, &WindowInstance::activated,
                     [&](const std::vector<std::string>& paths) { received.push_back(paths); });

    EXPECT_EQ(later_window({"/home/u/a b", "/home/u/caf\xe9"}), WindowInstance::Role::handed_over);
    ASSERT_TRUE(wait_until([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0], (std::vector<std::string>{"/home/u/a b", "/home/u/caf\xe9"}));

    // A later window with nothing to scan only raises the first.
    EXPECT_EQ(later_window({}), WindowInstance::Role::handed_over);
    ASSERT_TRUE(wait_until([&] { return received.size() == 2; }));
    EXPECT_TRUE(received[1].empty());
}

TEST_F(SingleInstance, AStaleSocketIsReplaced) {
    const std::string path = dir->path() + "/window";
    ::close(make_socket(path, false));
    WindowInstance first(dir->path(), {"/x"});
    EXPECT_EQ(first.role(), WindowInstance::Role::first);
    EXPECT_EQ(later_window({}), WindowInstance::Role::handed_over);
}

TEST_F(SingleInstance, ASocketOfAnotherUserIsNeverSpokenTo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a socket to another user";
    const std::string path = dir->path() + "/window";
    const int listener = make_socket(path, true);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);

    WindowInstance first(dir->path(), {"/x"});
    EXPECT_EQ(first.role(), WindowInstance::Role::first);
    // Nothing knocked at the other user's socket.
    EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0);
    EXPECT_EQ(errno, EAGAIN);
    ::close(listener);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid()) << "the window's own socket took the place";
}

TEST_F(SingleInstance, NoPlaceThatOthersCanReachIsUsed) {
    ::chmod(dir->path().c_str(), 0755);
    WindowInstance instance(dir->path(), {});
    EXPECT_EQ(instance.role(), WindowInstance::Role::alone);

    // A runtime directory open to others is passed over for the data directory.
    TempDir runtime(desktop_world().root.path());
    ::chmod(runtime.path().c_str(), 0755);
    TempDir data(desktop_world().root.path());
    ::chmod(data.path().c_str(), 0700);
    const ScopedEnv env{{"XDG_RUNTIME_DIR", runtime.path().c_str()}};
    EXPECT_EQ(socket_directory(data.path()), data.path() + "/run");
    ::chmod(runtime.path().c_str(), 0700);
    EXPECT_EQ(socket_directory(data.path()), runtime.path() + "/korvane");
    struct stat st {};
    ASSERT_EQ(::lstat((runtime.path() + "/korvane").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace korvane::single_instance
