// The main window, driven as a user would through its buttons and tray menu, over real
// temporary trees, the real watcher and the real quarantine.
#include "ui/native_gui.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QAction>
#include <QDateTime>
#include <QDropEvent>
#include <QEvent>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "config.h"
#include "core/quarantine/quarantine.h"
#include "support/desktop_world.h"
#include "ui/date_text.h"
#include "ui/scan_chooser.h"
#include "ui/window_geometry.h"

namespace korvane::native_gui {
namespace {

using korvane::testing::desktop_world;
using korvane::testing::EICAR;
using korvane::testing::TempDir;
using korvane::testing::wait_until;
using korvane::testing::write_file;

using Box = std::tuple<QMessageBox::Icon, QString, QString>;

// No session bus: the desktop's own panel must not answer these tests, which say
// themselves when a tray host is there. Set before Qt first connects, which it does once
// per process.
const bool no_session_bus = [] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvane-test-bus", 1);
    return true;
}();

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        // Called before anything else so that the shared test world exists before the temporary
        // directory, the monitored-dir setting and the quarantine below read its home or its
        // settings.
        desktop_world();
        // A fresh directory per test under the world's home, held by pointer so it can be made
        // here, after the world, and removed with the fixture.
        watched = std::make_unique<TempDir>(desktop_world().home);
        // Only this test's own directory is watched, so files left by other tests or by the full
        // scan's home are never reported to the watcher.
        desktop_world().set_monitored_dirs({watched->path()});
        // An empty record list, so every test starts with a quarantine table of zero rows and the
        // idle test can count on it.
        quarantine::save_quarantine_metadata({});
        // Stands in for the modal message box: each box is recorded as (icon, title, text), in
        // order, so a test checks what the user would have read by index instead of clicking
        // through a dialog.
        set_message_box_hook(
            [this](QMessageBox::Icon icon, const QString& title, const QString& text) {
                // Appended in call order, so boxes[0] is the first box the window showed during
                // the test.
                boxes.emplace_back(icon, title, text);
            });
        // Stands in for the yes/no question and answers with answer_yes as it is at the moment of
        // asking, so a test can say no and then yes to the same button.
        set_question_hook([this](const QString& title, const QString& text) {
            questions.emplace_back(title, text);
            return answer_yes;
        });
        // Built only after the hooks and the monitored dirs are in place, so nothing the window
        // does while starting can reach a real dialog or an unrelated folder.
        window = std::make_unique<KorvaneWindow>();
        // The desktop has a panel that shows tray icons.
        window->on_tray_host_appeared();
    }
    // Undoes SetUp in reverse: the watcher is stopped while the window still exists, then the
    // hooks that capture this fixture or a test's locals are cleared so none outlives what it
    // points to.
    void TearDown() override {
        // The window is checked because a test may replace it; switching off first stops the
        // watcher thread before the window that owns it goes away.
        if (window && window->monitoring_active) window->toggle_monitoring();
        window.reset();
        set_message_box_hook(nullptr);
        set_question_hook(nullptr);
        // The folder and scan dialog hooks are set only by some tests and capture that test's
        // locals by reference, so they are cleared here before those locals are gone.
        set_folder_dialog_hook(nullptr);
        set_scan_dialog_hook(nullptr);
        // Leaves no records behind for the next test, whose SetUp empties them again anyway.
        quarantine::save_quarantine_metadata({});
    }

    // The tray helpers below assume a tray icon exists, which SetUp ensures by announcing a tray
    // host.
    QString tray_tip() const { return window->tray_icon->toolTip(); }
    // Separators come out as "---", so the whole menu, items and separator alike, compares as one
    // list of texts.
    QStringList tray_menu_texts() const {
        QStringList texts;
        for (QAction* a : window->tray_icon->contextMenu()->actions())
            texts << (a->isSeparator() ? QStringLiteral("---") : a->text());
        return texts;
    }
    // No bounds check: index 1 is the scan item, 2 the monitoring item and 4 the quit item, after
    // the separator at 3.
    QAction* tray_item(int index) const {
        return window->tray_icon->contextMenu()->actions()[index];
    }
    // Renders the icon at 64x64 and samples a single pixel, which the tests compare with GREY,
    // GREEN or BLUE to tell the idle, monitoring and scanning icons apart.
    QColor tray_colour() const {
        return window->tray_icon->icon().pixmap(64, 64).toImage().pixelColor(20, 22);
    }
    // The start button is disabled for as long as a scan runs, so its coming back enabled marks
    // the scan's end, whether finished or stopped.
    bool scan_ended() const { return window->start_scan_btn->isEnabled(); }

    // Held by pointer so it is created in SetUp only after desktop_world() has set up the home it
    // lives under.
    std::unique_ptr<TempDir> watched;
    std::unique_ptr<KorvaneWindow> window;
    // Every box the window showed, in order; tests assert both on its size and on each entry.
    std::vector<Box> boxes;
    // Every yes/no question as (title, text), recorded whatever the answer was.
    std::vector<std::pair<QString, QString>> questions;
    // The answer every question gets until a test changes it; true by default, so confirmations go
    // through unless a test says otherwise.
    bool answer_yes = true;
};

// The tray icon's colour for each state: idle, monitoring and scanning, as sampled by
// tray_colour().
const QColor GREY(142, 142, 147), GREEN(48, 209, 88), BLUE(10, 132, 255);

