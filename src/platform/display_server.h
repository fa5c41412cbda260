#pragma once
// Whether a display server is there, told from the server itself: a DISPLAY or
// WAYLAND_DISPLAY left over from a closed session (or copied into a service's
// environment) names nothing, and the window toolkit ends the whole process when it
// cannot connect. Only the socket is tried, no protocol is spoken, so this needs neither
// the window toolkit nor the X libraries: `korvane` decides here whether to hand over to
// the desktop helper.
//
// Thread safety: safe from any thread; reads the environment, keeps no state.

namespace korvane::display_server {

// DISPLAY names an X server that accepts a connection: the local socket of its number
// (abstract or in /tmp/.X11-unix), a socket path, or host:number over TCP (port 6000 +
// number, as an SSH-forwarded display is). A local socket counts only when the server
// behind it runs as the user or as root; the first local socket that answers decides, in
// the order the toolkit tries them.
bool x11_reachable();

// WAYLAND_DISPLAY names a compositor's socket that accepts a connection, from a server
// that runs as the user or as root: an absolute path, or a name inside XDG_RUNTIME_DIR.
bool wayland_reachable();

bool any_reachable();

}  // namespace korvane::display_server
