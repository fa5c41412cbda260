/*
 * Draws the shield emblem at run time in three forms: a 64-pixel raster for the background
 * monitor's tray, a 64-pixel anti-aliased Qt icon for the window's tray, and the application
 * shield at 128 units. The two Qt icons go through painted_icon, which refuses to make a pixmap
 * off the GUI thread and turns any failure or exception into an empty result. The application
 * shield has a single set of coordinates, which paint_app_shield draws with QPainter and
 * app_shield_svg writes out as SVG text. That keeps the bitmap and the scalable icon matching
 * point for point.
 */
#include "ui/systray.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QPoint>
#include <QPolygon>
#include <QThread>
#include <functional>

namespace korvane::systray {

namespace {

const QColor SCANNING_COLOUR(10, 132, 255, 255);
const QColor ACTIVE_COLOUR(48, 209, 88, 255);
const QColor INACTIVE_COLOUR(142, 142, 147, 255);

// Scanning is checked first, so (is_active = false, is_scanning = true) still gives the scanning
// colour.
QColor state_colour(bool is_active, bool is_scanning) {
    if (is_scanning) return SCANNING_COLOUR;
    return is_active ? ACTIVE_COLOUR : INACTIVE_COLOUR;
}

// The corners are joined in the order given and the polygon closes back to the first one.
QPolygon shield(std::initializer_list<QPoint> corners) { return QPolygon(QList<QPoint>(corners)); }

// The application shield, in APP_ICON_SIZE units: the Qt tray icon's active drawing at
// twice its scale, with a slightly more opaque outline.
struct Point {
    int x;
    int y;
};
// Listed clockwise from the top point. app_shield_svg writes them in this same order, so the SVG
// polygon matches the painted one.
constexpr Point APP_SHIELD_CORNERS[] = {{64, 12},  {112, 30}, {100, 96},
                                        {64, 116}, {28, 96},  {16, 30}};
constexpr int APP_OUTLINE_WIDTH = 4;
constexpr int APP_OUTLINE_ALPHA = 240;
// Two strokes meeting at the middle point, with round ends.
constexpr Point APP_CHECK_MARK[] = {{44, 64}, {58, 80}, {86, 46}};
constexpr int APP_CHECK_WIDTH = 8;

// A QPixmap made without a QGuiApplication, or off its thread, ends the process
// (or is unsafe): the Qt icons are only drawn where that cannot happen.
bool pixmaps_usable() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    return app != nullptr && QThread::currentThread() == app->thread();
}

// A transparent square pixmap of `size` pixels, drawn by `draw` with anti-aliasing, as an
// icon; nothing when it cannot be painted.
std::optional<QIcon> painted_icon(int size, const std::function<void(QPainter&)>& draw) {
    // Any exception from Qt or from `draw` is caught here and comes back as an empty result, like
    // every other failure in this function.
    try {
        if (!pixmaps_usable()) return std::nullopt;
        QPixmap pixmap(size, size);
        if (pixmap.isNull()) return std::nullopt;
        // A new QPixmap's contents are undefined, so it is cleared first; anything `draw` leaves
        // unpainted stays transparent.
        pixmap.fill(Qt::transparent);

        QPainter painter;
        if (!painter.begin(&pixmap)) return std::nullopt;
        painter.setRenderHint(QPainter::Antialiasing, true);
        draw(painter);
        if (!painter.end()) return std::nullopt;
        return QIcon(pixmap);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<QImage> create_tray_image(bool is_active, bool is_scanning) {
    try {
        // RGBA8888 keeps the bytes in R, G, B, A order whatever the host's endianness, which is
        // the layout this raster is made in.
        QImage image(64, 64, QImage::Format_RGBA8888);
        if (image.isNull()) return std::nullopt;
        image.fill(Qt::transparent);

        QPainter painter;
        if (!painter.begin(&image)) return std::nullopt;
        // Every shape replaces the pixels it covers, alpha included: the outline keeps
        // its alpha 230 even where it lies over the fill.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        // With anti-aliasing off, every pixel is either fully inside a shape or untouched, so
        // edges have no partial alpha.
        painter.setRenderHint(QPainter::Antialiasing, false);

        const QPolygon outline = shield({{32, 4}, {58, 14}, {52, 48}, {32, 60}, {12, 48}, {6, 14}});
        painter.setPen(Qt::NoPen);
        painter.setBrush(state_colour(is_active, is_scanning));
        painter.drawPolygon(outline);

        // The second pass over the same polygon draws only its 2-pixel outline, with no fill.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor(255, 255, 255, 230), 2));
        painter.drawPolygon(outline);

        if (is_scanning) {
            painter.setPen(QPen(QColor(255, 255, 255, 255), 3));
            // The circle inscribed in the box (26, 24)-(38, 36).
            painter.drawEllipse(QPointF(32, 30), 6, 6);
            // The handle starts below and to the right of the lens centre (32, 30) and runs 7
            // pixels down each axis, at 45 degrees.
            painter.drawLine(QPoint(36, 34), QPoint(43, 41));
        } else {
            painter.setPen(QPen(QColor(255, 255, 255, 255), 4));
            // The polyline joins the two strokes at (29, 40), the bottom of the check.
            const QPoint check[] = {{22, 32}, {29, 40}, {44, 22}};
            painter.drawPolyline(check, 3);
        }
        if (!painter.end()) return std::nullopt;
        return image;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<QIcon> get_tray_qicon(bool is_active, bool is_scanning) {
    return painted_icon(64, [&](QPainter& painter) {
        QColor fill = state_colour(is_active, is_scanning);
        // The brush is forced fully opaque whatever alpha the state colour carries.
        fill.setAlpha(255);
        painter.setBrush(QBrush(fill, Qt::SolidPattern));
        painter.setPen(QPen(QColor(255, 255, 255, 230), 2));
        // These corners are close to the raster's but inset by a pixel or two, because the
        // anti-aliased outline here is not clipped to whole pixels.
        painter.drawPolygon(shield({{32, 6}, {56, 15}, {50, 48}, {32, 58}, {14, 48}, {8, 15}}));

        if (is_scanning) {
            painter.setPen(QPen(QColor(255, 255, 255, 255), 3));
            painter.drawEllipse(QPointF(31, 29), 7, 7);
            painter.drawLine(QPoint(36, 34), QPoint(43, 41));
        } else {
            // The round caps and joins give the anti-aliased check soft ends. The raster version
            // above draws without them.
            painter.setPen(QPen(QBrush(QColor(255, 255, 255, 255)), 4, Qt::SolidLine, Qt::RoundCap,
                                Qt::RoundJoin));
            painter.drawLine(QPoint(22, 32), QPoint(29, 40));
            painter.drawLine(QPoint(29, 40), QPoint(43, 23));
        }
    });
}

std::optional<QIcon> get_app_icon() {
    // The application icon never shows the tray states: paint_app_shield always uses the active
    // colour and the check mark.
    return painted_icon(APP_ICON_SIZE, [](QPainter& painter) { paint_app_shield(painter); });
}

void paint_app_shield(QPainter& painter) {
    QPolygon outline;
    for (const Point& corner : APP_SHIELD_CORNERS) outline << QPoint(corner.x, corner.y);
    painter.setBrush(QBrush(ACTIVE_COLOUR, Qt::SolidPattern));
    // Qt's default pen joins: bevel, which the SVG states explicitly.
    painter.setPen(QPen(QColor(255, 255, 255, APP_OUTLINE_ALPHA), APP_OUTLINE_WIDTH));
    painter.drawPolygon(outline);

    painter.setPen(QPen(QBrush(QColor(255, 255, 255, 255)), APP_CHECK_WIDTH, Qt::SolidLine,
                        Qt::RoundCap, Qt::RoundJoin));
    // This copies the three points out of the array. Any other array size would fail to compile
    // here.
    const auto [a, b, c] = APP_CHECK_MARK;
    painter.drawLine(QPoint(a.x, a.y), QPoint(b.x, b.y));
    painter.drawLine(QPoint(b.x, b.y), QPoint(c.x, c.y));
}

QByteArray app_shield_svg() {
    QString points;
    for (const Point& corner : APP_SHIELD_CORNERS)
        points += QStringLiteral("%1,%2 ").arg(corner.x).arg(corner.y);
    const auto stroke = [](Point from, Point to) {
        return QStringLiteral(
                   "  <line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%4\" stroke=\"#ffffff\" "
                   "stroke-width=\"%5\" stroke-linecap=\"round\"/>\n")
            .arg(from.x)
            .arg(from.y)
            .arg(to.x)
            .arg(to.y)
            .arg(APP_CHECK_WIDTH);
    };
    const auto [a, b, c] = APP_CHECK_MARK;
    const QString head = QStringLiteral(
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%1\" "
                             "viewBox=\"0 0 %1 %1\">\n")
                             .arg(APP_ICON_SIZE);
    // The outline opacity is 240 / 255.0 written with four decimals, giving "0.9412". The fill is
    // the colour's #rrggbb name.
    const QString outline =
        QStringLiteral(
            "  <polygon points=\"%1\" fill=\"%2\" stroke=\"#ffffff\" "
            "stroke-opacity=\"%3\" stroke-width=\"%4\" stroke-linejoin=\"bevel\"/>\n")
            .arg(points.trimmed(), ACTIVE_COLOUR.name())
            .arg(APP_OUTLINE_ALPHA / 255.0, 0, 'f', 4)
            .arg(APP_OUTLINE_WIDTH);
    return (head + outline + stroke(a, b) + stroke(b, c) + QStringLiteral("</svg>\n")).toUtf8();
}

std::optional<QImage> render_app_shield(int size) {
    try {
        // A zero or negative size gives nothing, before any image is allocated.
        if (size <= 0) return std::nullopt;
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        if (image.isNull()) return std::nullopt;
        image.fill(Qt::transparent);
        QPainter painter;
        if (!painter.begin(&image)) return std::nullopt;
        painter.setRenderHint(QPainter::Antialiasing, true);
        // The scale maps the 128-unit drawing onto the image. For size 256 the factor is 2.0, so
        // the top corner (64, 12) lands at (128, 24) and the strokes are twice as wide.
        painter.scale(static_cast<double>(size) / APP_ICON_SIZE,
                      static_cast<double>(size) / APP_ICON_SIZE);
        paint_app_shield(painter);
        if (!painter.end()) return std::nullopt;
        return image;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace korvane::systray
