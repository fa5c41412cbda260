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

QColor state_colour(bool is_active, bool is_scanning) {
    if (is_scanning) return SCANNING_COLOUR;
    return is_active ? ACTIVE_COLOUR : INACTIVE_COLOUR;
}

QPolygon shield(std::initializer_list<QPoint> corners) { return QPolygon(QList<QPoint>(corners)); }

// A QPixmap made without a QGuiApplication, or off its thread, ends the process
// (or is unsafe): the Qt icons are only drawn where that cannot happen.
bool pixmaps_usable() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    return app != nullptr && QThread::currentThread() == app->thread();
}

// A transparent square pixmap of `size` pixels, drawn by `draw` with anti-aliasing, as an
// icon; nothing when it cannot be painted.
std::optional<QIcon> painted_icon(int size, const std::function<void(QPainter&)>& draw) {
    try {
        if (!pixmaps_usable()) return std::nullopt;
        QPixmap pixmap(size, size);
        if (pixmap.isNull()) return std::nullopt;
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
        QImage image(64, 64, QImage::Format_RGBA8888);
        if (image.isNull()) return std::nullopt;
        image.fill(Qt::transparent);

        QPainter painter;
        if (!painter.begin(&image)) return std::nullopt;
        // Every shape replaces the pixels it covers, alpha included: the outline keeps
        // its alpha 230 even where it lies over the fill.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.setRenderHint(QPainter::Antialiasing, false);

        const QPolygon outline = shield({{32, 4}, {58, 14}, {52, 48}, {32, 60}, {12, 48}, {6, 14}});
        painter.setPen(Qt::NoPen);
        painter.setBrush(state_colour(is_active, is_scanning));
        painter.drawPolygon(outline);

        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor(255, 255, 255, 230), 2));
        painter.drawPolygon(outline);

        if (is_scanning) {
            painter.setPen(QPen(QColor(255, 255, 255, 255), 3));
            // The circle inscribed in the box (26, 24)-(38, 36).
            painter.drawEllipse(QPointF(32, 30), 6, 6);
            painter.drawLine(QPoint(36, 34), QPoint(43, 41));
        } else {
            painter.setPen(QPen(QColor(255, 255, 255, 255), 4));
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
        fill.setAlpha(255);
        painter.setBrush(QBrush(fill, Qt::SolidPattern));
        painter.setPen(QPen(QColor(255, 255, 255, 230), 2));
        painter.drawPolygon(shield({{32, 6}, {56, 15}, {50, 48}, {32, 58}, {14, 48}, {8, 15}}));

        if (is_scanning) {
            painter.setPen(QPen(QColor(255, 255, 255, 255), 3));
            painter.drawEllipse(QPointF(31, 29), 7, 7);
            painter.drawLine(QPoint(36, 34), QPoint(43, 41));
        } else {
            painter.setPen(QPen(QBrush(QColor(255, 255, 255, 255)), 4, Qt::SolidLine, Qt::RoundCap,
                                Qt::RoundJoin));
            painter.drawLine(QPoint(22, 32), QPoint(29, 40));
            painter.drawLine(QPoint(29, 40), QPoint(43, 23));
        }
    });
}

std::optional<QIcon> get_app_icon() {
    return painted_icon(128, [](QPainter& painter) {
        painter.setBrush(QBrush(ACTIVE_COLOUR, Qt::SolidPattern));
        painter.setPen(QPen(QColor(255, 255, 255, 240), 4));
        painter.drawPolygon(
            shield({{64, 12}, {112, 30}, {100, 96}, {64, 116}, {28, 96}, {16, 30}}));

        painter.setPen(QPen(QBrush(QColor(255, 255, 255, 255)), 8, Qt::SolidLine, Qt::RoundCap,
                            Qt::RoundJoin));
        painter.drawLine(QPoint(44, 64), QPoint(58, 80));
        painter.drawLine(QPoint(58, 80), QPoint(86, 46));
    });
}

}  // namespace korvane::systray
