#pragma once
// The desktop side of the command line: the window, the start-up pop-up, and the
// background monitor's tray icon with its menu, all on the Qt event loop of the main
// thread. Ctrl+C reaches that loop through the interrupt pipe, so the tray loop and the
// console wait both end in order.
//
// Thread safety: every operation runs on the main thread, which owns the QApplication.

#include <QApplication>

#include "cli/cli.h"

namespace korvane::tray_monitor {

inline constexpr const char* TRAY_TITLE = "Korvane - Protection active";

class QtFrontend : public cli::DesktopFrontend {
public:
    // No display: prints why on the error stream and gives 1.
    int run_window(int argc, char** argv) override;
    void start_startup_popup() override;
    cli::TrayOutcome run_tray(const cli::TrayCallbacks& callbacks) override;
    void console_wait() override;

    // How long run_tray waits for a tray host to appear before giving up.
    int tray_wait_ms = 1000;
};

// The existing QApplication, or a new one when a display is there; nothing otherwise.
// One made here lives as long as the process.
QApplication* ensure_application();

}  // namespace korvane::tray_monitor