// A new window is idle: no watcher, no scan thread, every control in its resting state and the
// tray showing the grey icon and the "activate" item.
TEST_F(Window, StartsIdleWithMonitoringOff) {
    EXPECT_EQ(window->windowTitle(), "Korvane");
    EXPECT_EQ(window->minimumSize(), window_geometry::MINIMUM_SIZE);
    EXPECT_FALSE(window->windowIcon().isNull());
    EXPECT_FALSE(window->_force_quit);
    EXPECT_FALSE(window->monitoring_active);
    // No watcher object exists until monitoring is first switched on.
    EXPECT_EQ(window->observer, nullptr);
    EXPECT_EQ(window->scan_thread, nullptr);

    EXPECT_EQ(window->monitor_btn->text(), "Activer la Surveillance en temps réel");
    EXPECT_EQ(window->monitor_btn->objectName(), "blueButton");
    EXPECT_EQ(window->start_scan_btn->text(), "Lancer un scan complet");
    EXPECT_EQ(window->start_scan_btn->objectName(), "greenButton");
    EXPECT_TRUE(window->start_scan_btn->isEnabled());
    EXPECT_EQ(window->stop_scan_btn->text(), "Arrêter le scan");
    EXPECT_EQ(window->stop_scan_btn->objectName(), "redButton");
    // Stop is only enabled while a scan runs.
    EXPECT_FALSE(window->stop_scan_btn->isEnabled());
    EXPECT_TRUE(window->progress_bar->isHidden());
    EXPECT_EQ(window->progress_bar->minimum(), 0);
    // A minimum and a maximum of 0 make the progress bar a busy indicator with no percentage,
    // which is why its text is hidden too.
    EXPECT_EQ(window->progress_bar->maximum(), 0);
    EXPECT_FALSE(window->progress_bar->isTextVisible());
    EXPECT_EQ(window->scan_status_label->text(), "");
    EXPECT_TRUE(window->scan_status_label->wordWrap());
    EXPECT_EQ(window->restore_btn->text(), "Restaurer la sélection");
    EXPECT_EQ(window->restore_btn->objectName(), "blueButton");
    EXPECT_EQ(window->scan_folder_btn->text(), "Analyser un dossier…");
    EXPECT_EQ(window->scan_files_btn->text(), "Analyser des fichiers…");
    EXPECT_EQ(window->restore_allow_btn->text(), "Restaurer et ne plus signaler");
    EXPECT_EQ(window->delete_btn->text(), "Supprimer définitivement");
    EXPECT_EQ(window->delete_btn->objectName(), "redButton");
    EXPECT_TRUE(window->acceptDrops());
    // The table is refreshed from the quarantine records every 2000 ms while the window lives.
    EXPECT_EQ(window->refresh_timer->interval(), 2000);
    EXPECT_TRUE(window->refresh_timer->isActive());

    QTableWidget* table = window->quarantine_table;
    EXPECT_EQ(table->rowCount(), 0);
    // ASSERT so that the header checks below never index a column that does not exist.
    ASSERT_EQ(table->columnCount(), 3);
    EXPECT_EQ(table->horizontalHeaderItem(0)->text(), "ID");
    EXPECT_EQ(table->horizontalHeaderItem(1)->text(), "Fichier d'origine");
    EXPECT_EQ(table->horizontalHeaderItem(2)->text(), "Date");
    // The file column takes the spare width, while the date column keeps the fixed width it is
    // given.
    EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(1), QHeaderView::Stretch);
    EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(2), QHeaderView::Fixed);
    EXPECT_EQ(table->textElideMode(), Qt::ElideMiddle);
    EXPECT_EQ(table->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(table->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(table->editTriggers(), QAbstractItemView::NoEditTriggers);

    // The title and section labels are told apart by object name only, which is what the style
    // sheet selects them by.
    auto labels = window->findChildren<QLabel*>();
    // Counts the labels carrying a given object name, so a duplicate or missing label fails the
    // count.
    auto named = [&](const char* name) {
        return std::count_if(labels.begin(), labels.end(),
                             [&](QLabel* l) { return l->objectName() == name; });
    };
    EXPECT_EQ(named("titleLabel"), 1);
    EXPECT_EQ(named("sectionTitle"), 1);
    // Exactly two frames carry the "card" name that the style sheet gives a background and a
    // border.
    EXPECT_EQ(window->findChildren<QFrame*>("card").size(), 2);

    ASSERT_NE(window->tray_icon, nullptr);
    EXPECT_EQ(tray_tip(), "🛡️ Korvane - Protection en veille");
    EXPECT_EQ(tray_menu_texts(),
              (QStringList{"🖥️ Ouvrir Korvane", "🚀 Lancer un scan",
                           "🛡️ Activer la Surveillance", "---", "❌ Quitter Korvane"}));
    // The window keeps a pointer to the very action in the menu, so changing its text changes what
    // the tray shows.
    EXPECT_EQ(tray_item(2), window->tray_monitor_action);
    EXPECT_EQ(tray_colour(), GREY);
}

// The sheet holds one rule per line; the selector is the text before " {", so the list below
// checks both which rules exist and their order.
TEST_F(Window, StyleSheetSelectsButtonsByObjectName) {
    const QString sheet = window->styleSheet();
    QStringList selectors;
    // Empty lines are skipped so that a trailing newline adds no empty selector.
    for (const QString& line : sheet.split('\n', Qt::SkipEmptyParts))
        selectors << line.section(" {", 0, 0);
    EXPECT_EQ(selectors,
              (QStringList{"QMainWindow",
                           "QLabel",
                           "QLabel#titleLabel",
                           "QLabel#sectionTitle",
                           "QFrame#card",
                           "QPushButton",
                           "QPushButton#blueButton",
                           "QPushButton#blueButton:hover",
                           "QPushButton#greenButton",
                           "QPushButton#greenButton:hover",
                           "QPushButton#redButton",
                           "QPushButton#redButton:hover",
                           "QPushButton:disabled",
                           "QProgressBar",
                           "QProgressBar::chunk",
                           "QTableWidget",
                           "QHeaderView::section",
                           "QTableWidget::item:selected",
                           "QPushButton#blueButton:disabled, QPushButton#greenButton:disabled, "
                           "QPushButton#redButton:disabled",
                           "QPushButton:focus",
                           "QTableWidget:focus",
                           "QScrollArea#pageScroll",
                           "QWidget#page"}));
    // One rule is checked whole, to pin the card's look and not only its selector.
    EXPECT_TRUE(sheet.contains(
        "QFrame#card { background-color: #1e1e24; border-radius: 14px; border: 1px solid "
        "rgba(255, 255, 255, 0.08); }"));
    // The switch takes its new colour once its object name changes.
    window->show();
    // Switching on renames the button to "redButton"; ensurePolished then has the sheet applied to
    // it again, and its button colour must follow the new name.
    window->toggle_monitoring();
    ASSERT_TRUE(window->monitoring_active);
    window->monitor_btn->ensurePolished();
    EXPECT_EQ(window->monitor_btn->palette().color(QPalette::Button), QColor("#ff453a"));
}

// A disabled button of any colour loses its colour, not only its text's brightness; and
// the keyboard focus shows as a ring.
TEST_F(Window, DisabledButtonsLookDisabledAndTheFocusShows) {
    // Shown and exposed first, since grab() must paint through the style of a widget that is
    // really on screen.
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // The one colour expected for every disabled button, whatever its enabled colour: blue, green
    // or red.
    const QColor disabled("#3a3a3c");
    for (QPushButton* button :
         {window->stop_scan_btn, window->start_scan_btn, window->restore_btn}) {
        // Each button in turn is disabled, painted and enabled again, so the next button and the
        // focus check below see the others in their normal state.
        button->setEnabled(false);
        const QImage image = button->grab().toImage();
        // Row 3 at the middle of the button lies inside its background, below the top edge, so the
        // sample reads the fill and not a border.
        EXPECT_EQ(image.pixelColor(image.width() / 2, 3), disabled) << button->text().toStdString();
        button->setEnabled(true);
    }
    // Keyboard focus only lands in an active window, so the window is activated before focus is
    // asked for; the tab reason makes it a keyboard focus.
    window->activateWindow();
    window->restore_btn->setFocus(Qt::TabFocusReason);
    // Focus arrives through the event loop, so the test waits for it rather than checking at once.
    ASSERT_TRUE(wait_until([&] { return window->restore_btn->hasFocus(); }));
    const QImage focused = window->restore_btn->grab().toImage();
    // The top row of the focused button is where the focus ring is drawn, in #ffd60a.
    EXPECT_EQ(focused.pixelColor(focused.width() / 2, 0), QColor("#ffd60a"));
}

// Switching on through a real click starts the watcher and turns button, tray item, tip and icon
// to their active state; switching off through the tray item undoes all of it.
TEST_F(Window, SwitchOnWatchesAndAnalysesNewFilesSwitchOffStops) {
    QTest::mouseClick(window->monitor_btn, Qt::LeftButton);
    // ASSERT because everything below needs a running watcher.
    ASSERT_TRUE(window->monitoring_active);
    EXPECT_EQ(window->monitor_btn->text(), "Désactiver la Surveillance en temps réel");
    EXPECT_EQ(window->monitor_btn->objectName(), "redButton");
    EXPECT_EQ(window->tray_monitor_action->text(), "🛡️ Désactiver la Surveillance");
    EXPECT_EQ(tray_tip(), "🛡️ Korvane - Surveillance active (Système protégé)");
    EXPECT_EQ(tray_colour(), GREEN);
    ASSERT_NE(window->observer, nullptr);
    EXPECT_TRUE(window->observer->is_alive());

    // A threat that appears is caught by the workers and shows up in the table.
    write_file(*watched / "download.com", EICAR);
    // The table is refreshed inside the wait instead of waiting for the 2-second timer, so the row
    // shows up as soon as the record is saved.
    ASSERT_TRUE(wait_until([&] {
        window->refresh_quarantine();
        return window->quarantine_table->rowCount() == 1;
    }));
    // The file column shows the full original path, not the quarantine ID.
    EXPECT_EQ(window->quarantine_table->item(0, 1)->text(),
              QString::fromStdString(*watched / "download.com"));

    // A copy of the pointer, to check after switch-off that this very watcher stopped.
    auto observer = window->observer;
    // The tray item goes through the same toggle as the button, so every control changes together.
    window->tray_monitor_action->trigger();
    EXPECT_FALSE(window->monitoring_active);
    EXPECT_FALSE(observer->is_alive());
    EXPECT_EQ(window->monitor_btn->text(), "Activer la Surveillance en temps réel");
    EXPECT_EQ(window->monitor_btn->objectName(), "blueButton");
    EXPECT_EQ(window->tray_monitor_action->text(), "🛡️ Activer la Surveillance");
    EXPECT_EQ(tray_tip(), "🛡️ Korvane - Protection en veille");
    EXPECT_EQ(tray_colour(), GREY);
    // Switching off stops the watcher but keeps the object, so the pointer stays the same.
    EXPECT_EQ(window->observer, observer) << "the last watcher is kept";
    // Nothing in this flow shows a box: a caught threat goes to the table silently.
    EXPECT_TRUE(boxes.empty());
}

// A root that does not exist neither stops the others from being watched nor raises a box.
TEST_F(Window, AMissingRootIsPassedOverSilently) {
    desktop_world().set_monitored_dirs({*watched / "not-there", watched->path()});
    window->toggle_monitoring();
    EXPECT_TRUE(window->monitoring_active);
    EXPECT_EQ(window->monitor_btn->text(), "Désactiver la Surveillance en temps réel");
    EXPECT_TRUE(boxes.empty());

    // Now only the missing root is listed: off, then on again with nothing to watch.
    desktop_world().set_monitored_dirs({*watched / "not-there"});
    window->toggle_monitoring();
    window->toggle_monitoring();
    EXPECT_TRUE(window->monitoring_active) << "on even with nothing to watch";
}

// The watcher cannot start when no file descriptor is left: the window must then warn once and
// leave the switch off, with nothing half started.
TEST_F(Window, AWatcherThatCannotStartWarnsAndLeavesTheSwitchOff) {
    // Every descriptor number below the limit is taken, so the watcher gets no inotify
    // instance.
    struct rlimit saved {};
    // The current limits are saved to be put back right after the toggle.
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Opening and closing a file gives the lowest descriptor number not in use, since open()
    // always returns the lowest free one.
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    // A copy of the saved limits, with only the soft limit lowered below.
    struct rlimit tight = saved;
    // One left over: the single-instance lock's file.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free + 1);
    // The soft limit is lowered only for the one toggle, and put back before any assertion so the
    // rest of the test and TearDown can open files again.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    window->toggle_monitoring();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_FALSE(window->monitoring_active);
    EXPECT_EQ(window->monitor_btn->text(), "Activer la Surveillance en temps réel");
    EXPECT_EQ(tray_colour(), GREY);
    // Exactly one warning box, titled "Erreur", whose text starts with the fixed message followed
    // by the reason.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(std::get<0>(boxes[0]), QMessageBox::Warning);
    EXPECT_EQ(std::get<1>(boxes[0]), "Erreur");
    EXPECT_TRUE(std::get<2>(boxes[0]).startsWith(
        "Impossible de démarrer la surveillance en temps réel :\n"))
        << std::get<2>(boxes[0]).toStdString();

    // Nothing was left half on: the next switch-on works.
    window->toggle_monitoring();
    EXPECT_TRUE(window->monitoring_active);
    EXPECT_EQ(boxes.size(), 1u);
}

// Calls `seen` with a label's text each time a queued call reaches `target`, before that
// call runs: the scan thread's progress and its end may arrive in one batch of events, so
// the progress text is caught as the end arrives rather than by polling.
class QueuedCallWatcher : public QObject {
public:
    // Installs itself on target at once and stays installed until it is destroyed, so it must not
    // outlive target; the test declares it after the window it watches.
    QueuedCallWatcher(QObject* target, const QLabel* label,
                      std::function<void(const QString&)> seen)
        : target_(target), label_(label), seen_(std::move(seen)) {
        target_->installEventFilter(this);
    }
    // Removes the filter so target never calls into a destroyed watcher.
    ~QueuedCallWatcher() override { target_->removeEventFilter(this); }
    // QEvent::MetaCall is the event that carries a queued call to target; the label is read before
    // the call runs, so it still shows the text the previous call in the batch left there.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall) seen_(label_->text());
        // Returning false lets every event, the queued call included, go on to target unchanged.
        return false;
    }

private:
    QObject* target_;
    const QLabel* label_;
    std::function<void(const QString&)> seen_;
};

