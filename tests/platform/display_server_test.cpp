#include "platform/display_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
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

TEST(DisplayServer, TheQtPlatformVariableMakesNoDisplay) {
    ScopedEnv env{
        {"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    EXPECT_FALSE(any_reachable());
}

}  // namespace
}  // namespace korvane::display_server
