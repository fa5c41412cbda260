#pragma once
// Ctrl+C as an orderly stop in the three places that want it (the folder scan, the
// monitor's console wait and its tray loop): SIGINT sets a flag and writes to a pipe
// that a loop can poll or wait on. Elsewhere the default action (end at once) stands.

namespace korvane::interrupt {

// Installs the handler (idempotent) and clears the flag.
void catch_interrupts();
// Puts back the default action.
void release_interrupts();
bool interrupted();
// A descriptor that becomes readable when SIGINT arrives.
int wake_fd();
// Sleeps up to `seconds`; gives true when interrupted meanwhile.
bool sleep_interruptible(double seconds);

}  // namespace korvane::interrupt
