#include "ui/display.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace korvane::display {

namespace {

bool is_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

bool display_available() {
    if (is_set("QT_QPA_PLATFORM") || is_set("WAYLAND_DISPLAY")) return true;
    if (!is_set("DISPLAY")) return false;
    // A DISPLAY left over from a closed session is common: only a real connection
    // proves that the X server is there.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool ok = connection != nullptr && xcb_connection_has_error(connection) == 0;
    if (connection != nullptr) xcb_disconnect(connection);
    return ok;
}

}  // namespace korvane::display
