/*
 * Brings the program up in order: configuration, then the cache scan, quarantine and the rate
 * limiter; a configuration failure is printed to stderr and returns 1.
 */
#include "startup.h"

#include <cstdio>

#include "config.h"
#include "core/cache.h"
#include "core/quarantine.h"
#include "core/rate_limiter.h"

namespace korvane {

int run_startup() {
    if (auto failure = config::initialize(config::locate_program())) {
        std::fprintf(stderr, "%s\n", failure->c_str());
        return 1;
    }
    cache::scan_cache();
    quarantine::initialize();
    ratelimit::vt_limiter();
    return 0;
}

}  // namespace korvane
