#include "ui/display.h"

#include <xcb/xcb.h>

#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/interrupt.h"
#include "core/engine/engine.h"
#include "platform/display_server.h"
#include "utils/console.h"

namespace korvane::display {

namespace {

// A DISPLAY left over from a closed session is common, and a socket that accepts may
// still refuse us: only a real X connection proves that Qt will get one.
bool x_connection_opens() {
    if (!display_server::x11_reachable()) return false;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool ok = connection != nullptr && xcb_connection_has_error(connection) == 0;
    if (connection != nullptr) xcb_disconnect(connection);
    return ok;
}

bool platform_usable(std::string_view name) {
    // "xcb:option=value" carries options after the name.
    name = name.substr(0, name.find(':'));
    if (name == "xcb") return x_connection_opens();
    if (name.starts_with("wayland")) return display_server::wayland_reachable();
    return !name.empty();
}

QtMessageHandler qt_default_handler = nullptr;

// Qt's own notes on its platform layer (a shared memory segment refused as the display
// goes away, an optional plugin missing) are English for developers, and the user can do
// nothing about them. Setting QT_LOGGING_RULES brings them back.
bool is_platform_note(QtMsgType type, const QMessageLogContext& context) {
    if (type != QtDebugMsg && type != QtInfoMsg && type != QtWarningMsg) return false;
    if (context.category == nullptr || !std::string_view(context.category).starts_with("qt.qpa"))
        return false;
    const char* rules = std::getenv("QT_LOGGING_RULES");
    return rules == nullptr || *rules == '\0';
}

[[noreturn]] void stop_for_display(const char* line) {
    console::say_error(line);
    engine::end_process(1);
}

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const std::string text = message.toStdString();
    // Qt reports a broken X or Wayland connection and then exits from inside its event
    // loop, running static destructors under the workers' feet. At logout the display
    // goes while the stop that the session asked for (SIGTERM) is under way: that end is
    // no failure, and it keeps the stop's status.
    if (text.find("connection broke") != std::string::npos) {
        if (interrupt::interrupted()) engine::end_process(0);
        stop_for_display(
            "Erreur : la connexion à l'affichage graphique a été perdue. Korvane s'arrête.");
    }
    if (type == QtFatalMsg && text.find("platform plugin") != std::string::npos)
        stop_for_display(
            "Erreur : aucun affichage graphique disponible (DISPLAY non défini ou "
            "inaccessible). L'interface graphique ne peut pas démarrer.");
    if (is_platform_note(type, context)) return;
    qt_default_handler(type, context, message);
}

}  // namespace

bool display_available() {
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    if (chosen == nullptr || *chosen == '\0')
        return display_server::wayland_reachable() || x_connection_opens();
    std::string_view names = chosen;
    while (!names.empty()) {
        const std::size_t end = std::min(names.find(';'), names.size());
        if (platform_usable(names.substr(0, end))) return true;
        names.remove_prefix(std::min(end + 1, names.size()));
    }
    return false;
}

void exit_cleanly_on_fatal_display_error() {
    qt_default_handler = qInstallMessageHandler(on_qt_message);
}

}  // namespace korvane::display
