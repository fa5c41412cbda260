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
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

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

// What answers at a local socket.
enum class Peer {
    none,     // nothing listens there
    trusted,  // a server of the user's own, or of the system's
    foreign,  // a server of another user: never the user's display
};

// `abstract`: a name in Linux's abstract socket namespace rather than a file. The name of
// a display is no proof of whose it is: anyone may listen at a free display number, or at
// the abstract name of a display that has gone, and would then receive the windows, the
// tray and the clicks on them. The kernel tells who set up the listening socket.
Peer unix_socket_peer(std::string_view path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (path.empty() || path.size() + offset >= sizeof address.sun_path) return Peer::none;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                               path.size() + (abstract ? 0 : 1));
    fs::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return Peer::none;
    int result;
    do {
        result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return Peer::none;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
        return Peer::foreign;
    return peer.uid == ::geteuid() || peer.uid == 0 ? Peer::trusted : Peer::foreign;
}

// The first socket that answers decides, as it does for the toolkit that connects after
// us: a foreign one in front of the user's own is not passed over.
bool first_answer_trusted(std::initializer_list<std::pair<std::string_view, bool>> sockets) {
    for (const auto& [path, abstract] : sockets) {
        const Peer peer = unix_socket_peer(path, abstract);
        if (peer != Peer::none) return peer == Peer::trusted;
    }
    return false;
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
        return first_answer_trusted({{display, false}, {host, false}});
    std::string protocol;
    if (const std::size_t slash = host.find('/'); slash != std::string::npos) {
        protocol = host.substr(0, slash);
        host = host.substr(slash + 1);
    }
    if (host.empty() || host == "unix" || protocol == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + number;
        return first_answer_trusted({{path, true}, {path, false}});
    }
    return tcp_accepts(host, X_TCP_PORT_BASE + std::stoi(number));
}

bool wayland_reachable() {
    const std::string name = environment("WAYLAND_DISPLAY");
    if (name.empty()) return false;
    if (name.front() == '/') return first_answer_trusted({{name, false}});
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    if (runtime.empty()) return false;
    return first_answer_trusted({{fs::join_path(runtime, name), false}});
}

bool any_reachable() { return wayland_reachable() || x11_reachable(); }

}  // namespace korvane::display_server
