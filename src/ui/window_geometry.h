#pragma once
// The window's size and place: a minimum that fits a small laptop screen (1366 × 768)
// and a 1920 × 1080 screen at twice the scale, a first size within the screen's free
// area, and the size and place the user left it at, kept in a small private file
// ("{XDG_CONFIG_HOME or ~/.config}/korvane/window-geometry") and taken back only when
// they still lie on a screen.
//
// Thread safety: the QApplication's thread.

#include <QRect>
#include <QSize>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace korvane::window_geometry {

// In device-independent pixels: at twice the scale a 1920 × 1080 screen is 960 × 540,
// of which panels take a little. The page scrolls when its content needs more.
inline constexpr QSize MINIMUM_SIZE{800, 480};
inline constexpr QSize PREFERRED_SIZE{1000, 720};

// The geometry file's path.
std::string geometry_file();

// `wanted` made to fit inside `available` (a screen's free area): no larger than it and
// moved inside it; with `centre`, put in its middle.
QRect fit_to_screen(QRect wanted, const QRect& available, bool centre = false);

// `saved` when it lies on one of `screens` (free areas) well enough to be grabbed (its
// top band on a screen), fitted to that screen; else nothing.
std::optional<QRect> on_a_screen(const QRect& saved, const std::vector<QRect>& screens);

// The text of the file and back: "x y width height".
std::string to_text(const QRect& rect);
std::optional<QRect> from_text(const std::string& text);

// Sizes `window` at start: the saved geometry when it is on a screen, else the preferred
// size fitted to the screen it opens on.
void restore(QWidget& window);
// Keeps the window's current normal geometry for the next start; failures are silent.
void save(const QWidget& window);

}  // namespace korvane::window_geometry
