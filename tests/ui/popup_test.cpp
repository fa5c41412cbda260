// The start-up pop-up: where it goes, how it looks, how it closes.
#include "ui/popup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QLoggingCategory>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "support/desktop_world.h"
#include "support/scoped_env.h"
#include "ui/display.h"

namespace korvane::popup {
namespace {

using korvane::testing::desktop_world;
using korvane::testing::read_file;
using korvane::testing::wait_until;

// Each row gives a screen size and the top-left corner expected for the 350×95 pop-up. The rows
// agree with x = max(20, width − 380) and y = max(20, height − 145), so 1920×1080 gives 1540 and
// 935, while a screen 300 wide gives −80, held at 20. The pair 400×165 and 401×166 sits on the
// edge where the clamp stops acting: 20,20 then 21,21.
TEST(PopupPosition, SitsInTheLowerRightCornerButNeverOffScreen) {
    struct Case {
        int width, height;
        QPoint expected;
    } cases[] = {
        {1920, 1080, {1540, 935}}, {300, 1080, {20, 935}}, {1920, 100, {1540, 20}},
        {0, 0, {20, 20}},          {400, 165, {20, 20}},   {401, 166, {21, 21}},
    };
    // The streamed size names the failing row in the test output.
    for (const auto& c : cases)
        EXPECT_EQ(popup_position(c.width, c.height), c.expected) << c.width << "x" << c.height;
}

TEST(StartupPopup, IsASmallBorderlessCardAboveEverything) {
    StartupPopup popup;
    EXPECT_EQ(popup.size(), QSize(350, 95));
    EXPECT_EQ(popup.windowTitle(), "Korvane");
    EXPECT_TRUE(popup.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(popup.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(popup.isWindow());
    EXPECT_EQ(popup.palette().color(QPalette::Window), QColor("#45475a"));

    // The position is already set at construction, before show, from the primary screen's size.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(popup.pos(), popup_position(screen.width(), screen.height()));

    popup.show();
    ASSERT_TRUE(wait_until([&] { return popup.isVisible(); }));
    // The card fills the window less a 2-pixel margin on each side (350 − 4 = 346, 95 − 4 = 91),
    // so the window's own colour shows as a thin frame around the darker card.
    EXPECT_EQ(popup.card()->geometry(), QRect(2, 2, 346, 91));
    EXPECT_EQ(popup.card()->palette().color(QPalette::Window), QColor("#1e1e2e"));

    const QLabel* title = popup.title_label();
    EXPECT_EQ(title->text(), "🛡️ Korvane est actif");
    EXPECT_EQ(title->font().family(), "Helvetica");
    EXPECT_EQ(title->font().pointSize(), 11);
    EXPECT_TRUE(title->font().bold());
    EXPECT_EQ(title->palette().color(QPalette::WindowText), QColor("#a6e3a1"));
    EXPECT_EQ(title->geometry().topLeft(), QPoint(12, 10));

    const QLabel* message = popup.message_label();
    EXPECT_EQ(message->text(),
              "Protection active en temps réel.\nSurveillance des nouveaux fichiers uniquement.");
    EXPECT_EQ(message->font().pointSize(), 9);
    EXPECT_FALSE(message->font().bold());
    EXPECT_EQ(message->palette().color(QPalette::WindowText), QColor("#cdd6f4"));
    EXPECT_EQ(message->geometry().left(), 12);
    // A QRect's bottom is its last row, so bottom + 1 is the first row below the title and the
    // message starts 3 pixels under that.
    EXPECT_EQ(message->geometry().top(), title->geometry().bottom() + 1 + 3);
}

TEST(StartupPopup, ALeftClickOnTheCardOrALabelClosesIt) {
    // The unary plus turns each capture-less lambda into a plain function pointer, so the brace
    // list deduces one element type for all three.
    const auto targets = {+[](StartupPopup& p) -> QWidget* { return p.card(); },
                          +[](StartupPopup& p) -> QWidget* { return p.title_label(); },
                          +[](StartupPopup& p) -> QWidget* { return p.message_label(); }};
    // A fresh pop-up is built per target, since the first left click closes and hides it.
    for (auto target : targets) {
        StartupPopup popup;
        bool closed = false;
        QObject::connect(&popup, &StartupPopup::closed, [&] { closed = true; });
        popup.show();
        ASSERT_TRUE(wait_until([&] { return popup.isVisible(); }));
        QWidget* widget = target(popup);
        // The right click comes first on the same spot, so the later left click is the only thing
        // that can have closed the pop-up.
        QTest::mouseClick(widget, Qt::RightButton, {}, QPoint(3, 3));
        EXPECT_FALSE(closed) << "a right click does nothing";
        QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(3, 3));
        EXPECT_TRUE(closed) << widget->metaObject()->className();
        EXPECT_FALSE(popup.isVisible());
    }
}

TEST(StartupPopup, TheFrameDoesNotReactToClicks) {
    StartupPopup popup;
    bool closed = false;
    QObject::connect(&popup, &StartupPopup::closed, [&] { closed = true; });
    popup.show();
    ASSERT_TRUE(wait_until([&] { return popup.isVisible(); }));
    // Every point lies in the 2-pixel ring outside the card, which spans x 2 to 347 and y 2 to 92;
    // (175, 93) is one row under the card's bottom edge.
    for (QPoint frame : {QPoint(0, 0), QPoint(1, 50), QPoint(349, 94), QPoint(175, 93)})
        QTest::mouseClick(&popup, Qt::LeftButton, {}, frame);
    EXPECT_FALSE(closed);
    EXPECT_TRUE(popup.isVisible());
}

TEST(StartupPopup, ClosesItselfAfterFourSeconds) {
    // The clock starts before construction, so the measured time covers the pop-up's whole life
    // and can only overstate it.
    QElapsedTimer clock;
    clock.start();
    StartupPopup popup;
    qint64 closed_after = -1;
    QObject::connect(&popup, &StartupPopup::closed, [&] { closed_after = clock.elapsed(); });
    popup.show();
    // The wait allows far more than the lower bound checked below, so a slow machine still sees
    // the timeout fire.
    ASSERT_TRUE(wait_until([&] { return closed_after >= 0; }, 8000));
    EXPECT_GE(closed_after, POPUP_LIFETIME_MS);
    EXPECT_FALSE(popup.isVisible());
}

// Only a visible StartupPopup counts; one that has closed but still exists is passed over, which
// lets tests wait for the pop-up to go away.
StartupPopup* find_popup() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<StartupPopup*>(w); p && p->isVisible()) return p;
    return nullptr;
}

// The start is announced once: where the pop-up shows, no notification says it again.
TEST(ShowStartupPopup, AnnouncesOnceByItsOwnLoopUntilAClick) {
    // The notification log is removed first so that text left by an earlier test cannot be read as
    // this call's.
    std::remove(desktop_world().notify_log.c_str());
    // The blocking call's own loop serves this timer: it clicks the pop-up's title.
    QTimer clicker;
    bool clicked = false;
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        if (StartupPopup* p = find_popup()) {
            clicked = true;
            QTest::mouseClick(p->title_label(), Qt::LeftButton, {}, QPoint(2, 2));
        }
    });
    // Fires every 20 ms; the lambda acts only once a visible pop-up exists, and later ticks find
    // none after the click.
    clicker.start(20);
    QElapsedTimer clock;
    clock.start();
    show_startup_popup();
    EXPECT_TRUE(clicked);
    // Returning before the lifetime runs out shows that the click, not the timeout, ended the
    // blocking call.
    EXPECT_LT(clock.elapsed(), POPUP_LIFETIME_MS);
    // An empty log means no desktop notification was sent beside the pop-up.
    EXPECT_EQ(read_file(desktop_world().notify_log), "");
}

