// Writes the application shield as a hicolor icon theme tree, at build time: one bitmap
// per size, each painted at its own size, and the scalable SVG. Both come from the
// drawing the window uses for its icon, so there is no image file to keep in step.
//
// Usage: korvane-icon-export OUTPUT_DIR  (creates OUTPUT_DIR/hicolor/...)

#include <QDir>
#include <QImageWriter>
#include <QSaveFile>
#include <QString>
#include <cstdio>
#include <functional>

#include "ui/systray.h"

namespace {

constexpr int BITMAP_SIZES[] = {16, 32, 48, 64, 128, 256};

// Written beside the target and renamed over it, so a reader never sees half a file.
bool write_file(const QString& path, const std::function<bool(QSaveFile&)>& fill) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (!fill(file)) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool export_icons(const QString& root) {
    const QString theme = root + QStringLiteral("/hicolor");
    for (int size : BITMAP_SIZES) {
        const QString dir = theme + QStringLiteral("/%1x%1/apps").arg(size);
        const auto image = korvane::systray::render_app_shield(size);
        if (!image || !QDir().mkpath(dir)) return false;
        const bool ok = write_file(dir + QStringLiteral("/korvane.png"), [&](QSaveFile& file) {
            QImageWriter writer(&file, "png");
            return writer.write(*image);
        });
        if (!ok) return false;
    }
    const QString dir = theme + QStringLiteral("/scalable/apps");
    if (!QDir().mkpath(dir)) return false;
    const QByteArray svg = korvane::systray::app_shield_svg();
    return write_file(dir + QStringLiteral("/korvane.svg"),
                      [&](QSaveFile& file) { return file.write(svg) == svg.size(); });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    if (!export_icons(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "%s: cannot write the icons under %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
