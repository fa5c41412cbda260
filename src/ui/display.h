#pragma once
// Whether a window can be shown at all. Qt ends the process when it cannot open its
// platform, so every road into QApplication asks here first.
//
// Thread safety: `display_available` is safe from any thread and keeps no state;
// `exit_cleanly_on_fatal_display_error` is called once, on the main thread, before Qt
// starts.

namespace korvane::display {

// True when the display server that Qt will use answers. QT_QPA_PLATFORM only says which
// server that is: "xcb" needs an X server that accepts a real connection (authorisation
// included), "wayland" a compositor's socket; platforms that draw without any server
// ("offscreen", "minimal") and others Qt may be told to use need none. Without the
// variable Qt takes whichever of the two answers. Any of the names in a ";" list may
// serve.
bool display_available();

// Qt ends the process from inside its event loop when its display connection breaks (the
// X server went away, the session ended), and aborts when no platform can start. Turns
// both into a French line on the error stream and exit status 1 (status 0 and no line when
// a SIGTERM or SIGHUP stop was already under way: the session is ending), through the
// program's one end, without running static destructors under the workers' feet.
// Qt's own warnings on its platform layer ("qt.qpa" categories) are not shown unless
// QT_LOGGING_RULES is set.
void exit_cleanly_on_fatal_display_error();

}  // namespace korvane::display