TEST(StartPopup, ShowsFromTheRunningLoopWithoutWaiting) {
    std::remove(desktop_world().notify_log.c_str());
    QElapsedTimer clock;
    clock.start();
    start_startup_popup();
    // The call must return at once and leave the showing to the running loop, which wait_until
    // drives below.
    EXPECT_LT(clock.elapsed(), 1000);
    ASSERT_TRUE(wait_until([] { return find_popup() != nullptr; }));
    StartupPopup* popup = find_popup();
    QTest::mouseClick(popup->card(), Qt::LeftButton, {}, QPoint(5, 5));
    // Waiting until no visible pop-up remains confirms the click closed it.
    ASSERT_TRUE(wait_until([] { return find_popup() == nullptr; }));
    EXPECT_EQ(read_file(desktop_world().notify_log), "");
}

using korvane::testing::ScopedEnv;

TEST(DisplayAvailable, AsksTheServerThatQtWouldUse) {
    struct Case {
        const char *qpa, *wayland, *x11;
        bool expected;
    } cases[] = {
        {"offscreen", nullptr, nullptr, true},
        {"minimal", nullptr, nullptr, true},
        {nullptr, nullptr, nullptr, false},
        {nullptr, "", "", false},
        // Names of servers that nobody serves: no X server answers on :4711 and no
        // compositor listens in this runtime directory.
        {nullptr, "wayland-4711", nullptr, false},
        {nullptr, nullptr, ":4711", false},
        {"xcb", nullptr, nullptr, false},
        {"xcb", nullptr, ":4711", false},
        {"wayland", "wayland-4711", nullptr, false},
        {"xcb;wayland", nullptr, nullptr, false},
        {"xcb;offscreen", nullptr, nullptr, true},
    };
    // Each row sets or clears the three variables for its scope only. Offscreen and minimal need
    // no server, empty strings count as no server, and "xcb;offscreen" passes because its later
    // entry needs none, while "xcb;wayland" fails when neither server answers.
    for (const auto& c : cases) {
        ScopedEnv env{
            {"QT_QPA_PLATFORM", c.qpa}, {"WAYLAND_DISPLAY", c.wayland}, {"DISPLAY", c.x11}};
        // Null entries print as "-" so each failing row can be told apart.
        EXPECT_EQ(display::display_available(), c.expected)
            << (c.qpa ? c.qpa : "-") << " " << (c.wayland ? c.wayland : "-") << " "
            << (c.x11 ? c.x11 : "-");
    }
}

