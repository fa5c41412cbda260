// The Qt frontend of the command line: the monitor's tray menu, the fall-backs without a
// tray or a display, and Ctrl+C reaching the event loop.
#include "ui/tray_monitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QAction>
#include <QElapsedTimer>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <string>
#include <vector>

#include "cli/interrupt.h"
#include "support/desktop_world.h"

namespace korvane::tray_monitor {
namespace {

// No session bus: the desktop's own panel must not answer these tests. Set before Qt
// first connects, which it does once per process.
const bool no_session_bus = [] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvane-test-bus", 1);
    // Only the setenv side effect matters; the bool exists so the lambda runs during static
    // initialisation, before any test starts.
    return true;
}();

// The notification log only grows, so tests keep its earlier contents and compare what comes after
// them.
std::string notifications_sent() { return testing::read_file(testing::desktop_world().notify_log); }

TEST(MonitorMenu, HasSevenRowsWithTheStatusItemAsDefault) {
    std::vector<std::string> calls;
    // Five callbacks in menu order; the quit callback is handed the function that stops the icon
    // and records around calling it.
    cli::TrayCallbacks callbacks{
        [&] { calls.push_back("status"); },
        [&] { calls.push_back("gui"); },
        [&] { calls.push_back("quarantine"); },
        [&] { calls.push_back("reports"); },
        [&](const std::function<void()>& stop_icon) {
            calls.push_back("quit");
            stop_icon();
            calls.push_back("after the icon");
        },
    };
    const auto menu = make_monitor_menu(
        callbacks, [&] { calls.push_back("icon stops"); }, [&] { calls.push_back("loop ends"); });
    const QList<QAction*> rows = menu->actions();
    ASSERT_EQ(rows.size(), 7);
    // nullptr marks a row that must be a separator.
    const char* texts[] = {
        "🛡️ Korvane : Actif", nullptr, "🖥️ Ouvrir Korvane", "📁 Ouvrir Quarantaine",
        "📄 Ouvrir Rapports",       nullptr, "❌ Quitter Korvane"};
    for (int i = 0; i < 7; ++i) {
        if (texts[i] == nullptr) {
            EXPECT_TRUE(rows[i]->isSeparator()) << i;
        } else {
            EXPECT_FALSE(rows[i]->isSeparator()) << i;
            EXPECT_EQ(rows[i]->text(), QString::fromUtf8(texts[i])) << i;
        }
    }
    EXPECT_EQ(menu->defaultAction(), rows[0]);

    // Only non-separator rows are triggered; the expected order shows quit stopping the icon from
    // inside its callback and the loop ending only after quit returns.
    for (int i : {0, 2, 3, 4, 6}) rows[i]->trigger();
    EXPECT_EQ(calls, (std::vector<std::string>{"status", "gui", "quarantine", "reports", "quit",
                                               "icon stops", "after the icon", "loop ends"}));
}

TEST(MonitorMenu, MissingCallbacksDoNothing) {
    bool ended = false;
    // Empty callbacks: triggering every row, separators included, must not fail, and the loop
    // still ends.
    const auto menu = make_monitor_menu({}, {}, [&] { ended = true; });
    for (QAction* row : menu->actions()) row->trigger();
    EXPECT_TRUE(ended);
}

TEST(RunTray, WithoutATrayHostIsUnavailableAfterAShortWait) {
    // The offscreen platform has no system tray.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    QtFrontend frontend;
    // Shortened from the default minute; the elapsed check below shows the whole wait was spent
    // and no more.
    frontend.tray_wait_ms = 200;
    QElapsedTimer clock;
    clock.start();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(frontend.run_tray({}), cli::TrayOutcome::unavailable);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_GE(clock.elapsed(), 200);
    EXPECT_LT(clock.elapsed(), 3000);
}

TEST(RunTray, WithoutATrayHostSaysOnceHowToOpenKorvane) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    const std::string before = notifications_sent();
    QtFrontend frontend;
    frontend.tray_wait_ms = 100;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(frontend.run_tray({}), cli::TrayOutcome::unavailable);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Each argument of the notification is one line of the log, ended by "--"; only the part
    // written by this run is compared.
    EXPECT_EQ(notifications_sent().substr(before.size()),
              "-u\nnormal\n-i\nsecurity-high\n🛡️ Korvane\n"
              "Korvane protège votre ordinateur sans icône dans la barre des tâches : ouvrez "
              "Korvane depuis le menu des applications ou avec « korvane gui ».\n--\n");
}

TEST(RunTray, WaitsAMinuteForATrayHostByDefault) { EXPECT_EQ(QtFrontend().tray_wait_ms, 60'000); }

TEST(RunTray, CtrlCWhileWaitingForATrayHostStopsInOrder) {
    QtFrontend frontend;  // the full minute: only Ctrl+C can end this wait in time
    // With the handler installed, raise(SIGINT) marks an interrupt and wakes the wait instead of
    // ending the process.
    interrupt::catch_interrupts();
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        // The third 10 ms tick raises the signal, which can only happen if timers fire during the
        // wait.
        if (++ticks == 3) ::raise(SIGINT);
    });
    ticker.start(10);
    QElapsedTimer clock;
    clock.start();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(frontend.run_tray({}), cli::TrayOutcome::interrupted);
    // The stop line goes to standard output, preceded by a blank line.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nArrêt de la surveillance.\n");
    EXPECT_GE(ticks, 3) << "the event loop ran while waiting";
    EXPECT_LT(clock.elapsed(), 30'000);
    interrupt::release_interrupts();
    // The wake-up byte stays in the pipe; the next test's wait must not see it.
    char byte;
    // Drains every byte left in the wake-up descriptor after the handler is released.
    while (::read(interrupt::wake_fd(), &byte, 1) == 1) {
    }
}

TEST(ConsoleWait, RunsTheEventLoopUntilCtrlC) {
    QtFrontend frontend;
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (++ticks == 3) ::raise(SIGINT);
    });
    ticker.start(10);
    // Returns only once the third tick has raised SIGINT, so the loop must keep serving timers
    // meanwhile.
    frontend.console_wait();
    EXPECT_GE(ticks, 3) << "the loop served timers while waiting";
    EXPECT_TRUE(interrupt::interrupted());
    interrupt::release_interrupts();
}

TEST(RunWindow, WithoutADisplayRefusesClearly) {
    const char* saved = std::getenv("QT_QPA_PLATFORM");
    // The value is copied into a string because unsetenv may invalidate the pointer getenv
    // returned.
    const std::string qpa = saved ? saved : "";
    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("DISPLAY");
    QtFrontend frontend;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // Without any display the window refuses with exit status 1 and a single error line on
    // standard error.
    EXPECT_EQ(frontend.run_window({}), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Erreur : aucun affichage graphique disponible (DISPLAY non défini ou inaccessible). "
              "L'interface graphique ne peut pas démarrer.\n");
    // QT_QPA_PLATFORM is put back only if it was set before.
    if (saved) ::setenv("QT_QPA_PLATFORM", qpa.c_str(), 1);
}

}  // namespace
}  // namespace korvane::tray_monitor
