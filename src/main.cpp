// The console program. It never links the window toolkit: the window and the tray run in
// the desktop helper, which this program becomes (execv) for the actions that need them.
#include <clocale>

#include "cli/cli.h"

int main(int argc, char** argv) {
    return korvane::cli::run(argc, argv, korvane::cli::console_frontend());
}