// The platform layer's English notes stay out of the user's terminal; the program's own
// warnings and the notes asked for through QT_LOGGING_RULES go through.
TEST(QtMessages, PlatformNotesAreHiddenUnlessAskedFor) {
    // Called before any message is sent, so the filtering it sets up is in force for every capture
    // below.
    display::exit_cleanly_on_fatal_display_error();
    const QLoggingCategory xcb("qt.qpa.xcb");
    const std::string log = desktop_world().root / "qt-messages.log";
    // Captures what say writes to descriptor 2. The stream is flushed before the swap so earlier
    // text stays out of the file, and again after so buffered text reaches the file before the
    // terminal's descriptor is put back; O_TRUNC gives each call only its own output.
    auto stderr_of = [&](const std::function<void()>& say) {
        std::fflush(stderr);
        const int saved = ::dup(STDERR_FILENO);
        const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
        say();
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        return read_file(log);
    };
    // A warning in the platform category is dropped entirely, while the program's own
    // default-category warning reaches the terminal.
    EXPECT_EQ(stderr_of([&] { qCWarning(xcb) << "xcb_shm_create_segment() failed"; }), "");
    EXPECT_NE(stderr_of([] { qWarning() << "own warning"; }).find("own warning"),
              std::string::npos);
    // With this rule in force for the rest of the scope, the same platform warning is shown again.
    const ScopedEnv rules{{"QT_LOGGING_RULES", "qt.qpa.xcb.warning=true"}};
    EXPECT_NE(stderr_of([&] {
                  qCWarning(xcb) << "xcb_shm_create_segment() failed";
              }).find("xcb_shm_create_segment"),
              std::string::npos);
}

TEST(ShowStartupPopup, WithoutADisplayOnlyNotifies) {
    std::remove(desktop_world().notify_log.c_str());
    // All three variables are cleared so that no display server can be found.
    ScopedEnv env{{"QT_QPA_PLATFORM", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"DISPLAY", nullptr}};
    QElapsedTimer clock;
    clock.start();
    show_startup_popup();
    // With no display, the call must not wait out a pop-up lifetime.
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_EQ(find_popup(), nullptr);
    // The expected log lists, one per line, the urgency, icon, title and body passed to the
    // notifier, then a closing "--".
    EXPECT_EQ(read_file(desktop_world().notify_log),
              "-u\nnormal\n-i\nsecurity-high\n🛡️ Korvane\nProtection active. Surveillance des "
              "nouveaux fichiers uniquement (aucun scan au démarrage).\n--\n");
}

}  // namespace
}  // namespace korvane::popup