// A full scan runs over the home directory: the controls switch to their scanning state, a second
// start is ignored, progress shows while it runs, and at the end everything returns to idle with a
// summary.
TEST_F(Window, FullScanControlsFollowTheScan) {
    // At least one file in the home, so the scan has something to count.
    write_file(desktop_world().home + "/scan-me.txt", "hello");
    QTest::mouseClick(window->start_scan_btn, Qt::LeftButton);
    // Straight after the click, before any event from the scan thread has been handled, the
    // controls are already in their scanning state.
    EXPECT_FALSE(window->start_scan_btn->isEnabled());
    EXPECT_TRUE(window->stop_scan_btn->isEnabled());
    EXPECT_FALSE(window->progress_bar->isHidden());
    EXPECT_EQ(window->scan_status_label->text(), "Initialisation du scan...");
    EXPECT_EQ(tray_tip(), "🛡️ Korvane - Analyse en cours...");
    EXPECT_EQ(tray_colour(), BLUE);
    ASSERT_NE(window->scan_thread, nullptr);
    EXPECT_EQ(window->scan_thread->target_path(), desktop_world().home);

    // A second start while one runs does nothing.
    auto* first = window->scan_thread.get();
    // The tray's scan item while a scan runs must leave the same thread in place, not start
    // another.
    window->tray_icon->contextMenu()->actions()[1]->trigger();
    EXPECT_EQ(window->scan_thread.get(), first);

    bool saw_progress = false;
    // Catches the progress text at the moment the end arrives, for the case where progress and end
    // are handled together and the loop below never sees the progress on its own.
    const QueuedCallWatcher watcher(
        window.get(), window->scan_status_label,
        [&](const QString& text) { saw_progress |= text.startsWith("Fichiers analysés : "); });
    // Progress is also checked on each poll; either source of evidence is enough, and the full
    // scan of the home gets 30 seconds.
    ASSERT_TRUE(wait_until(
        [&] {
            saw_progress |= window->scan_status_label->text().startsWith("Fichiers analysés : ");
            return scan_ended();
        },
        30000));
    // At least one progress text must have been seen before the end.
    EXPECT_TRUE(saw_progress);
    EXPECT_TRUE(window->scan_status_label->text().startsWith("Scan terminé. "));
    // No key in the tests' world: the status says what was looked for.
    EXPECT_TRUE(window->scan_status_label->text().endsWith(
        ", 0 menace détectée.\nSans clé d'API : seule la signature de test "
        "locale a été recherchée."))
        << window->scan_status_label->text().toStdString();
    // Back to idle: stop disabled again, bar hidden, tray tip idle.
    EXPECT_FALSE(window->stop_scan_btn->isEnabled());
    EXPECT_TRUE(window->progress_bar->isHidden());
    EXPECT_EQ(tray_tip(), "🛡️ Korvane - Protection en veille");
}

