// The three shield drawings, read back pixel by pixel.
#include "ui/systray.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <cmath>
#include <optional>
#include <set>
#include <thread>

#include "support/desktop_world.h"

namespace korvane::systray {
namespace {

// The three fills the drawings must use, compared either channel by channel or as packed RGBA
// values.
const QColor BLUE(10, 132, 255), GREEN(48, 209, 88), GREY(142, 142, 147);

// One pair of arguments to the drawing functions and the fill they must give.
struct StateCase {
    bool is_active;
    bool is_scanning;
    QColor fill;
};

// The last row shows that scanning picks blue whatever is_active says.
const StateCase STATES[] = {
    {true, false, GREEN},
    {false, false, GREY},
    {true, true, BLUE},
    {false, true, BLUE},  // scanning wins over inactive
};

// QImage::pixel gives the packed QRgb, which the tests compare whole against qRgba values or read
// with qAlpha.
QRgb rgba(const QImage& image, int x, int y) { return image.pixel(x, y); }

// Each channel, alpha included, is checked with EXPECT_NEAR, so the default tolerance of 0 means
// an exact match; Qt-painted, anti-aliased pixels are given 8 or 16.
void expect_colour(const QImage& image, int x, int y, const QColor& colour, int alpha,
                   int tolerance = 0) {
    const QColor got = image.pixelColor(x, y);
    EXPECT_NEAR(got.red(), colour.red(), tolerance) << "at " << x << "," << y;
    EXPECT_NEAR(got.green(), colour.green(), tolerance) << "at " << x << "," << y;
    EXPECT_NEAR(got.blue(), colour.blue(), tolerance) << "at " << x << "," << y;
    EXPECT_NEAR(got.alpha(), alpha, tolerance) << "at " << x << "," << y;
}

// The four corners and two points two pixels in along the top must have alpha 0; last is width -
// 1, so the same points fit 64, 128 or any other square size.
void expect_transparent_corners(const QImage& image) {
    const int last = image.width() - 1;
    for (auto [x, y] : {std::pair{0, 0}, {last, 0}, {0, last}, {last, last}, {2, 2}, {last - 2, 2}})
        EXPECT_EQ(qAlpha(rgba(image, x, y)), 0) << "at " << x << "," << y;
}

TEST(RasterTrayImage, IsA64By64RgbaImageWithTheStateFill) {
    for (const auto& state : STATES) {
        const auto image = create_tray_image(state.is_active, state.is_scanning);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->size(), QSize(64, 64));
        EXPECT_EQ(image->format(), QImage::Format_RGBA8888);
        expect_transparent_corners(*image);
        // Well inside the shield, away from the outline and the symbol.
        expect_colour(*image, 20, 20, state.fill, 255);
        // (32, 52) lies low in the shield, so the fill is checked both high and low.
        expect_colour(*image, 32, 52, state.fill, 255);
    }
}

// QImage equality compares every pixel, so the argument-free call must draw exactly the active,
// non-scanning shield.
TEST(RasterTrayImage, DefaultsGiveTheActiveShield) {
    const auto by_default = create_tray_image();
    const auto active = create_tray_image(true, false);
    ASSERT_TRUE(by_default && active);
    EXPECT_EQ(*by_default, *active);
}

TEST(RasterTrayImage, PixelsAreReplacedNotBlended) {
    for (const auto& state : STATES) {
        const auto image = create_tray_image(state.is_active, state.is_scanning);
        ASSERT_TRUE(image.has_value());
        // Without blending and anti-aliasing only four kinds of pixel exist.
        std::set<QRgb> kinds;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                kinds.insert(qAlpha(rgba(*image, x, y)) == 0 ? 0 : rgba(*image, x, y));
        // Transparent, outline white at alpha 230, opaque white symbol and the fill; any blended
        // pixel would add a fifth kind and fail.
        const std::set<QRgb> expected = {0, qRgba(255, 255, 255, 230), qRgba(255, 255, 255, 255),
                                         state.fill.rgba()};
        EXPECT_EQ(kinds, expected);

        // Each row across the shield meets the outline first, at alpha 230 although it
        // lies over the fill, then the fill.
        for (int y : {20, 30, 40}) {
            // Walks in from the left edge to the first non-transparent pixel of the row.
            int x = 0;
            while (x < 64 && qAlpha(rgba(*image, x, y)) == 0) ++x;
            // Keeps x + 3 inside the 64-pixel row and proves the row meets the shield at all.
            ASSERT_LT(x, 60);
            EXPECT_EQ(rgba(*image, x, y), qRgba(255, 255, 255, 230)) << "row " << y;
            // Three pixels in from the outline's first pixel the fill shows, so on these rows the
            // outline is at most three pixels wide.
            EXPECT_EQ(rgba(*image, x + 3, y), state.fill.rgba()) << "row " << y;
        }
    }
}

TEST(RasterTrayImage, SymbolIsOpaqueWhite) {
    const auto check = create_tray_image(true, false);
    ASSERT_TRUE(check.has_value());
    // Points along both strokes of the check mark.
    for (auto [x, y] : {std::pair{25, 36}, {29, 39}, {37, 31}, {43, 23}})
        EXPECT_EQ(rgba(*check, x, y), qRgba(255, 255, 255, 255)) << x << "," << y;
    // The magnifier is absent from the check-mark states.
    EXPECT_EQ(rgba(*check, 32, 24), GREEN.rgba());

    const auto magnifier = create_tray_image(true, true);
    ASSERT_TRUE(magnifier.has_value());
    // The ring of radius 6 around (32, 30), its open inside, and the handle.
    for (auto [x, y] : {std::pair{32, 24}, {26, 30}, {38, 30}, {32, 36}, {40, 38}})
        EXPECT_EQ(rgba(*magnifier, x, y), qRgba(255, 255, 255, 255)) << x << "," << y;
    // The ring's centre stays in the fill, so the ring is drawn open.
    EXPECT_EQ(rgba(*magnifier, 32, 30), BLUE.rgba());
    // (29, 39) was white on the check mark; here it must be fill, so no check mark lies under the
    // magnifier.
    EXPECT_EQ(rgba(*magnifier, 29, 39), BLUE.rgba());
}

TEST(RasterTrayImage, CanBeDrawnOffTheGuiThread) {
    std::optional<QImage> image;
    // The thread is joined at once; only the drawing itself runs off the test's own thread.
    std::thread([&] { image = create_tray_image(false, false); }).join();
    ASSERT_TRUE(image.has_value());
    // Inactive and not scanning, so grey.
    EXPECT_EQ(image->pixelColor(20, 20), GREY);
}

QImage image_of(const QIcon& icon, int size) {
    // Converting to RGBA8888 makes pixels comparable with the raster images and with
    // render_app_shield's output.
    return icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_RGBA8888);
}

