#include "ui/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDataStream>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cerrno>
#include <cstdlib>

#include "utils/descriptor.h"
#include "utils/fs.h"

namespace korvane::single_instance {

namespace {

constexpr quint32 MESSAGE_MAGIC = 0x4b56'4731;  // "KVG1"
// A later window sends a handful of paths; anything larger is no window of ours.
constexpr qint64 MAX_MESSAGE_BYTES = 1 << 20;
constexpr int MAX_PATHS = 4096;
constexpr char ACK = 'K';
// How long a later window waits for the first one to take its paths: the first may be
// busy for a moment (a switch-off waits for its workers), never for long.
constexpr int HAND_OVER_WAIT_MS = 5000;

// A directory of ours that nobody else may enter or change.
bool is_private_directory(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// `parent/name`, made with mode 0700 when missing, once it is private.
std::optional<std::string> private_subdirectory(const std::string& parent, const char* name) {
    if (parent.empty()) return std::nullopt;
    const std::string path = fs::join_path(parent, name);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (!is_private_directory(path)) return std::nullopt;
    return path;
}

bool same_user(int socket_fd) {
    const auto uid = peer_uid(socket_fd);
    return uid && *uid == ::getuid();
}

// What the socket file is: absent, a socket of ours, or anything else.
enum class SocketFile { absent, ours, foreign };

SocketFile look_at_socket(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return SocketFile::absent;
    if (S_ISSOCK(st.st_mode) && st.st_uid == ::getuid()) return SocketFile::ours;
    return SocketFile::foreign;
}

QByteArray encode_paths(const std::vector<std::string>& paths) {
    QList<QByteArray> list;
    for (const std::string& path : paths) list << QByteArray::fromStdString(path);
    QByteArray message;
    QDataStream out(&message, QIODevice::WriteOnly);
    out << MESSAGE_MAGIC << list;
    return message;
}

}  // namespace

std::optional<unsigned> peer_uid(int socket_fd) {
    struct ucred cred {};
    socklen_t size = sizeof(cred);
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof(cred))
        return std::nullopt;
    return static_cast<unsigned>(cred.uid);
}

std::optional<std::string> socket_directory(const std::string& data_dir) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && runtime[0] == '/' && is_private_directory(runtime)) {
        if (auto dir = private_subdirectory(runtime, "korvane")) return dir;
    }
    if (!data_dir.empty() && is_private_directory(data_dir))
        return private_subdirectory(data_dir, "run");
    return std::nullopt;
}

WindowInstance::WindowInstance(const std::string& directory, const std::vector<std::string>& paths,
                               QObject* parent)
    : QObject(parent), directory_(directory), socket_path_(fs::join_path(directory, "window")) {
    if (!is_private_directory(directory_)) return;
    // Two windows that start at once take their turn here: the first to hold the lock
    // either finds a window to hand over to or becomes it.
    const std::string lock_path = fs::join_path(directory_, "window.lock");
    const fs::FileDescriptor lock(
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0) return;
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return;
    }
    if (hand_over(paths)) {
        role_ = Role::handed_over;
        return;
    }
    if (listen()) role_ = Role::first;
}

WindowInstance::~WindowInstance() {
    // The socket goes with the window, so that the next one need not find it stale.
    if (server_ && server_->isListening()) server_->close();
}

bool WindowInstance::hand_over(const std::vector<std::string>& paths) {
    switch (look_at_socket(socket_path_)) {
        case SocketFile::absent:
            return false;
        case SocketFile::foreign:
            // Not ours to speak to: it goes, and this window takes the place.
            ::unlink(socket_path_.c_str());
            return false;
        case SocketFile::ours:
            break;
    }
    QLocalSocket socket;
    socket.connectToServer(QString::fromLocal8Bit(socket_path_.c_str()));
    if (!socket.waitForConnected(HAND_OVER_WAIT_MS) || !same_user(socket.socketDescriptor())) {
        // Nobody answers (a window that died), or not the user: not to be used.
        socket.abort();
        ::unlink(socket_path_.c_str());
        return false;
    }
    socket.write(encode_paths(paths));
    if (!socket.waitForBytesWritten(HAND_OVER_WAIT_MS)) return false;
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(HAND_OVER_WAIT_MS)) return false;
    }
    char answer = 0;
    return socket.read(&answer, 1) == 1 && answer == ACK;
}

bool WindowInstance::listen() {
    server_ = std::make_unique<QLocalServer>();
    // The directory keeps everyone else out already; the socket too is the user's alone.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_.get(), &QLocalServer::newConnection, this, [this] { on_connection(); });
    if (server_->listen(QString::fromLocal8Bit(socket_path_.c_str()))) return true;
    server_.reset();
    return false;
}

void WindowInstance::on_connection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        if (!same_user(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { on_readable(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (socket->bytesAvailable() > 0) on_readable(socket);
    }
}

void WindowInstance::on_readable(QLocalSocket* socket) {
    if (socket->bytesAvailable() > MAX_MESSAGE_BYTES) {
        socket->abort();
        return;
    }
    QDataStream in(socket);
    in.startTransaction();
    quint32 magic = 0;
    QList<QByteArray> list;
    in >> magic >> list;
    if (!in.commitTransaction()) {
        // Incomplete: more comes, unless it is no message of ours at all.
        if (magic != 0 && magic != MESSAGE_MAGIC) socket->abort();
        return;
    }
    if (magic != MESSAGE_MAGIC || list.size() > MAX_PATHS) {
        socket->abort();
        return;
    }
    std::vector<std::string> paths;
    for (const QByteArray& path : list)
        if (!path.isEmpty()) paths.push_back(path.toStdString());
    socket->write(&ACK, 1);
    socket->flush();
    socket->disconnectFromServer();
    // The window acts once the later one has its answer: what it does may open a dialog.
    QTimer::singleShot(0, this, [this, paths = std::move(paths)] { emit activated(paths); });
}

}  // namespace korvane::single_instance
