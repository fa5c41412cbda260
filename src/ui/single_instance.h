#pragma once
// One window per user. The first window listens on a local socket in a directory of the
// user's own (mode 0700, under XDG_RUNTIME_DIR, else under the data directory); a second
// `korvane gui [PATH…]` hands its paths to it, which comes to the front and scans them,
// and the second process ends.
//
// Nothing on the way is taken on trust: the directory must be a real directory of ours
// with no access for others, the socket file a socket of ours, and the process on the
// other end of a connection the same user (SO_PEERCRED), in both directions. A socket
// left by a window that died (nobody answers) is replaced; one of another owner is never
// spoken to, and is replaced as well. Two windows starting at once are put in line by a
// lock file beside the socket, so that exactly one of them listens.
//
// Thread safety: the QApplication's thread.

#include <QObject>
#include <QStringList>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace korvane::single_instance {

// Where the window's socket lives: "{XDG_RUNTIME_DIR}/korvane" when that directory is the
// user's own, else "{data_dir}/run". Made with mode 0700 when missing; nothing when the
// place is not fit (not ours, a link, open to others).
std::optional<std::string> socket_directory(const std::string& data_dir);

class WindowInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        first,        // this process listens: it is the window
        handed_over,  // another window of the user took the paths; this process ends
        alone,        // no fit place or the socket failed: this window runs on its own
    };

    // Claims the window's place in `directory`, or hands `paths` (bytes of the system's
    // names) to the window that holds it.
    WindowInstance(const std::string& directory, const std::vector<std::string>& paths,
                   QObject* parent = nullptr);
    ~WindowInstance() override;

    Role role() const { return role_; }
    const std::string& socket_path() const { return socket_path_; }

signals:
    // A later `korvane gui` asked for the window, with its paths (perhaps none).
    void activated(const std::vector<std::string>& paths);

private:
    void on_connection();
    void on_readable(QLocalSocket* socket);
    bool hand_over(const std::vector<std::string>& paths);
    bool listen();

    Role role_ = Role::alone;
    std::string directory_;
    std::string socket_path_;
    std::unique_ptr<QLocalServer> server_;
};

// The uid of the process at the other end of a connected local socket; nothing when the
// system does not say.
std::optional<unsigned> peer_uid(int socket_fd);

}  // namespace korvane::single_instance