TEST(QtTrayIcon, ShowsTheStateColourAndSymbol) {
    for (const auto& state : STATES) {
        const auto icon = get_tray_qicon(state.is_active, state.is_scanning);
        ASSERT_TRUE(icon.has_value());
        // The icon must offer a 64 by 64 entry, so the pixmap below is read at that size.
        ASSERT_TRUE(icon->availableSizes().contains(QSize(64, 64)));
        const QImage image = image_of(*icon, 64);
        expect_transparent_corners(image);
        expect_colour(image, 20, 22, state.fill, 255);
        // The Qt points differ from the raster ones by a pixel or two, e.g. the ring's inside at
        // (31, 29) rather than (32, 30).
        if (state.is_scanning) {
            // The ring's inside is painted in the shield's colour.
            expect_colour(image, 31, 29, state.fill, 255);
            expect_colour(image, 31, 22, QColor(255, 255, 255), 255, 8);
            expect_colour(image, 40, 38, QColor(255, 255, 255), 255, 8);
        } else {
            expect_colour(image, 29, 40, QColor(255, 255, 255), 255, 8);
            expect_colour(image, 36, 31, QColor(255, 255, 255), 255, 8);
        }
    }
}

TEST(QtTrayIcon, OutlineIsTranslucentWhiteOverTheFill) {
    const QImage image = image_of(*get_tray_qicon(), 64);
    // The top corner of the Qt shield is (32, 6); half the pen lies over the fill.
    const QColor top = image.pixelColor(32, 6);
    // Red and blue above 200 rule out the green fill (red 48, blue 88), so this pixel shows the
    // whitish outline.
    EXPECT_GT(top.red(), 200);
    EXPECT_GT(top.blue(), 200);
    // Four pixels above the top corner is outside the shield and must be transparent.
    EXPECT_EQ(qAlpha(image.pixel(32, 2)), 0);
}