// Calls the progress and end slots directly to pin their exact texts without running a scan.
TEST_F(Window, ProgressAndEndTexts) {
    window->on_scan_progress(3, "/home/u/a b.txt", 1);
    EXPECT_EQ(window->scan_status_label->text(),
              "Fichiers analysés : 3 | Menaces : 1\nFichier : /home/u/a b.txt");
    // The count sets the grammatical number: 12 and 2 take the plural, while 0 and 1 take the
    // singular, as the next two ends show.
    window->on_scan_finished(true, 12, 2);
    EXPECT_EQ(window->scan_status_label->text(),
              "Scan terminé. 12 fichiers analysés, 2 menaces détectées.");
    window->on_scan_finished(false, 0, 0);
    EXPECT_EQ(window->scan_status_label->text(),
              "Scan interrompu. 0 fichier analysé, 0 menace détectée.");
    // What a scan could not check comes with its end.
    window->on_scan_gaps(2, 3, "VirusTotal injoignable", false);
    window->on_scan_finished(true, 1, 1);
    EXPECT_EQ(window->scan_status_label->text(),
              "Scan terminé. 1 fichier analysé, 1 menace détectée.\n2 fichiers n'ont pas pu être "
              "analysés.\n3 fichiers sans verdict de VirusTotal (VirusTotal injoignable).");
}

// Writes n files under "bulk/", each with its own content ("x0", "x1" and so on), so a scan over
// them lasts long enough for a test to act while it runs.
void make_many_files(const TempDir& dir, int n) {
    for (int i = 0; i < n; ++i)
        write_file(dir / ("bulk/f" + std::to_string(i)), "x" + std::to_string(i));
}

// While a scan runs, toggling monitoring changes the tray item but leaves the scanning tip and
// icon; stop then disables both scan buttons until the thread really ends.
TEST_F(Window, StopScanAndTheSwitchWhileScanning) {
    make_many_files(*watched, 300);
    window->start_scan();
    // Waiting for the first progress text makes sure the thread is running before the switch is
    // flipped.
    ASSERT_TRUE(wait_until(
        [&] { return window->scan_status_label->text().startsWith("Fichiers analysés : "); }));
    // Flipping the switch keeps the scanning look in the tray.
    window->toggle_monitoring();
    // The scanning tip wins over the monitoring one while the scan lasts, though the tray item
    // already reflects the switch.
    EXPECT_EQ(tray_tip(), "🛡️ Korvane - Analyse en cours...");
    EXPECT_EQ(window->tray_monitor_action->text(), "🛡️ Désactiver la Surveillance");
    window->toggle_monitoring();
    EXPECT_EQ(tray_tip(), "🛡️ Korvane - Analyse en cours...");
    EXPECT_EQ(tray_colour(), BLUE);

    // Stopping is asynchronous: the label says a stop is under way and both buttons stay disabled
    // until the thread reports its end.
    QTest::mouseClick(window->stop_scan_btn, Qt::LeftButton);
    EXPECT_EQ(window->scan_status_label->text(), "Arrêt du scan en cours...");
    EXPECT_FALSE(window->stop_scan_btn->isEnabled());
    EXPECT_FALSE(window->start_scan_btn->isEnabled());
    ASSERT_TRUE(wait_until([&] { return scan_ended(); }));
    EXPECT_TRUE(window->scan_status_label->text().startsWith("Scan interrompu. "));
    EXPECT_EQ(tray_tip(), "🛡️ Korvane - Protection en veille");
}

// With monitoring on and a tray icon, closing only hides the window and keeps watching; the tray
// then shows or hides it.
TEST_F(Window, ClosingWithMonitoringOnOnlyHides) {
    window->show();
    window->toggle_monitoring();
    // close() returns false because the close event was ignored: the window stays alive and
    // hidden.
    EXPECT_FALSE(window->close());
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->monitoring_active);
    EXPECT_TRUE(window->observer->is_alive());

    // A single click on the tray brings it back; another hides it.
    window->on_tray_activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window->isVisible());
    window->on_tray_activated(QSystemTrayIcon::Context);
    EXPECT_TRUE(window->isVisible());
    window->on_tray_activated(QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(window->isVisible());
    // A minimised window counts as visible, yet a click on the tray must still bring it back to
    // normal size.
    window->showMinimized();
    window->on_tray_activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
}

