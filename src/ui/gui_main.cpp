// The desktop helper: the same command line as `korvane`, with the Qt frontend for the
// window and the tray. `korvane` replaces itself with this program for those actions.

#include "cli/cli.h"
#include "ui/tray_monitor.h"

int main(int argc, char** argv) {
    static korvane::tray_monitor::QtFrontend frontend;
    return korvane::cli::run(argc, argv, frontend);
}