TEST(AppIcon, IsAlwaysTheGreenShieldWithTheCheckMark) {
    const auto icon = get_app_icon();
    ASSERT_TRUE(icon.has_value());
    ASSERT_TRUE(icon->availableSizes().contains(QSize(128, 128)));
    const QImage image = image_of(*icon, 128);
    expect_transparent_corners(image);
    // Two fill points and two symbol points at 128 pixels, the symbol allowed a tolerance of 8 for
    // anti-aliasing.
    expect_colour(image, 40, 50, GREEN, 255);
    expect_colour(image, 64, 100, GREEN, 255);
    expect_colour(image, 58, 79, QColor(255, 255, 255), 255, 8);
    expect_colour(image, 72, 63, QColor(255, 255, 255), 255, 8);
}

TEST(AppShieldExport, At128IsTheWindowIconPixelForPixel) {
    const QImage window = image_of(*get_app_icon(), APP_ICON_SIZE);
    const auto exported = render_app_shield(APP_ICON_SIZE);
    ASSERT_TRUE(exported.has_value());
    // After conversion to the same format, the export and the window icon must match exactly at
    // that size.
    EXPECT_EQ(exported->convertToFormat(QImage::Format_RGBA8888), window);
}

TEST(AppShieldExport, EverySizeIsTheShieldPaintedAtThatSize) {
    const QImage window = image_of(*get_app_icon(), APP_ICON_SIZE);
    for (int size : {32, 48, 64, 256}) {
        const auto exported = render_app_shield(size);
        ASSERT_TRUE(exported.has_value());
        const QImage image = exported->convertToFormat(QImage::Format_RGBA8888);
        EXPECT_EQ(image.size(), QSize(size, size));
        expect_transparent_corners(image);
        // The window's icon brought to the same size differs only along anti-aliased edges.
        const QImage scaled =
            window.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        double total = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const QColor a = image.pixelColor(x, y), b = scaled.pixelColor(x, y);
                total += std::abs(a.alpha() - b.alpha()) + std::abs(a.green() - b.green());
            }
        // The mean per-pixel sum of alpha and green differences must stay under 12, so only edges
        // may differ.
        EXPECT_LT(total / (size * size), 12.0) << "at " << size;
        // Points are scaled from the 128-pixel layout with integer division, e.g. at 32 pixels
        // (40, 50) becomes (10, 12).
        expect_colour(image, size * 40 / 128, size * 50 / 128, GREEN, 255);
        expect_colour(image, size * 58 / 128, size * 79 / 128, QColor(255, 255, 255), 255, 16);
    }
}

TEST(AppShieldExport, ExportsNeedNoGuiThread) {
    std::optional<QImage> image;
    // A 16-pixel export drawn on a thread that is not the GUI thread must still succeed.
    std::thread([&] { image = render_app_shield(16); }).join();
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->size(), QSize(16, 16));
}

TEST(QtIcons, GiveNothingOffTheGuiThread) {
    // Both flags start true, so the test fails unless each call really returns an empty optional.
    bool tray = true, app = true;
    std::thread([&] {
        tray = get_tray_qicon().has_value();
        app = get_app_icon().has_value();
    }).join();
    EXPECT_FALSE(tray);
    EXPECT_FALSE(app);
}

}  // namespace
}  // namespace korvane::systray
