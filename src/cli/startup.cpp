#include "cli/startup.h"

#include <clocale>

#include "config.h"
#include "core/quarantine/quarantine.h"
#include "platform/descriptor_limit.h"
#include "utils/console.h"

namespace korvane {

int run_startup(std::optional<engine::Engine>& engine) {
    // The C library's messages (a failure's text) in the user's language; numbers stay in
    // the form the state files and the command line are written in, whatever the locale.
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
    platform::raise_descriptor_limit();
    if (auto failure = config::initialize(config::locate_program())) {
        console::say_error(*failure);
        return 1;
    }
    engine.emplace();
    quarantine::initialize();
    return 0;
}

}  // namespace korvane
