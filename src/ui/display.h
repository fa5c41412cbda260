#pragma once
// Whether a window can be shown at all. Qt ends the process when it cannot open its
// platform, so every road into QApplication asks here first.
//
// Thread safety: safe from any thread; keeps no state.

namespace korvane::display {

// True when QT_QPA_PLATFORM names a platform explicitly (trusted as it stands, e.g.
// "offscreen"), when WAYLAND_DISPLAY is set, or when DISPLAY is set and an X connection
// to it can really be opened.
bool display_available();

}  // namespace korvane::display
