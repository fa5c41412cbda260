#include "ui/tray_monitor.h"

#include <QAction>
#include <QEventLoop>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>

#include "cli/interrupt.h"
#include "platform/notifications.h"
#include "ui/display.h"
#include "ui/native_gui.h"
#include "ui/popup.h"
#include "ui/systray.h"
#include "ui/tray_host.h"
#include "utils/console.h"

namespace korvane::tray_monitor {

namespace {

// Ends `loop` when a stop signal arrives (Ctrl+C, the logout's SIGTERM, the closing
// terminal's SIGHUP); `fired` tells the caller why the loop ended.
class InterruptWatch {
public:
    InterruptWatch(QEventLoop& loop, bool& fired)
        : notifier_(interrupt::wake_fd(), QSocketNotifier::Read) {
        QObject::connect(&notifier_, &QSocketNotifier::activated, &loop, [&loop, &fired, this] {
            notifier_.setEnabled(false);
            fired = true;
            loop.quit();
        });
    }

private:
    QSocketNotifier notifier_;
};

enum class TrayHost { found, absent, interrupted };

// Waits on the event loop (the start-up pop-up is served meanwhile) until a tray host
// appears, the time is up or a stop signal arrives. Nothing here asks Qt about the tray:
// its first answer for the session bus would stand for the whole process.
TrayHost wait_for_tray_host(int timeout_ms) {
    tray_host::TrayHostWatch hosts;
    if (hosts.present()) return TrayHost::found;
    QEventLoop loop;
    bool interrupted = false;
    InterruptWatch watch(loop, interrupted);
    QObject::connect(&hosts, &tray_host::TrayHostWatch::appeared, &loop, &QEventLoop::quit);
    QTimer deadline;
    deadline.setSingleShot(true);
    // A coarse timer may fire up to 5% early; the wait is never shorter than asked.
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(timeout_ms);
    loop.exec();
    if (interrupted) return TrayHost::interrupted;
    return hosts.present() ? TrayHost::found : TrayHost::absent;
}

// A desktop whose panel shows no tray icons at all (GNOME without its AppIndicator
// extension): protection goes on without an icon, and the user is told once where
// Korvane is to be found.
void tell_protection_without_icon() {
    notifications::send_notification(NO_TRAY_TITLE, NO_TRAY_MESSAGE);
}

}  // namespace

std::unique_ptr<QMenu> make_monitor_menu(const cli::TrayCallbacks& callbacks,
                                         std::function<void()> stop_icon,
                                         std::function<void()> after_quit) {
    auto menu = std::make_unique<QMenu>();
    auto add = [&menu](const QString& text, std::function<void()> action) {
        QAction* item = menu->addAction(text);
        QObject::connect(item, &QAction::triggered, menu.get(), [action = std::move(action)] {
            if (action) action();
        });
        return item;
    };
    menu->setDefaultAction(add(QStringLiteral("🛡️ Korvane : Actif"), callbacks.on_status));
    menu->addSeparator();
    add(QStringLiteral("🖥️ Ouvrir Korvane"), callbacks.open_gui);
    add(QStringLiteral("📁 Ouvrir Quarantaine"), callbacks.open_quarantine);
    add(QStringLiteral("📄 Ouvrir Rapports"), callbacks.open_reports);
    menu->addSeparator();
    add(QStringLiteral("❌ Quitter Korvane"),
        [on_quit = callbacks.on_quit, stop_icon = std::move(stop_icon),
         after_quit = std::move(after_quit)] {
            if (on_quit) on_quit(stop_icon);
            if (after_quit) after_quit();
        });
    return menu;
}

// What Qt is given as the command line: the program's name alone, which names the
// windows' class. `korvane` has read the real arguments already.
namespace {
int qt_argc = 1;
char qt_program_name[] = "korvane";
char* qt_argv[] = {qt_program_name, nullptr};
}  // namespace

QApplication* ensure_application() {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return app;
    if (QCoreApplication::instance() != nullptr || !display::display_available()) return nullptr;
    // Never deleted: the monitor's windows (pop-up, tray) may outlive any scope here.
    auto* app = new QApplication(qt_argc, qt_argv);
    // The name that panels show as the tray item's title (Qt gives them the application's
    // name, which is otherwise the program's file name).
    QCoreApplication::setApplicationName(QStringLiteral("Korvane"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Korvane"));
    // The tray monitor has no main window: a closing pop-up must not end its loop.
    app->setQuitOnLastWindowClosed(false);
    return app;
}

int QtFrontend::run_window(const std::vector<std::string>& paths_to_scan) {
    if (!display::display_available()) {
        console::say_error(
            "Erreur : aucun affichage graphique disponible (DISPLAY non défini ou "
            "inaccessible). L'interface graphique ne peut pas démarrer.");
        return 1;
    }
    console::say("Démarrage de l'interface graphique native (Qt 6)...");
    return native_gui::run_native_gui(qt_argc, qt_argv, paths_to_scan);
}

void QtFrontend::start_startup_popup() {
    ensure_application();
    popup::start_startup_popup();
}

cli::TrayOutcome QtFrontend::run_tray(const cli::TrayCallbacks& callbacks) {
    try {
        QApplication* app = ensure_application();
        if (app == nullptr) return cli::TrayOutcome::unavailable;
        app->setQuitOnLastWindowClosed(false);
        switch (wait_for_tray_host(tray_wait_ms)) {
            case TrayHost::found:
                break;
            case TrayHost::absent:
                tell_protection_without_icon();
                return cli::TrayOutcome::unavailable;
            case TrayHost::interrupted:
                console::say("\nArrêt de la surveillance.");
                return cli::TrayOutcome::interrupted;
        }
        // Only now, with a host there, may Qt make its once-per-process choice of the
        // protocol; a platform without any tray (offscreen) still says no.
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            tell_protection_without_icon();
            return cli::TrayOutcome::unavailable;
        }
        const auto image = systray::create_tray_image();
        if (!image) return cli::TrayOutcome::unavailable;

        QEventLoop loop;
        bool interrupted = false;

        // The menu outlives the icon, which is made after it.
        QSystemTrayIcon* shown_icon = nullptr;
        const std::unique_ptr<QMenu> menu = make_monitor_menu(
            callbacks,
            [&shown_icon] {
                if (shown_icon) shown_icon->hide();
            },
            [&loop] { loop.quit(); });
        QAction* status = menu->defaultAction();

        QSystemTrayIcon icon(QIcon(QPixmap::fromImage(*image)));
        shown_icon = &icon;
        icon.setObjectName(QStringLiteral("korvane"));
        icon.setToolTip(QString::fromUtf8(TRAY_TITLE));
        icon.setContextMenu(menu.get());
        // Activating the icon itself runs the menu's default item.
        QObject::connect(
            &icon, &QSystemTrayIcon::activated, menu.get(),
            [&](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    status->trigger();
            });

        interrupt::catch_interrupts();
        InterruptWatch watch(loop, interrupted);
        icon.show();
        console::say("[*] Icône active dans la barre des tâches (systray).");
        loop.exec();
        icon.hide();

        if (interrupted) {
            console::say("\nArrêt de la surveillance.");
            return cli::TrayOutcome::interrupted;
        }
        return cli::TrayOutcome::quit;
    } catch (...) {
        return cli::TrayOutcome::unavailable;
    }
}

void QtFrontend::console_wait() {
    if (ensure_application() == nullptr) {
        cli::DesktopFrontend::console_wait();
        return;
    }
    interrupt::catch_interrupts();
    QEventLoop loop;
    bool interrupted = false;
    InterruptWatch watch(loop, interrupted);
    // The loop serves a pending pop-up meanwhile; only a stop signal ends it. Should it
    // end otherwise (the application told to exit), the plain wait takes over.
    loop.exec();
    if (!interrupted) cli::DesktopFrontend::console_wait();
}

}  // namespace korvane::tray_monitor
