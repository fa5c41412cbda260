#include "platform/notifications.h"

#include <exception>

#include "platform/process.h"
#include "utils/escape.h"

namespace korvane::notifications {

void send_notification(const std::string& title, const std::string& message, bool is_alert) {
    // A notification only informs: whatever happens to it, the caller goes on.
    try {
        const char* urgency = is_alert ? "critical" : "normal";
        const char* icon = is_alert ? "dialog-warning" : "security-high";
        // A desktop without a session bus makes notify-send complain on stderr: the
        // failure is ours to swallow, console included.
        // Names inside the texts must not become markup, and the service refuses what is
        // not UTF-8.
        (void)process::run_and_wait(
            {"notify-send", "-u", urgency, "-i", icon, escape::for_notification(title),
             escape::for_notification(message)},
            /*quiet=*/true);
    } catch (const std::exception&) {
    }
}

void send_startup_notification() {
    send_notification("🛡️ Korvane",
                      "Protection active. Surveillance des nouveaux fichiers uniquement "
                      "(aucun scan au démarrage).");
}

}  // namespace korvane::notifications
