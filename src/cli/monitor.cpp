// The background monitor: one per data directory (the single-instance lock), watching the
// fixed roots and removable media, with a tray icon when the desktop offers one and a
// console wait otherwise. The watcher is always stopped before the workers.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "cli/cli.h"
#include "cli/interrupt.h"
#include "config.h"
#include "core/monitoring.h"
#include "platform/inotify_watcher.h"
#include "platform/process.h"
#include "platform/self_path.h"
#include "ui/notifications.h"
#include "utils/console.h"
#include "utils/lock.h"

namespace korvane::cli {

namespace {

using console::say;

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int start_monitoring(DesktopFrontend& frontend) {
    const auto& settings = config::settings();
    auto lock = lock::acquire_single_instance_lock(settings.BASE_DIR);
    if (!lock) {
        say("[!] Une instance d'Korvane est déjà en cours d'exécution.");
        return 1;
    }

    say("Démarrage de la surveillance temps-réel zéro-root...");
    say("Appuyez sur Ctrl+C pour arrêter.");
    frontend.start_startup_popup();

    monitoring::start_workers(2);
    auto event_handler = std::make_shared<monitoring::DownloadHandler>(true);
    auto observer = std::make_shared<watch::Observer>();
    auto current_watches = std::make_shared<monitoring::WatchMap>();

    for (const auto& root : settings.MONITORED_DIRS) {
        if (!exists(root)) continue;
        say("[*] Surveillance active sur : " + root);
        auto scheduled = observer->schedule(*event_handler, root, true);
        if (auto* failure = std::get_if<std::string>(&scheduled)) {
            say("[!] Impossible de surveiller " + root + ": " + *failure);
            continue;
        }
        current_watches->emplace_back(root, std::get<watch::WatchHandle>(scheduled));
    }
    if (auto failure = observer->start(); !failure.empty()) {
        say("[!] Impossible de démarrer la surveillance : " + failure);
    }
    std::thread(monitoring::usb_monitor_thread, observer, event_handler, current_watches,
                nullptr)
        .detach();

    TrayCallbacks callbacks;
    callbacks.on_status = [] {
        notifications::send_notification("🛡️ Korvane",
                                         "Le système est protégé et la surveillance est active.");
    };
    callbacks.open_gui = [] { process::spawn_detached({self::executable_path(), "gui"}); };
    callbacks.open_quarantine = [&settings] { open_folder(settings.QUARANTINE_DIR); };
    callbacks.open_reports = [&settings] { open_folder(settings.REPORTS_DIR); };
    callbacks.on_quit = [observer](const std::function<void()>& stop_icon) {
        say("\nArrêt de la protection via l'icône.");
        stop_icon();
        observer->stop();
        monitoring::stop_all_workers();
    };

    interrupt::catch_interrupts();
    const TrayOutcome outcome = frontend.run_tray(callbacks);
    if (outcome == TrayOutcome::interrupted) {
        observer->stop();
        monitoring::stop_all_workers();
        return 0;
    }
    if (outcome == TrayOutcome::unavailable) {
        frontend.console_wait();
        say("\nArrêt de la surveillance.");
        observer->stop();
        monitoring::stop_all_workers();
    }
    observer->stop();
    observer->join();
    monitoring::stop_all_workers();
    return 0;
}

}  // namespace korvane::cli