// Without a tray host, no tray icon and no tray action exist; a host that appears later gets an
// icon whose menu, tip and colour match the state the window is in at that moment.
TEST_F(Window, ATrayHostThatComesLateGetsTheIconOfTheWindowAsItIs) {
    // Enough files for the scan started below to still be running when the host appears.
    make_many_files(*watched, 300);
    // Replaces SetUp's window with one that is never told about a tray host; the old one is
    // destroyed with monitoring off.
    window = std::make_unique<KorvaneWindow>();
    EXPECT_EQ(window->tray_icon, nullptr) << "no panel yet";
    EXPECT_EQ(window->tray_monitor_action, nullptr);

    // Without a tray icon to come back from, a close with monitoring on minimises the
    // window: hidden, it would be out of reach while it watches on.
    window->show();
    window->toggle_monitoring();
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
    EXPECT_TRUE(window->monitoring_active);
    window->hide();
    // Scanning and monitoring at once, while hidden and without a tray icon.
    window->start_scan();

    // The icon is built now and must show monitoring as on and the scanning tip and colour at
    // once.
    window->on_tray_host_appeared();
    ASSERT_NE(window->tray_icon, nullptr);
    EXPECT_TRUE(window->tray_icon->isVisible());
    EXPECT_EQ(tray_menu_texts(),
              (QStringList{"🖥️ Ouvrir Korvane", "🚀 Lancer un scan",
                           "🛡️ Désactiver la Surveillance", "---", "❌ Quitter Korvane"}));
    EXPECT_EQ(tray_item(2), window->tray_monitor_action);
    EXPECT_EQ(tray_tip(), "🛡️ Korvane - Analyse en cours...");
    EXPECT_EQ(tray_colour(), BLUE);

    // A click on the new icon brings the hidden window back.
    emit window->tray_icon->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window->isVisible());

    // The icon is made once.
    QSystemTrayIcon* icon = window->tray_icon;
    // A second announcement keeps the same icon rather than building a second one.
    window->on_tray_host_appeared();
    EXPECT_EQ(window->tray_icon, icon);

    // Once the scan ends, the tip and colour fall back to the monitoring state, since monitoring
    // is still on.
    window->stop_scan();
    ASSERT_TRUE(wait_until([&] { return scan_ended(); }));
    EXPECT_EQ(tray_tip(), "🛡️ Korvane - Surveillance active (Système protégé)");
    EXPECT_EQ(tray_colour(), GREEN);
    tray_item(2)->trigger();
    EXPECT_FALSE(window->monitoring_active);
    EXPECT_EQ(tray_tip(), "🛡️ Korvane - Protection en veille");
}

// With monitoring off, closing really closes the window and hides the tray icon with it.
TEST_F(Window, ClosingWithMonitoringOffEnds) {
    window->show();
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->tray_icon->isVisible());
}

// The tray's quit item switches monitoring off and waits for a running scan, so all of it has
// happened when trigger() returns.
TEST_F(Window, ForcedQuitSwitchesOffAndWaitsForTheScan) {
    make_many_files(*watched, 300);
    window->show();
    window->toggle_monitoring();
    window->start_scan();
    // Waits until the thread runs, so quitting has a live scan to wait for.
    ASSERT_TRUE(wait_until([&] { return window->scan_thread->isRunning(); }));
    // A copy of the pointer, to check that this watcher has stopped.
    auto observer = window->observer;
    // The tray's quit item works while the window is hidden too.
    window->hide();
    // Index 4 is the quit item, after the separator at index 3.
    window->tray_icon->contextMenu()->actions()[4]->trigger();
    EXPECT_TRUE(window->_force_quit);
    EXPECT_FALSE(window->monitoring_active);
    EXPECT_FALSE(observer->is_alive());
    // trigger() runs synchronously, so the scan thread has already finished when it returns.
    EXPECT_TRUE(window->scan_thread->isFinished());
    EXPECT_FALSE(window->tray_icon->isVisible());
}

// Restoring with no row selected shows one warning box and asks no question.
TEST_F(Window, RestoreWithoutSelectionOnlyWarns) {
    QTest::mouseClick(window->restore_btn, Qt::LeftButton);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], (Box{QMessageBox::Warning, "Erreur",
                             "Veuillez sélectionner un fichier à restaurer."}));
}

// Restore reads the ID from the selected row's first cell and uses only its last path component;
// after a successful restore the row is gone, and an ID with no quarantined file behind it fails
// with a warning.
TEST_F(Window, RestoreTakesTheLastPathComponentOfTheSelectedId) {
    const std::string original = *watched / "victim.com";
    write_file(original, EICAR);
    auto [ok, id] = quarantine::quarantine_file(original);
    // On failure the second element is printed with the assertion.
    ASSERT_TRUE(ok) << id;
    window->refresh_quarantine();
    ASSERT_EQ(window->quarantine_table->rowCount(), 1);
    window->quarantine_table->selectRow(0);
    // A directory prefix is put before the ID, which restore must strip back to the ID itself.
    window->quarantine_table->item(0, 0)->setText(QString::fromStdString("some/dir/" + id));

    window->restore_selected();
    ASSERT_EQ(boxes.size(), 1u);
    // The success box names the path the file went back to.
    EXPECT_EQ(boxes[0], (Box{QMessageBox::Information, "Succès",
                             QString::fromStdString("Fichier restauré avec succès.\nIl se trouve "
                                                    "ici : " +
                                                    original)}));
    EXPECT_TRUE(std::filesystem::exists(original));
    EXPECT_EQ(window->quarantine_table->rowCount(), 0);

    // An ID that is no longer there.
    quarantine::save_quarantine_metadata({{"gone_123", {}}});
    window->refresh_quarantine();
    window->quarantine_table->selectRow(0);
    window->restore_selected();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1],
              (Box{QMessageBox::Warning, "Erreur", "Échec de la restauration du fichier."}));
}

