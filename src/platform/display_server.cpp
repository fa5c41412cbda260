#include "platform/display_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "utils/descriptor.h"
#include "utils/fs.h"

namespace korvane::display_server {

namespace {

// A remote display over a dead link must not hold the program up for long.
constexpr int TCP_CONNECT_TIMEOUT_MS = 3000;
constexpr int X_TCP_PORT_BASE = 6000;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// `abstract`: a name in Linux's abstract socket namespace rather than a file.
bool unix_socket_accepts(std::string_view path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (path.empty() || path.size() + offset >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                               path.size() + (abstract ? 0 : 1));
    fs::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    int result;
    do {
        result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool tcp_accepts(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    bool accepted = false;
    for (addrinfo* a = found; a != nullptr && !accepted; a = a->ai_next) {
        fs::FileDescriptor fd(
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (fd.get() < 0) continue;
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) {
            accepted = true;
            break;
        }
        if (errno != EINPROGRESS && errno != EINTR) continue;
        pollfd waiting{fd.get(), POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&waiting, 1, TCP_CONNECT_TIMEOUT_MS);
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t size = sizeof error;
        accepted = ready == 1 && ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                   error == 0;
    }
    ::freeaddrinfo(found);
    return accepted;
}

bool is_number(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool x11_reachable() {
    // [protocol/][host]:number[.screen], or a socket path followed by :number.
    const std::string display = environment("DISPLAY");
    const std::size_t colon = display.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = display.substr(0, colon);
    const std::string_view rest = std::string_view(display).substr(colon + 1);
    const std::string number(rest.substr(0, rest.find('.')));
    if (!is_number(number) || number.size() > 5) return false;

    if (!host.empty() && host.front() == '/')
        return unix_socket_accepts(display, false) || unix_socket_accepts(host, false);
    std::string protocol;
    if (const std::size_t slash = host.find('/'); slash != std::string::npos) {
        protocol = host.substr(0, slash);
        host = host.substr(slash + 1);
    }
    if (host.empty() || host == "unix" || protocol == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + number;
        return unix_socket_accepts(path, true) || unix_socket_accepts(path, false);
    }
    return tcp_accepts(host, X_TCP_PORT_BASE + std::stoi(number));
}

bool wayland_reachable() {
    const std::string name = environment("WAYLAND_DISPLAY");
    if (name.empty()) return false;
    if (name.front() == '/') return unix_socket_accepts(name, false);
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    if (runtime.empty()) return false;
    return unix_socket_accepts(fs::join_path(runtime, name), false);
}

bool any_reachable() { return wayland_reachable() || x11_reachable(); }

}  // namespace korvane::display_server
