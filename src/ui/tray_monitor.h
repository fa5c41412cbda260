#pragma once
// The desktop side of the command line: the window, the start-up pop-up, and the
// background monitor's tray icon with its menu, all on the Qt event loop of the main
// thread. Ctrl+C reaches that loop through the interrupt pipe, so the tray loop and the
// console wait both end in order.
//
// Thread safety: every operation runs on the main thread, which owns the QApplication.

#include <QApplication>
#include <functional>
#include <memory>

#include "cli/cli.h"

class QMenu;

namespace korvane::tray_monitor {

inline constexpr const char* TRAY_TITLE = "Korvane - Protection active";
inline constexpr int TRAY_HOST_WAIT_MS = 60'000;
// The one notice when no panel shows tray icons once the wait is over.
inline constexpr const char* NO_TRAY_TITLE = "🛡️ Korvane";
inline constexpr const char* NO_TRAY_MESSAGE =
    "Korvane protège votre ordinateur sans icône dans la barre des tâches : ouvrez Korvane "
    "depuis le menu des applications ou avec « korvane gui ».";

class QtFrontend : public cli::DesktopFrontend {
public:
    // No display: prints why on the error stream and gives 1.
    int run_window(const std::vector<std::string>& paths_to_scan) override;
    void start_startup_popup() override;
    cli::TrayOutcome run_tray(const cli::TrayCallbacks& callbacks) override;
    void console_wait() override;

    // How long run_tray waits for a tray host to appear before giving up. A monitor
    // started with the session often starts before the panel that hosts tray icons;
    // protection runs meanwhile, and Ctrl+C ends the wait like the tray loop. When the
    // time is up without a host, one notification says that protection runs without an
    // icon and how to open Korvane.
    int tray_wait_ms = TRAY_HOST_WAIT_MS;
};

// The monitor's tray menu, top to bottom: the status item (the menu's default action), a
// separator, open the application, open the quarantine, open the reports, a separator,
// quit. Opening and quitting read as in the window's tray menu ("🖥️ Ouvrir Korvane",
// "❌ Quitter Korvane"), so that one action has one name. Each item runs its callback (a missing one
// does nothing); quit runs `on_quit`, which is handed `stop_icon`, and then `after_quit`.
std::unique_ptr<QMenu> make_monitor_menu(const cli::TrayCallbacks& callbacks,
                                         std::function<void()> stop_icon,
                                         std::function<void()> after_quit);

// The existing QApplication, or a new one when a display is there; nothing otherwise.
// One made here lives as long as the process.
QApplication* ensure_application();

}  // namespace korvane::tray_monitor
