#pragma once
// The shield emblem, drawn at run time: there are no image files. The fill colour tells
// the state (blue scanning, green active, grey inactive; scanning wins) and the symbol is
// a magnifying glass while a scan runs, a check mark otherwise.
//
// Three separate drawings: a raster image for the background monitor's tray (pixels
// replaced, no anti-aliasing), and anti-aliased Qt icons for the window's tray and for
// the application. Each call draws anew; any failure gives nothing.
//
// Thread safety: `create_tray_image` works on a QImage and may run on any thread. The
// two QIcon functions need the QGuiApplication and its thread (QPixmap lives there);
// elsewhere they give nothing.

#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <optional>

class QPainter;

namespace korvane::systray {

// 64 x 64, Format_RGBA8888.
std::optional<QImage> create_tray_image(bool is_active = true, bool is_scanning = false);

// From a 64 x 64 pixmap.
std::optional<QIcon> get_tray_qicon(bool is_active = true, bool is_scanning = false);

// From a 128 x 128 pixmap; always the active shield with the check mark.
std::optional<QIcon> get_app_icon();

// The application shield is one drawing in a 128-unit square, rendered two ways: by
// QPainter (the window's icon and the exported bitmaps) and as SVG text (the scalable
// icon), so the menu, the window and the tray show the same shield.
inline constexpr int APP_ICON_SIZE = 128;

// Paints the application shield on `painter`, whose coordinates span APP_ICON_SIZE units;
// the caller sets the scale and anti-aliasing.
void paint_app_shield(QPainter& painter);

// The application shield as a standalone SVG document of APP_ICON_SIZE units.
QByteArray app_shield_svg();

// The application shield as a transparent `size` x `size` image
// (Format_ARGB32_Premultiplied), painted at that size rather than scaled from a bitmap.
// Works on any thread and without a QGuiApplication; nothing on failure.
std::optional<QImage> render_app_shield(int size);

}  // namespace korvane::systray
