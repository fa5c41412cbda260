#include "platform/display_server.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace korvane::display_server {
namespace {

using korvane::testing::TempDir;
using korvane::testing::write_file;

using korvane::testing::ScopedEnv;

// A listening socket: a connection is accepted by the kernel's backlog, as a server's is.
class Listener {
public:
    // A Unix socket at `path`, or in the abstract namespace.
    static Listener unix_socket(const std::string& path, bool abstract) {
        Listener l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::size_t offset = abstract ? 1 : 0;
        std::memcpy(address.sun_path + offset, path.data(), path.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                                   path.size() + (abstract ? 0 : 1));
        EXPECT_EQ(::bind(l.fd_, reinterpret_cast<sockaddr*>(&address), length), 0) << path;
        EXPECT_EQ(::listen(l.fd_, 8), 0);
        return l;
    }
    // TCP on 127.0.0.1, on a port the system picks.
    static Listener loopback() {
        Listener l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(l.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(l.fd_, 8), 0);
        socklen_t size = sizeof address;
        ::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&address), &size);
        l.port_ = ntohs(address.sin_port);
        return l;
    }
    Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
    ~Listener() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int port() const { return port_; }

private:
    explicit Listener(int fd) : fd_(fd) {}
    int fd_;
    int port_ = 0;
};

// An X display number that nothing on this machine serves.
int free_display_number() {
    for (int n = 4711;; ++n) {
        ScopedEnv env{{"DISPLAY", ":" + std::to_string(n)}};
        if (!x11_reachable()) return n;
    }
}

TEST(DisplayServer, XIsReachableOnlyWhereAServerListens) {
    TempDir dir;
    const int n = free_display_number();
    const std::string local = ":" + std::to_string(n);
    Listener tcp = Listener::loopback();
    ASSERT_GT(tcp.port(), 6000);
    const std::string remote = "127.0.0.1:" + std::to_string(tcp.port() - 6000) + ".0";
    Listener path_socket = Listener::unix_socket(dir / "x11", false);
    write_file(dir / "not-a-socket", "");

    struct Case {
        std::optional<std::string> display;
        bool expected;
    };
    std::vector<Case> cases = {
        {std::nullopt, false}, {"", false},           {"garbage", false},
        {":", false},          {":x", false},         {local, false},
        {remote, true},        {dir / "x11:0", true}, {dir / "not-a-socket:0", false},
    };
    {
        Listener abstract = Listener::unix_socket("/tmp/.X11-unix/X" + std::to_string(n), true);
        for (const std::string& form : {local, local + ".0", "unix" + local, "unix/" + local}) {
            ScopedEnv env{{"DISPLAY", form}};
            EXPECT_TRUE(x11_reachable()) << form;
            EXPECT_TRUE(any_reachable()) << form;
        }
    }
    for (const auto& c : cases) {
        ScopedEnv env{{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", std::nullopt}};
        EXPECT_EQ(x11_reachable(), c.expected) << c.display.value_or("(unset)");
        EXPECT_EQ(any_reachable(), c.expected) << c.display.value_or("(unset)");
    }
    tcp.close();
    ScopedEnv env{{"DISPLAY", remote}};
    EXPECT_FALSE(x11_reachable()) << "nobody listens any more";
}

TEST(DisplayServer, WaylandIsReachableOnlyWhereACompositorListens) {
    TempDir runtime;
    Listener compositor = Listener::unix_socket(runtime / "wayland-7", false);
    write_file(runtime / "wayland-stale", "");
    struct Case {
        std::optional<std::string> name;
        std::optional<std::string> runtime_dir;
        bool expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, runtime.path(), false},       {"", runtime.path(), false},
        {"wayland-7", runtime.path(), true},         {"wayland-7", std::nullopt, false},
        {runtime / "wayland-7", std::nullopt, true}, {"wayland-0", runtime.path(), false},
        {"wayland-stale", runtime.path(), false},
    };
    for (const auto& c : cases) {
        ScopedEnv env{{"WAYLAND_DISPLAY", c.name},
                      {"XDG_RUNTIME_DIR", c.runtime_dir},
                      {"DISPLAY", std::nullopt}};
        EXPECT_EQ(wayland_reachable(), c.expected) << c.name.value_or("(unset)");
        EXPECT_EQ(any_reachable(), c.expected) << c.name.value_or("(unset)");
    }
}

// The account of another user on this machine, and a uid nobody uses that stands for
// the user in a child process (the tests run as root, whose own servers always count).
constexpr uid_t OTHER_USER = 65534;
uid_t throwaway_uid() { return 3000000 + static_cast<uid_t>(::getpid() % 100000); }

// Gives up root for `uid` for good (this process and its children).
bool become(uid_t uid) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
           ::setresuid(uid, uid, uid) == 0;
}

