// The background monitor: one per data directory (the single-instance lock), watching the
// fixed roots and removable media, with a tray icon when the desktop offers one and a
// console wait otherwise. Ctrl+C, the logout's SIGTERM and a closing terminal's SIGHUP
// all end either wait in order. The monitoring session stops the watcher before the
// workers.
#include <ctime>
#include <string>

#include "cli/cli.h"
#include "cli/interrupt.h"
#include "config.h"
#include "core/engine/engine.h"
#include "core/monitoring/monitoring_session.h"
#include "core/schedule/schedule.h"
#include "platform/notifications.h"
#include "platform/process.h"
#include "platform/self_path.h"
#include "utils/console.h"
#include "utils/lock.h"
#include "utils/time_text.h"

namespace korvane::cli {

using console::say;

std::string protection_status_text(engine::Engine& engine) {
    // The status says what protects the user now, not more than that.
    if (!engine.has_api_key()) return "Protection locale seulement : aucune clé d'API VirusTotal";
    if (const auto since = engine.retries().unreachable_since()) {
        const std::time_t when = static_cast<std::time_t>(*since);
        return "VirusTotal injoignable depuis " + time_text::local_time_text(when, "%H:%M");
    }
    return "Le système est protégé et la surveillance est active.";
}

int start_monitoring(DesktopFrontend& frontend) {
    const auto& settings = config::settings();
    auto lock = lock::acquire_single_instance_lock(settings.BASE_DIR, lock::MONITOR_HOLDER);
    if (!lock) {
        // The window's monitoring watches the same roots: a second watcher would analyse
        // every file twice.
        const auto holder = lock::lock_holder(settings.BASE_DIR);
        if (holder && holder->kind == lock::WINDOW_HOLDER) {
            say("[!] La surveillance de la fenêtre de Korvane est déjà active (processus " +
                std::to_string(holder->pid) +
                ") : désactivez-la dans la fenêtre avant de lancer « korvane monitor ».");
        } else {
            say("[!] Une instance de Korvane est déjà en cours d'exécution.");
        }
        return 1;
    }

    say("Démarrage de la surveillance temps-réel zéro-root...");
    say("Appuyez sur Ctrl+C pour arrêter.");
    frontend.start_startup_popup();

    monitoring::MonitoringSession session(settings.MONITORED_DIRS, {.announce_roots = true});
    if (const std::string& failure = session.start_failure(); !failure.empty())
        say("[!] Impossible de démarrer la surveillance : " + failure);

    TrayCallbacks callbacks;
    callbacks.on_status = [] {
        notifications::send_notification("🛡️ Korvane",
                                         protection_status_text(engine::current()));
    };
    callbacks.open_gui = [] { process::spawn_detached({self::executable_path(), "gui"}); };
    callbacks.open_quarantine = [&settings] { open_folder(settings.QUARANTINE_DIR); };
    callbacks.open_reports = [&settings] { open_folder(settings.REPORTS_DIR); };
    callbacks.on_quit = [&session](const std::function<void()>& stop_icon) {
        say("\nArrêt de la protection via l'icône.");
        stop_icon();
        session.stop();
    };

    // The scheduled scan, when no systemd timer runs it; it ends with this function.
    const auto scheduled =
        schedule::start_runner(engine::current(), [](const std::string& line) { say(line); });

    interrupt::catch_interrupts();
    if (frontend.run_tray(callbacks) == TrayOutcome::unavailable) {
        frontend.console_wait();
        say("\nArrêt de la surveillance.");
    }
    // Every road ends here; after the quit item the session has stopped already.
    session.stop();
    return 0;
}

}  // namespace korvane::cli
