#pragma once
// The start-up that every run does before it looks at its arguments, in this order:
// settings (with the data directories), the verdict cache, the quarantine metadata file,
// the quota limiter.

namespace korvane {

// Gives the exit status to end with when start-up failed (the failure already written
// to the error stream), or 0.
int run_startup();

}  // namespace korvane
