#pragma once
// The signals that ask for an orderly stop: Ctrl+C (SIGINT), the end of the session at
// logout (SIGTERM) and the terminal closing under its programs (SIGHUP). In the places
// that want it (the folder scan, the single-file scan once its analysis is over, the
// monitor's console wait and its tray loop, the window's event loop) each sets one flag
// and writes to a pipe that a loop can poll or wait on, so the program leaves through its
// one end with the cache written. Elsewhere the default action (end at once) stands.
//
// A signal that the process was started with ignored (SIGHUP under nohup) stays ignored.
// Once a stop has been asked for, a vanished reader of the output (a `| tee` that went
// with the terminal) no longer ends the process on its next line: SIGPIPE is ignored from
// then on, and the line is dropped.
//
// Thread safety: install and release from the main thread; `interrupted` and `wake_fd`
// from any thread.

namespace korvane::interrupt {

// Installs the handler for all three (idempotent) and clears the flag.
void catch_interrupts();
// The same for SIGTERM and SIGHUP only: the window, where Ctrl+C keeps ending the program
// at once.
void catch_session_end();
// Puts back what the process started with.
void release_interrupts();
bool interrupted();
// A descriptor that becomes readable when one of the signals arrives.
int wake_fd();
// Sleeps up to `seconds`; gives true when interrupted meanwhile.
bool sleep_interruptible(double seconds);

}  // namespace korvane::interrupt