// The way out when an entry's own place refuses it: "Restaurer vers…", beside the other
// restore button, asks for a folder and restores the selected entry there.
TEST_F(Window, RestoreToAsksForAFolderAndRestoresTheSelectionThere) {
    EXPECT_EQ(window->restore_to_btn->text(), "Restaurer vers…");
    EXPECT_EQ(window->restore_to_btn->objectName(), "blueButton");
    EXPECT_EQ(window->restore_to_btn->parentWidget(), window->restore_btn->parentWidget());
    // Counts the dialogs opened; the hook answers with answer, and an empty answer stands for a
    // cancelled dialog.
    int asked = 0;
    QString answer;
    set_folder_dialog_hook([&] {
        ++asked;
        return answer;
    });
    // The failure box shared by a refused restore and a missing target folder.
    const Box failed{QMessageBox::Warning, "Erreur", "Échec de la restauration du fichier."};

    // Nothing selected: the other button's warning, and no dialog.
    QTest::mouseClick(window->restore_to_btn, Qt::LeftButton);
    EXPECT_EQ(asked, 0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], (Box{QMessageBox::Warning, "Erreur",
                             "Veuillez sélectionner un fichier à restaurer."}));

    const std::string original = *watched / "victim.com";
    write_file(original, EICAR);
    auto [ok, id] = quarantine::quarantine_file(original);
    ASSERT_TRUE(ok) << id;
    // Its own place refuses it now: a folder stands at its name.
    std::filesystem::create_directory(original);
    window->refresh_quarantine();
    window->quarantine_table->selectRow(0);
    window->restore_selected();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1], failed);

    // A cancelled dialog does nothing.
    QTest::mouseClick(window->restore_to_btn, Qt::LeftButton);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(boxes.size(), 2u);
    EXPECT_EQ(window->quarantine_table->rowCount(), 1);

    // A folder that is not there is not made.
    TempDir chosen(desktop_world().home);
    // A subfolder that does not exist; restoring into it must fail without creating it.
    answer = QString::fromStdString(chosen / "missing");
    QTest::mouseClick(window->restore_to_btn, Qt::LeftButton);
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[2], failed);
    EXPECT_FALSE(std::filesystem::exists(chosen / "missing"));
    EXPECT_EQ(window->quarantine_table->rowCount(), 1);

    // An existing folder: the file lands there under its original name, and the blocking directory
    // at the original path is left alone.
    answer = QString::fromStdString(chosen.path());
    QTest::mouseClick(window->restore_to_btn, Qt::LeftButton);
    EXPECT_EQ(asked, 3);
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[3], (Box{QMessageBox::Information, "Succès",
                             QString::fromStdString("Fichier restauré avec succès.\nIl se trouve "
                                                    "ici : " +
                                                    chosen / "victim.com")}));
    EXPECT_EQ(korvane::testing::read_file(chosen / "victim.com"), EICAR);
    EXPECT_TRUE(std::filesystem::is_directory(original));
    EXPECT_EQ(window->quarantine_table->rowCount(), 0);
}

// Names that are not valid UTF-8 (Latin-1 bytes here) are shown escaped, yet restore uses the raw
// bytes of the ID, and the selection survives a refresh.
TEST_F(Window, AnIdThatIsNotUtf8IsRestoredByItsOwnBytes) {
    // Latin-1 names from an old archive: the cell shows the bytes escaped, the restore uses
    // the bytes themselves.
    const std::string original = *watched / "caf\xe9 \xff.com";
    write_file(original, EICAR);
    auto [ok, id] = quarantine::quarantine_file(original);
    ASSERT_TRUE(ok) << id;
    window->refresh_quarantine();
    ASSERT_EQ(window->quarantine_table->rowCount(), 1);
    // The cell shows the bytes as escapes rather than as replacement characters.
    EXPECT_TRUE(window->quarantine_table->item(0, 0)->text().contains("\\xff"));
    window->quarantine_table->selectRow(0);
    window->refresh_quarantine();  // the selection follows the bytes across a refresh
    // Three selected items: the one selected row, three columns wide, is still selected after the
    // refresh.
    ASSERT_EQ(window->quarantine_table->selectedItems().size(), 3);

    window->restore_selected();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(std::get<0>(boxes[0]), QMessageBox::Information);
    EXPECT_TRUE(std::get<2>(boxes[0]).startsWith("Fichier restauré avec succès.\n"));
    EXPECT_TRUE(std::filesystem::exists(original));
    EXPECT_EQ(window->quarantine_table->rowCount(), 0);
}

// A name cannot make a row read as something else: the reordering mark and the line
// break show as escapes in the cell and its tool-tip.
TEST_F(Window, ANameShowsItsReorderingAndLineBreaksAsEscapes) {
    // The name holds the U+202E mark and a newline, either of which could make the row read
    // otherwise.
    const std::string original = *watched / "photo_\u202egnp\nok.exe";
    write_file(original, EICAR);
    auto [ok, id] = quarantine::quarantine_file(original);
    ASSERT_TRUE(ok) << id;
    window->refresh_quarantine();
    ASSERT_EQ(window->quarantine_table->rowCount(), 1);
    // Each column's text and tool-tip must hold neither the mark nor a newline.
    for (int column = 0; column < window->quarantine_table->columnCount(); ++column) {
        const QTableWidgetItem* cell = window->quarantine_table->item(0, column);
        for (const QString& text : {cell->text(), cell->toolTip()}) {
            EXPECT_FALSE(text.contains(QChar(0x202E))) << column;
            EXPECT_FALSE(text.contains('\n')) << column;
        }
    }
    EXPECT_TRUE(window->quarantine_table->item(0, 0)->text().contains("\\u202e"));
}

// The window's process ends without static destructors, once moves under way are done:
// a worker given up at switch-off may still be analysing with the shared cache.
TEST(WindowProcessEnd, EndsWithItsStatusWithoutStaticDestructors) {
    // The "threadsafe" style has the child process run the test binary again from the start, which
    // the death test needs when the parent already has threads, as a Qt process does.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The atexit handler would print if normal exit handling ran; the child must exit with status
    // 3 and never print it.
    EXPECT_EXIT(
        {
            std::atexit([] { std::fputs("static destructors ran\n", stderr); });
            end_gui_process(3);
        },
        ::testing::ExitedWithCode(3), ::testing::Not(::testing::HasSubstr("destructors ran")));
}

// A user without a locale (the "C" one) still reads French dates, never English month
// names; a user with one reads theirs.
TEST(DateText, DatesAreInTheUsersLocaleAndInFrenchWithoutOne) {
    // The C locale is replaced by French, so dates are never written with English month names.
    EXPECT_EQ(date_text::dates_locale(QLocale::c()).language(), QLocale::French);
    const QLocale german(QLocale::German, QLocale::Germany);
    EXPECT_EQ(date_text::dates_locale(german), german);
    // December in the long format of the locale chosen for "C" must contain "décembre".
    EXPECT_EQ(date_text::dates_locale(QLocale::c())
                  .toString(QDateTime(QDate(2026, 12, 16), QTime(17, 14)), QLocale::LongFormat)
                  .contains(QStringLiteral("décembre")),
              true);
    // Text that is not a date is shown as it is, except that its newline is escaped.
    EXPECT_EQ(date_text::display_date("pas\nune date"), QStringLiteral("pas\\nune date"));
}