// A listening Unix socket set up by a process of `uid`, as another user's Xvfb or
// compositor would be. Lives until the object goes.
class ListenerOf {
public:
    ListenerOf(uid_t uid, const std::string& path, bool abstract) {
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            if (!become(uid)) ::_exit(1);
            ::umask(0);  // anyone may connect, as to a real display's socket
            Listener listener = Listener::unix_socket(path, abstract);
            (void)!::write(ready[1], "r", 1);
            char byte;
            (void)!::read(hold[0], &byte, 1);  // until the parent lets go
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char byte = 0;
        ready_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~ListenerOf() {
        if (hold_ >= 0) ::close(hold_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    ListenerOf(const ListenerOf&) = delete;
    ListenerOf& operator=(const ListenerOf&) = delete;
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool ready_ = false;
};

// Runs the probe in a child that has become `uid`: what the program run by that user sees.
bool probe_as(uid_t uid, const std::function<bool()>& probe) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!become(uid)) ::_exit(2);
        ::_exit(probe() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
    EXPECT_NE(WEXITSTATUS(status), 2) << "could not become uid " << uid;
    return WEXITSTATUS(status) == 0;
}

// Another user listening where the user's display would be (a stale DISPLAY, or a number
// nobody serves) must not be taken for it; the user's own server and the system's are.
TEST(DisplayServer, OnlyTheUsersOwnOrTheSystemsServerCounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "running as other users needs root";
    const uid_t user = throwaway_uid();
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const int n = free_display_number();
    const std::string local = ":" + std::to_string(n);
    const std::string abstract_name = "/tmp/.X11-unix/X" + std::to_string(n);

    struct Case {
        const char* what;
        uid_t owner;
        bool expected;
    };
    const Case cases[] = {
        {"another user's server", OTHER_USER, false},
        {"the user's own server", user, true},
        {"the system's server", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "s" + std::to_string(c.owner);
        ListenerOf x_abstract(c.owner, abstract_name, true);
        ListenerOf x_path(c.owner, dir / (name + "-x11"), false);
        ListenerOf wayland(c.owner, dir / (name + "-wayland"), false);
        ASSERT_TRUE(x_abstract.ready() && x_path.ready() && wayland.ready());
        {
            ScopedEnv env{{"DISPLAY", local}, {"WAYLAND_DISPLAY", std::nullopt}};
            EXPECT_EQ(probe_as(user, x11_reachable), c.expected) << local;
            EXPECT_EQ(probe_as(user, any_reachable), c.expected) << local;
        }
        {
            ScopedEnv env{{"DISPLAY", dir / (name + "-x11") + ":0"}};
            EXPECT_EQ(probe_as(user, x11_reachable), c.expected) << "socket path";
        }
        {
            ScopedEnv env{{"WAYLAND_DISPLAY", name + "-wayland"},
                          {"XDG_RUNTIME_DIR", dir.path()},
                          {"DISPLAY", std::nullopt}};
            EXPECT_EQ(probe_as(user, wayland_reachable), c.expected) << "wayland";
            EXPECT_EQ(probe_as(user, any_reachable), c.expected) << "wayland";
        }
    }
}

// The toolkit that connects after the probe tries the same sockets in the same order: a
// foreign server in front hides the user's own behind it, so the display is refused
// rather than handed to the first. A path-form DISPLAY tries the whole text, then the
// part before the colon.
TEST(DisplayServer, AForeignServerInFrontOfTheUsersOwnIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "running as other users needs root";
    const uid_t user = throwaway_uid();
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    ListenerOf whole(OTHER_USER, dir / "x11:0", false);
    ListenerOf host(user, dir / "x11", false);
    ASSERT_TRUE(whole.ready() && host.ready());
    ScopedEnv env{{"DISPLAY", dir / "x11:0"}, {"WAYLAND_DISPLAY", std::nullopt}};
    EXPECT_FALSE(probe_as(user, x11_reachable));
    ScopedEnv other{{"DISPLAY", dir / "x11:1"}};
    EXPECT_TRUE(probe_as(user, x11_reachable)) << "the user's own, with nothing in front";
}

TEST(DisplayServer, TheQtPlatformVariableMakesNoDisplay) {
    ScopedEnv env{
        {"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    EXPECT_FALSE(any_reachable());
}

}  // namespace
}  // namespace korvane::display_server
