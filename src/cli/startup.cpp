#include "cli/startup.h"

#include "config.h"
#include "core/detection/cache.h"
#include "core/lookup/rate_limiter.h"
#include "core/quarantine/quarantine.h"
#include "platform/descriptor_limit.h"
#include "utils/console.h"

namespace korvane {

int run_startup() {
    platform::raise_descriptor_limit();
    if (auto failure = config::initialize(config::locate_program())) {
        console::say_error(*failure);
        return 1;
    }
    cache::scan_cache();
    quarantine::initialize();
    ratelimit::vt_limiter();
    return 0;
}

}  // namespace korvane
