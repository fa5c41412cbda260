/*
 * Works out where the window opens and keeps where it was left, as one line of four integers in a
 * small private file. `restore` reads the file and parses it with `from_text`, then keeps the
 * rectangle only when `on_a_screen` finds a screen's free area showing enough of its top band.
 * Otherwise `restore` centres the preferred size on the window's screen with `fit_to_screen`.
 * `save` writes the unmaximised geometry back through `to_text`.
 */
#include "ui/window_geometry.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "utils/fs.h"

namespace korvane::window_geometry {

namespace {

// The band under the top edge that the user grabs to move the window.
constexpr int GRAB_BAND = 40;
// The read is capped here: a valid file, four integers of at most six digits each, stays far below
// it.
constexpr std::size_t MAX_FILE_BYTES = 256;

std::vector<QRect> available_areas() {
    std::vector<QRect> areas;
    for (const QScreen* screen : QGuiApplication::screens())
        areas.push_back(screen->availableGeometry());
    return areas;
}

}  // namespace

std::string geometry_file() {
    std::string base;
    // Only an absolute XDG_CONFIG_HOME is taken; an unset, empty or relative one falls back to
    // ~/.config.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/')
        base = config;
    else
        base = fs::join_path(fs::home_dir(), ".config");
    return fs::join_path(fs::join_path(base, "korvane"), "window-geometry");
}

QRect fit_to_screen(QRect wanted, const QRect& available, bool centre) {
    if (!available.isValid()) return wanted;
    wanted.setWidth(std::min(wanted.width(), available.width()));
    wanted.setHeight(std::min(wanted.height(), available.height()));
    if (centre) wanted.moveCenter(available.center());
    // QRect's right() is left + width - 1, hence the + 1: on an area from 0 to 1919, a 1000 wide
    // window may start at most at 920. The shrink above keeps the upper bound at or above the
    // lower one, as std::clamp needs.
    wanted.moveLeft(
        std::clamp(wanted.left(), available.left(), available.right() - wanted.width() + 1));
    wanted.moveTop(
        std::clamp(wanted.top(), available.top(), available.bottom() - wanted.height() + 1));
    return wanted;
}

std::optional<QRect> on_a_screen(const QRect& saved, const std::vector<QRect>& screens) {
    if (!saved.isValid()) return std::nullopt;
    // The top 40 pixels, or the whole window when it is shorter.
    const QRect band(saved.left(), saved.top(), saved.width(), std::min(GRAB_BAND, saved.height()));
    for (const QRect& screen : screens) {
        // For a 1000 × 700 window, a screen must show at least 100 pixels across and 20 down of
        // the band. The first such screen in the list wins.
        const QRect seen = screen.intersected(band);
        // Enough of the top band to take hold of it.
        if (seen.width() >= std::min(100, band.width()) && seen.height() >= band.height() / 2)
            return fit_to_screen(saved, screen);
    }
    return std::nullopt;
}

std::string to_text(const QRect& rect) {
    std::ostringstream out;
    out << rect.x() << ' ' << rect.y() << ' ' << rect.width() << ' ' << rect.height() << '\n';
    return out.str();
}

std::optional<QRect> from_text(const std::string& text) {
    std::istringstream in(text);
    int x = 0, y = 0, width = 0, height = 0;
    if (!(in >> x >> y >> width >> height)) return std::nullopt;
    std::string rest;
    // Anything after the fourth number makes the whole file unreadable, not partly read.
    if (in >> rest) return std::nullopt;
    // A window no screen could show is no geometry of ours.
    constexpr int LIMIT = 100'000;
    if (width <= 0 || height <= 0 || width > LIMIT || height > LIMIT || std::abs(x) > LIMIT ||
        std::abs(y) > LIMIT)
        return std::nullopt;
    return QRect(x, y, width, height);
}

void restore(QWidget& window) {
    if (const auto text = fs::read_private_state_file(geometry_file(), MAX_FILE_BYTES)) {
        if (const auto saved = from_text(*text)) {
            if (const auto placed = on_a_screen(*saved, available_areas())) {
                // A saved size below the window's current minimum is enlarged to it, so the layout
                // never gets less room than it needs.
                window.resize(placed->size().expandedTo(window.minimumSize()));
                window.move(placed->topLeft());
                return;
            }
        }
    }
    const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        window.resize(PREFERRED_SIZE);
        return;
    }
    const QRect available = screen->availableGeometry();
    const QRect placed = fit_to_screen(QRect(QPoint(0, 0), PREFERRED_SIZE), available, true);
    window.resize(placed.size());
    window.move(placed.topLeft());
}

void save(const QWidget& window) {
    // When maximised, minimised or full screen, the size kept is the one the window goes back to,
    // not the screen-filling one.
    const QRect normal = window.isMaximized() || window.isMinimized() || window.isFullScreen()
                             ? window.normalGeometry()
                             : window.geometry();
    if (!normal.isValid()) return;
    // The frame's top-left corner (`pos`) is where `move` puts the window back.
    const QRect kept(window.isVisible() ? window.pos() : normal.topLeft(), normal.size());
    fs::write_private_state_file(geometry_file(), to_text(kept), ".window-geometry.");
}

}  // namespace korvane::window_geometry