// Rows follow the order of the records, with placeholders where a record has no path or date,
// dates in the user's short format, tool-tips holding whole texts, and the selection following its
// ID across refreshes.
TEST_F(Window, TableShowsRecordsInOrderWithPlaceholders) {
    // A record with a name and a date but no original path.
    quarantine::QuarantineEntry full;
    full.original_name = "rapport é.pdf";
    full.quarantined_at = "2024-05-01T10:00:00";
    // A copy that adds a long path and a date with microseconds.
    quarantine::QuarantineEntry located = full;
    located.original_path = "/home/u/Téléchargements/un dossier au nom long/rapport é.pdf";
    located.quarantined_at = "2026-12-16T07:09:58.809054";
    quarantine::save_quarantine_metadata(
        {{"1714550400_rapport é.pdf", full}, {"1714550401_bare", {}}, {"1714550402_x", located}});
    window->refresh_quarantine();
    QTableWidget* table = window->quarantine_table;
    ASSERT_EQ(table->rowCount(), 3);
    EXPECT_EQ(table->item(0, 0)->text(), "1714550400_rapport é.pdf");
    // Without a recorded path, the name; the date in the user's own format.
    EXPECT_EQ(table->item(0, 1)->text(), "rapport é.pdf");
    // The date is parsed and shown in the short format of the locale chosen by dates_locale().
    EXPECT_EQ(table->item(0, 2)->text(),
              date_text::dates_locale().toString(QDateTime(QDate(2024, 5, 1), QTime(10, 0)),
                                                 QLocale::ShortFormat));
    // The whole original path, and every cell's whole text as its tool-tip where the
    // column cuts it.
    EXPECT_EQ(table->item(2, 1)->text(), QString::fromStdString(*located.original_path));
    // ".809054" seconds are shown as 58 seconds and 809 ms, so the microseconds are cut to
    // milliseconds.
    EXPECT_EQ(table->item(2, 2)->text(),
              date_text::dates_locale().toString(
                  QDateTime(QDate(2026, 12, 16), QTime(7, 9, 58, 809)), QLocale::ShortFormat));
    for (int column = 0; column < 3; ++column)
        EXPECT_EQ(table->item(2, column)->toolTip(), table->item(2, column)->text());
    // Placeholders for an unknown file and an unknown date; the date's takes the feminine ending.
    EXPECT_EQ(table->item(1, 1)->text(), "Inconnu");
    EXPECT_EQ(table->item(1, 2)->text(), "Inconnue");
    EXPECT_EQ(table->item(2, 0)->text(), "1714550402_x");
    // The date column shows its widest text whole, as one sized to its contents would.
    const int date_width = table->horizontalHeader()->sectionSize(2);
    table->resizeColumnToContents(2);
    EXPECT_GE(date_width, table->horizontalHeader()->sectionSize(2));

    // The selection follows its ID across a refresh, also when rows move.
    table->selectRow(1);
    quarantine::save_quarantine_metadata({{"1714550402_x", full}, {"1714550401_bare", {}}});
    window->refresh_quarantine();
    ASSERT_EQ(table->rowCount(), 2);
    ASSERT_EQ(table->selectedItems().size(), 3);
    // The selected row is still the one whose ID is "1714550401_bare", now at row 1 of 2.
    EXPECT_EQ(table->selectedItems().first()->row(), 1);

    // With no records left, the table is empty and nothing stays selected.
    quarantine::save_quarantine_metadata({});
    window->refresh_quarantine();
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_TRUE(table->selectedItems().isEmpty());
}

// Files and folders dropped onto the window are scanned as the full scan is, under one
// result; what is not a local file is no reason to scan.
TEST_F(Window, ADropOfFilesAndFoldersIsScanned) {
    TempDir dropped(desktop_world().home);
    write_file(dropped / "folder/threat.com", EICAR);
    write_file(dropped / "folder/clean.txt", "hello");
    write_file(dropped / "alone.txt", "hi");
    window->show();

    QMimeData remote;
    // Only remote links, so the drag is refused outright.
    remote.setUrls({QUrl("https://example.org/x.exe")});
    QDragEnterEvent refused(QPoint(10, 10), Qt::CopyAction, &remote, Qt::LeftButton, {});
    QApplication::sendEvent(window.get(), &refused);
    EXPECT_FALSE(refused.isAccepted());

    QMimeData local;
    // Two local entries and a remote link: the remote link is dropped and the local ones keep
    // their order.
    local.setUrls({QUrl::fromLocalFile(QString::fromStdString(dropped / "folder")),
                   QUrl::fromLocalFile(QString::fromStdString(dropped / "alone.txt")),
                   QUrl("https://example.org/x.exe")});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &local, Qt::LeftButton, {});
    QApplication::sendEvent(window.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &local, Qt::LeftButton, {});
    QApplication::sendEvent(window.get(), &drop);

    ASSERT_NE(window->scan_thread, nullptr);
    EXPECT_EQ(window->scan_thread->targets(),
              (std::vector<std::string>{dropped / "folder", dropped / "alone.txt"}));
    // The drop scan disables the other scan buttons just as the full scan does.
    EXPECT_FALSE(window->start_scan_btn->isEnabled());
    EXPECT_FALSE(window->scan_folder_btn->isEnabled());
    ASSERT_TRUE(wait_until([&] { return scan_ended(); }));
    // Three files in all (the threat, the clean file and the lone file) give one summary with one
    // threat.
    EXPECT_TRUE(window->scan_status_label->text().startsWith(
        "Scan terminé. 3 fichiers analysés, 1 menace détectée."))
        << window->scan_status_label->text().toStdString();
    // The threat has been moved out of the dropped folder and into the quarantine table.
    EXPECT_FALSE(std::filesystem::exists(dropped / "folder/threat.com"));
    ASSERT_EQ(window->quarantine_table->rowCount(), 1);
    EXPECT_EQ(window->quarantine_table->item(0, 1)->text(),
              QString::fromStdString(dropped / "folder/threat.com"));
}

// "Analyser un dossier…" and "Analyser des fichiers…" scan what the dialog gives; a
// cancelled dialog starts nothing.
TEST_F(Window, TheChoiceOfTheDialogsIsScanned) {
    TempDir chosen(desktop_world().home);
    write_file(chosen / "a.txt", "a");
    write_file(chosen / "b.txt", "b");
    // Records which kind of dialog each button asked for, in order.
    std::vector<ScanChoice> asked;
    QStringList answer;
    set_scan_dialog_hook([&](ScanChoice choice) {
        asked.push_back(choice);
        return answer;
    });
    // answer is still empty: the dialog is asked for, but no scan thread is made.
    QTest::mouseClick(window->scan_folder_btn, Qt::LeftButton);
    EXPECT_EQ(window->scan_thread, nullptr);

    answer = {QString::fromStdString(chosen / "a.txt"), QString::fromStdString(chosen / "b.txt")};
    QTest::mouseClick(window->scan_files_btn, Qt::LeftButton);
    // Both dialogs were asked for, the folder one first.
    EXPECT_EQ(asked, (std::vector<ScanChoice>{ScanChoice::folder, ScanChoice::files}));
    ASSERT_NE(window->scan_thread, nullptr);
    ASSERT_TRUE(wait_until([&] { return scan_ended(); }));
    EXPECT_TRUE(window->scan_status_label->text().startsWith(
        "Scan terminé. 2 fichiers analysés, 0 menace détectée."))
        << window->scan_status_label->text().toStdString();

    // A folder answer becomes the single target of the next scan.
    answer = {QString::fromStdString(chosen.path())};
    QTest::mouseClick(window->scan_folder_btn, Qt::LeftButton);
    EXPECT_EQ(window->scan_thread->targets(), (std::vector<std::string>{chosen.path()}));
    ASSERT_TRUE(wait_until([&] { return scan_ended(); }));
}

