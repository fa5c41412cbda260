// The window's size and place: fitted to the screen it opens on, and the saved geometry
// taken back only while it lies on a screen.
#include "ui/window_geometry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QMainWindow>

#include "support/desktop_world.h"
#include "support/scoped_env.h"

namespace korvane::window_geometry {
namespace {

using korvane::testing::ScopedEnv;
using korvane::testing::TempDir;

TEST(WindowGeometry, FitToScreenShrinksAndMovesInside) {
    const QRect screen(0, 0, 960, 540);
    struct Case {
        QRect wanted;
        bool centre;
        QRect fitted;
    } cases[] = {
        {{0, 0, 1000, 720}, true, {0, 0, 960, 540}},
        {{0, 0, 800, 480}, true, {80, 30, 800, 480}},
        {{500, 400, 800, 480}, false, {160, 60, 800, 480}},
        {{-300, -50, 400, 300}, false, {0, 0, 400, 300}},
        {{10, 20, 300, 200}, false, {10, 20, 300, 200}},
    };
    for (const Case& c : cases) EXPECT_EQ(fit_to_screen(c.wanted, screen, c.centre), c.fitted);
}

TEST(WindowGeometry, ASavedPlaceCountsOnlyOnAScreen) {
    const std::vector<QRect> screens = {{0, 0, 1366, 768}, {1366, 0, 1920, 1080}};
    struct Case {
        QRect saved;
        std::optional<QRect> placed;
    } cases[] = {
        {{100, 100, 900, 600}, QRect(100, 100, 900, 600)},
        {{2000, 200, 900, 600}, QRect(2000, 200, 900, 600)},  // on the second screen
        {{-750, 100, 900, 600}, QRect(0, 100, 900, 600)},     // its right end is reachable
        {{-850, 100, 900, 600}, std::nullopt},                // too little left to grab
        {{4000, 100, 900, 600}, std::nullopt},                // a screen that is gone
        {{100, 2000, 900, 600}, std::nullopt},                // below every screen
        {{100, -500, 900, 600}, std::nullopt},                // its title bar out of reach
        {{0, 0, 0, 0}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(on_a_screen(c.saved, screens), c.placed) << c.saved.x();
}

TEST(WindowGeometry, TheFileReadsBackAndRefusesWhatNoScreenCouldShow) {
    EXPECT_EQ(from_text(to_text(QRect(-5, 7, 800, 480))), QRect(-5, 7, 800, 480));
    for (const char* bad : {"", "1 2 3", "1 2 3 4 5", "a b c d", "0 0 -1 10", "0 0 10 0",
                            "0 0 999999 10", "0 0 10 10 junk"})
        EXPECT_EQ(from_text(bad), std::nullopt) << bad;
}

TEST(WindowGeometry, SizeAndPlaceAreKeptPrivatelyForTheNextStart) {
    korvane::testing::desktop_world();
    TempDir config(korvane::testing::desktop_world().root.path());
    const ScopedEnv env{{"XDG_CONFIG_HOME", config.path().c_str()}};
    QMainWindow window;
    window.resize(700, 450);
    window.move(30, 40);
    save(window);
    struct stat st {};
    ASSERT_EQ(::stat(geometry_file().c_str(), &st), 0);
    EXPECT_EQ(geometry_file(), config.path() + "/korvane/window-geometry");
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    QMainWindow next;
    restore(next);
    EXPECT_EQ(next.size(), QSize(700, 450));
    EXPECT_EQ(next.pos(), QPoint(30, 40));
}

}  // namespace
}  // namespace korvane::window_geometry
