#pragma once
// The start-up that every run does before it looks at its arguments, in this order:
// settings (with the data directories), the engine (the verdict cache and the quota
// limiter loaded from their files), the quarantine metadata file.

#include <optional>

#include "core/engine/engine.h"

namespace korvane {

// Gives the exit status to end with when start-up failed (the failure already written
// to the error stream), or 0 with `engine` built.
int run_startup(std::optional<engine::Engine>& engine);

}  // namespace korvane
