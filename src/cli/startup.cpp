#include "cli/startup.h"

#include "config.h"
#include "core/quarantine/quarantine.h"
#include "platform/descriptor_limit.h"
#include "utils/console.h"

namespace korvane {

int run_startup(std::optional<engine::Engine>& engine) {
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
