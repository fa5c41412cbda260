// The desktop helper: the window and the tray. `korvane` replaces itself with this
// program for the actions that need them, and passes the action as the only argument.

#include "cli/cli.h"
#include "ui/display.h"
#include "ui/tray_monitor.h"

int main(int argc, char** argv) {
    korvane::display::exit_cleanly_on_fatal_display_error();
    static korvane::tray_monitor::QtFrontend frontend;
    return korvane::cli::run_desktop_helper(argc, argv, frontend);
}
