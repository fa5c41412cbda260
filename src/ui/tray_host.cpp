/*
 * Finds out whether the desktop has a tray host, using two independent sources. On the session bus
 * it asks the StatusNotifierWatcher's IsStatusNotifierHostRegistered property: once at
 * construction, again whenever the watcher's name is registered, and again on its
 * StatusNotifierHostRegistered signal. On X11 a private XCB connection checks whether the tray
 * selection has an owner, then watches the root window for the MANAGER client message. Both
 * sources end in mark_present, which latches present_ and emits appeared at most once.
 */
#include "ui/tray_host.h"

#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <cstdlib>
#include <string>

namespace korvane::tray_host {

namespace {

const QString WATCHER_SERVICE = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WATCHER_PATH = QStringLiteral("/StatusNotifierWatcher");
const QString WATCHER_INTERFACE = QStringLiteral("org.kde.StatusNotifierWatcher");
constexpr int WATCHER_ANSWER_MS = 5000;

// Passing only_if_exists = 0 creates the atom if no client has made it yet. An error reply gives
// XCB_ATOM_NONE, which XTray::open treats as failure. The reply is freed with std::free because
// XCB allocates it with malloc.
xcb_atom_t intern_atom(xcb_connection_t* connection, const std::string& name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    if (reply == nullptr) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

}  // namespace

// The XEmbed side: a connection of its own to the X server, listening on the root window
// for the MANAGER message that a tray sends when it takes the selection.
struct TrayHostWatch::XTray {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_WINDOW_NONE;
    xcb_atom_t selection = XCB_ATOM_NONE;
    xcb_atom_t manager = XCB_ATOM_NONE;
    std::unique_ptr<QSocketNotifier> notifier;

    ~XTray() {
        // The notifier goes first, so it never watches a descriptor that xcb_disconnect has
        // already closed.
        notifier.reset();
        if (connection != nullptr) xcb_disconnect(connection);
    }

    bool open() {
        int screen_number = 0;
        // A null display name means DISPLAY decides. XCB returns a connection object even when
        // connecting fails, so the destructor disconnects it in that case too.
        connection = xcb_connect(nullptr, &screen_number);
        if (xcb_connection_has_error(connection) != 0) return false;
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
        // The iterator moves forward to the default screen's index; if the setup lists fewer
        // screens than that, open fails.
        for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
        if (screens.rem == 0) return false;
        root = screens.data->root;
        // Each screen has its own selection name, for example "_NET_SYSTEM_TRAY_S0" for screen 0.
        selection = intern_atom(connection, "_NET_SYSTEM_TRAY_S" + std::to_string(screen_number));
        manager = intern_atom(connection, "MANAGER");
        if (selection == XCB_ATOM_NONE || manager == XCB_ATOM_NONE) return false;
        // Other clients' masks on the root window are their own; this adds ours.
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        // This request is only queued here; the reply wait in owned() sends it to the server ahead
        // of the owner query.
        xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
        return true;
    }

    // Asked after the mask is set, so that a tray that comes in between is announced.
    bool owned() {
        xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
            connection, xcb_get_selection_owner(connection, selection), nullptr);
        if (reply == nullptr) return false;
        const bool has_owner = reply->owner != XCB_WINDOW_NONE;
        std::free(reply);
        return has_owner;
    }

    // Reads what has arrived; true when a tray announced itself for our screen.
    bool announced() {
        bool seen = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            // Clearing the high bit also matches events sent by other clients with SendEvent,
            // which is how a tray delivers MANAGER.
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                // In a MANAGER message, data32[1] holds the selection atom, so a tray announcing
                // itself for a different screen is ignored.
                if (message->type == manager && message->format == 32 &&
                    message->data.data32[1] == selection)
                    seen = true;
            }
            // Each event is freed as it is read, and the loop drains everything queued so a single
            // notifier wake-up deals with all of it.
            std::free(event);
        }
        return seen;
    }
};

TrayHostWatch::TrayHostWatch(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // The watcher may come first and its host later, or both at once: either event
        // leads to the same question.
        auto* names = new QDBusServiceWatcher(WATCHER_SERVICE, bus,
                                              QDBusServiceWatcher::WatchForRegistration, this);
        connect(names, &QDBusServiceWatcher::serviceRegistered, this,
                [this] { ask_status_notifier_watcher(); });
        // This string-based SLOT connection only works because on_host_registered is declared
        // among the private slots.
        bus.connect(WATCHER_SERVICE, WATCHER_PATH, WATCHER_INTERFACE,
                    QStringLiteral("StatusNotifierHostRegistered"), this,
                    SLOT(on_host_registered()));
        ask_status_notifier_watcher();
    }

    // The X side only runs under the xcb platform. On Wayland only the bus can report a host.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        auto x_tray = std::make_unique<XTray>();
        if (x_tray->open()) {
            const bool owned = x_tray->owned();
            // Flushing before the notifier is created ensures no queued request is still waiting
            // to be sent when the event loop starts reading.
            xcb_flush(x_tray->connection);
            x_tray->notifier = std::make_unique<QSocketNotifier>(
                xcb_get_file_descriptor(x_tray->connection), QSocketNotifier::Read);
            connect(x_tray->notifier.get(), &QSocketNotifier::activated, this, [this] {
                // Once the connection has failed its descriptor stays readable, so the notifier is
                // switched off rather than firing over and over.
                if (xcb_connection_has_error(x_tray_->connection) != 0) {
                    x_tray_->notifier->setEnabled(false);
                    return;
                }
                if (x_tray_->announced()) mark_present();
            });
            // The lambda can only run from the event loop, so x_tray_ is already set by the time
            // it reads it.
            x_tray_ = std::move(x_tray);
            if (owned) mark_present();
        }
    }
}

// Defined here, where XTray is a complete type, because std::unique_ptr needs that to destroy it.
TrayHostWatch::~TrayHostWatch() = default;

bool TrayHostWatch::present() const { return present_; }

void TrayHostWatch::on_host_registered() { ask_status_notifier_watcher(); }

void TrayHostWatch::ask_status_notifier_watcher() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        WATCHER_SERVICE, WATCHER_PATH, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    call << WATCHER_INTERFACE << QStringLiteral("IsStatusNotifierHostRegistered");
    // The call is asynchronous and times out after WATCHER_ANSWER_MS. Every call makes its own
    // watcher object, which deletes itself once its reply has been handled.
    auto* answer = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(call, WATCHER_ANSWER_MS), this);
    connect(answer, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* finished) {
                const QDBusPendingReply<QDBusVariant> reply = *finished;
                // An error reply, because no watcher is on the bus or the call timed out, leaves
                // present_ as it was. Only a true value marks a host present.
                if (!reply.isError() && reply.value().variant().toBool()) mark_present();
                finished->deleteLater();
            });
}

void TrayHostWatch::mark_present() {
    // After the first host is seen, later reports from either source do nothing, so appeared is
    // emitted at most once.
    if (present_) return;
    present_ = true;
    emit appeared();
}

}  // namespace korvane::tray_host