// Several rows at once: the question names each file, and the answer says where each
// one went; a "no" touches nothing.
TEST_F(Window, RestoreOfSeveralAsksNamingThemThenSaysWhereEachWent) {
    std::vector<std::string> originals = {*watched / "one.com", *watched / "sub/two.com"};
    for (const std::string& original : originals) {
        write_file(original, EICAR);
        ASSERT_TRUE(quarantine::quarantine_file(original).first);
    }
    window->refresh_quarantine();
    ASSERT_EQ(window->quarantine_table->rowCount(), 2);
    // Selects both rows at once.
    window->quarantine_table->selectAll();

    answer_yes = false;
    window->restore_selected();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].first, "Confirmer la restauration");
    // The count and each original path, one "• " line per file, in table order.
    EXPECT_EQ(questions[0].second, QString::fromStdString("Restaurer ces 2 fichiers ?\n• " +
                                                          originals[0] + "\n• " + originals[1]));
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(window->quarantine_table->rowCount(), 2);

    answer_yes = true;
    // The refresh keeps both rows selected, so the second restore acts on the same two files.
    window->refresh_quarantine();  // the selection stays across the refresh
    window->restore_selected();
    ASSERT_EQ(boxes.size(), 1u);
    // A single box for all restored files, listing where each one went.
    EXPECT_EQ(boxes[0], (Box{QMessageBox::Information, "Succès",
                             QString::fromStdString("2 fichiers restaurés avec succès, ici :\n• " +
                                                    originals[0] + "\n• " + originals[1])}));
    for (const std::string& original : originals)
        EXPECT_EQ(korvane::testing::read_file(original), EICAR);
    EXPECT_EQ(window->quarantine_table->rowCount(), 0);
}

// At its smallest, the window still shows every button: the page scrolls rather than
// push the quarantine's buttons out of the window.
TEST_F(Window, AtItsSmallestSizeEveryButtonIsInReach) {
    window->show();
    window->resize(window->minimumSize());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // The window manager may apply the size later, so the test waits until it is in effect.
    ASSERT_TRUE(wait_until([&] { return window->size() == window->minimumSize(); }));
    // The central widget must be the scroll area; the buttons sit in the page inside it.
    auto* scroll = qobject_cast<QScrollArea*>(window->centralWidget());
    ASSERT_NE(scroll, nullptr);
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
        // Scrolls the button into view first; the button must then lie wholly inside the window
        // and be partly visible.
        scroll->ensureWidgetVisible(button);
        const QRect in_window(button->mapTo(window.get(), QPoint(0, 0)), button->size());
        EXPECT_TRUE(window->rect().contains(in_window)) << button->text().toStdString();
        EXPECT_FALSE(button->visibleRegion().isEmpty()) << button->text().toStdString();
    }
}

// "Supprimer définitivement" names the files it will remove and asks; yes removes each
// file and its record, no touches nothing.
TEST_F(Window, DeleteOfSeveralAsksNamingThemThenRemovesFileAndRecord) {
    std::vector<std::string> originals = {*watched / "a.com", *watched / "b.com",
                                          *watched / "kept.com"};
    for (const std::string& original : originals) {
        write_file(original, EICAR);
        ASSERT_TRUE(quarantine::quarantine_file(original).first);
    }
    window->refresh_quarantine();
    ASSERT_EQ(window->quarantine_table->rowCount(), 3);
    // Row 0 is selected whole and the first cell of row 1 is added, which together make two
    // selected rows.
    window->quarantine_table->selectRow(0);
    window->quarantine_table->item(1, 0)->setSelected(true);
    // The IDs are read before deleting, since their rows are gone afterwards.
    const std::string kept_id = window->quarantine_table->item(2, 0)->text().toStdString();
    const std::vector<std::string> deleted_ids = {
        window->quarantine_table->item(0, 0)->text().toStdString(),
        window->quarantine_table->item(1, 0)->text().toStdString()};

    answer_yes = false;
    QTest::mouseClick(window->delete_btn, Qt::LeftButton);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(
        questions[0],
        (std::pair<QString, QString>{
            "Confirmer la suppression",
            QString::fromStdString("Supprimer définitivement ces 2 fichiers ?\n• " + originals[0] +
                                   "\n• " + originals[1] + "\n\nCette action est irréversible.")}));
    // "No" left all three records in place.
    EXPECT_EQ(quarantine::load_quarantine_metadata().size(), 3u);

    answer_yes = true;
    QTest::mouseClick(window->delete_btn, Qt::LeftButton);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0],
              (Box{QMessageBox::Information, "Succès", "2 fichiers supprimés définitivement."}));
    const auto left = quarantine::load_quarantine_metadata();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].first, kept_id);
    EXPECT_EQ(window->quarantine_table->rowCount(), 1);
    // Each quarantined file sits in QUARANTINE_DIR under its ID.
    const std::string quarantine_dir = config::settings().QUARANTINE_DIR;
    for (const std::string& id : deleted_ids)
        EXPECT_FALSE(std::filesystem::exists(quarantine_dir + "/" + id)) << id;
    EXPECT_TRUE(std::filesystem::exists(quarantine_dir + "/" + kept_id));
    // No original comes back: a.com and b.com were deleted, and kept.com is still in quarantine.
    for (const std::string& original : originals) EXPECT_FALSE(std::filesystem::exists(original));

    // Nothing selected: a warning, and nothing asked.
    window->quarantine_table->clearSelection();
    QTest::mouseClick(window->delete_btn, Qt::LeftButton);
    EXPECT_EQ(questions.size(), 2u);
    EXPECT_EQ(boxes.back(), (Box{QMessageBox::Warning, "Erreur",
                                 "Veuillez sélectionner un fichier à supprimer."}));
}

// "Restaurer et ne plus signaler": the file comes back and the next scan leaves it.
TEST_F(Window, RestoreAndAllowKeepsTheFileOutOfTheNextScan) {
    const std::string original = *watched / "faux-positif.com";
    write_file(original, EICAR);
    ASSERT_TRUE(quarantine::quarantine_file(original).first);
    window->refresh_quarantine();
    window->quarantine_table->selectRow(0);
    QTest::mouseClick(window->restore_allow_btn, Qt::LeftButton);
    ASSERT_EQ(questions.size(), 1u);
    // The question says Korvane will not flag these files again.
    EXPECT_TRUE(questions[0].second.contains("Korvane ne les signalera plus"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(std::get<0>(boxes[0]), QMessageBox::Information)
        << std::get<2>(boxes[0]).toStdString();
    EXPECT_EQ(korvane::testing::read_file(original), EICAR);

    // A scan of only the restored file, which holds the EICAR content, must neither move it nor
    // add a row.
    window->scan_paths({original});
    ASSERT_TRUE(wait_until([&] { return scan_ended(); }));
    EXPECT_TRUE(std::filesystem::exists(original));
    window->refresh_quarantine();
    EXPECT_EQ(window->quarantine_table->rowCount(), 0);
}

}  // namespace
}  // namespace korvane::native_gui
