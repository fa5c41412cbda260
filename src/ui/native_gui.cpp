/*
 * Runs the main window: it starts whole-home or chosen scans on a worker thread, switches
 * monitoring on and off under a per-user lock, lists the quarantine, and puts up a tray icon once
 * a panel that hosts one appears. run_native_gui makes or reuses the QApplication, hands the paths
 * over when single_instance reports an open window, and otherwise builds the window, ties
 * session-end signals to force_quit and runs the event loop. A scan is tracked by two flags:
 * scan_thread_running follows the thread, scan_shown_running_ follows the UI until
 * on_scan_finished has run, and a new scan needs both clear. With monitoring on, a close hides or
 * minimises; only force_quit switches monitoring off first so the close goes through.
 */
#include "ui/native_gui.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSocketNotifier>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>

#include "cli/interrupt.h"
#include "config.h"
#include "core/engine/engine.h"
#include "core/quarantine/quarantine.h"
#include "ui/file_dialogs.h"
#include "ui/quarantine_table.h"
#include "ui/scan_chooser.h"
#include "ui/settings_page.h"
#include "ui/single_instance.h"
#include "ui/systray.h"
#include "ui/tray_host.h"
#include "ui/window_geometry.h"
#include "ui/window_style.h"
#include "utils/console.h"

namespace korvane::native_gui {

namespace {

// The window is the application's last window, but a hidden window's close does not
// count as the last one closing: the loop is ended outright. Only a running loop is told,
// since telling none would make the next loop on this thread return at once.
void end_event_loop() {
    if (QThread::currentThread()->loopLevel() > 0) QCoreApplication::exit(0);
}

// The object name is what the window's style sheet matches, so it picks the button's colours.
QPushButton* make_button(const QString& text, const char* object_name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(object_name));
    return button;
}

}  // namespace

// Parentless, so it is a top-level window; run_native_gui keeps it on its stack.
KorvaneWindow::KorvaneWindow() : QMainWindow(nullptr) {
    setWindowTitle(QStringLiteral("Korvane"));
    // Small enough for a 1366 × 768 screen, and for a 1920 × 1080 one at twice the scale:
    // the page scrolls when the window is smaller than its content.
    setMinimumSize(window_geometry::MINIMUM_SIZE);
    if (auto icon = systray::get_app_icon()) setWindowIcon(*icon);
    // Drops are checked and turned into scan targets by dragEnterEvent and dropEvent.
    setAcceptDrops(true);
    init_ui();
    // Set once the widgets and their object names exist; it is set again each time a button's
    // object name changes, since a new name does not restyle a widget by itself.
    apply_stylesheet();
    // Nothing asks Qt whether a tray exists before a host is known: its first answer
    // about the session bus would stand for the whole process.
    tray_hosts_ = new tray_host::TrayHostWatch(this);
    // With a host already present the icon is made now; otherwise on the first appeared signal,
    // after which the watch is dropped.
    if (tray_hosts_->present())
        on_tray_host_appeared();
    else
        connect(tray_hosts_, &tray_host::TrayHostWatch::appeared, this,
                [this] { on_tray_host_appeared(); });
}

KorvaneWindow::~KorvaneWindow() {
    // A QThread destroyed while it runs ends the process: the scan is let finish its
    // file first.
    if (scan_thread_running()) {
        scan_thread->stop();
        scan_thread->wait();
    }
    // Drops the schedule runner, the session and the lock in switch_monitoring_off's order.
    if (monitoring_active) switch_monitoring_off();
}

void KorvaneWindow::init_ui() {
    // The whole page sits in a scroll area so a window smaller than its content scrolls instead of
    // clipping it.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("pageScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    setCentralWidget(scroll);
    auto* central = new QWidget(scroll);
    central->setObjectName(QStringLiteral("page"));
    scroll->setWidget(central);
    auto* main_layout = new QVBoxLayout(central);
    main_layout->setContentsMargins(20, 20, 20, 20);
    main_layout->setSpacing(20);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("🛡️ Korvane"), central);
    title->setObjectName(QStringLiteral("titleLabel"));
    header->addWidget(title);
    header->addStretch();
    auto* settings_btn =
        new QPushButton(QStringLiteral("Réglages, historique et planification"), central);
    settings_btn->setObjectName(QStringLiteral("blueButton"));
    connect(settings_btn, &QPushButton::clicked, this,
            [this] { settings_ui::show_settings_window(this); });
    header->addWidget(settings_btn);
    main_layout->addLayout(header);

    auto* controls = new QFrame(central);
    controls->setObjectName(QStringLiteral("card"));
    auto* controls_layout = new QVBoxLayout(controls);

    monitor_btn = make_button(QStringLiteral("Activer la Surveillance en temps réel"), "blueButton",
                              controls);
    connect(monitor_btn, &QPushButton::clicked, this, [this] { toggle_monitoring(); });
    controls_layout->addWidget(monitor_btn);

    // The whole home and its stop side by side, the chosen folder and files beneath.
    auto* scan_row = new QHBoxLayout;
    start_scan_btn = make_button(QStringLiteral("Lancer un scan complet"), "greenButton", controls);
    connect(start_scan_btn, &QPushButton::clicked, this, [this] { start_scan(); });
    stop_scan_btn = make_button(QStringLiteral("Arrêter le scan"), "redButton", controls);
    // Stop starts disabled; start_scan_thread enables it, and stop_scan and on_scan_finished
    // disable it again.
    stop_scan_btn->setEnabled(false);
    connect(stop_scan_btn, &QPushButton::clicked, this, [this] { stop_scan(); });
    scan_row->addWidget(start_scan_btn);
    scan_row->addWidget(stop_scan_btn);
    controls_layout->addLayout(scan_row);
    auto* choose_row = new QHBoxLayout;
    scan_folder_btn = make_button(QStringLiteral("Analyser un dossier…"), "greenButton", controls);
    connect(scan_folder_btn, &QPushButton::clicked, this, [this] { choose_and_scan_folder(); });
    scan_files_btn = make_button(QStringLiteral("Analyser des fichiers…"), "greenButton", controls);
    connect(scan_files_btn, &QPushButton::clicked, this, [this] { choose_and_scan_files(); });
    choose_row->addWidget(scan_folder_btn);
    choose_row->addWidget(scan_files_btn);
    controls_layout->addLayout(choose_row);

    progress_bar = new QProgressBar(controls);
    // A 0 to 0 range turns the bar into a busy indicator, as a scan's total is not known in
    // advance.
    progress_bar->setRange(0, 0);
    progress_bar->setTextVisible(false);
    progress_bar->hide();
    controls_layout->addWidget(progress_bar);

    scan_status_label = new QLabel(QString(), controls);
    scan_status_label->setWordWrap(true);
    // A path longer than the window (a word the label cannot wrap) must not widen the
    // page: the label may be narrower than its longest word.
    scan_status_label->setMinimumWidth(1);
    // Plain text, so a file name holding markup characters is shown as it is rather than read as
    // markup.
    scan_status_label->setTextFormat(Qt::PlainText);
    controls_layout->addWidget(scan_status_label);
    main_layout->addWidget(controls);

    auto* quarantine_card = new QFrame(central);
    quarantine_card->setObjectName(QStringLiteral("card"));
    auto* quarantine_layout = new QVBoxLayout(quarantine_card);
    auto* section = new QLabel(QStringLiteral("Zone de Quarantaine"), quarantine_card);
    section->setObjectName(QStringLiteral("sectionTitle"));
    quarantine_layout->addWidget(section);

    quarantine_table = new QTableWidget(0, 3, quarantine_card);
    set_up_quarantine_table(*quarantine_table);
    // The page scrolls by its preferred height (the status label wraps): the table asks
    // for its minimum only, and takes whatever height is left.
    quarantine_table->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    quarantine_table->setMinimumHeight(80);
    // Row numbers say nothing here.
    quarantine_table->verticalHeader()->hide();
    // Stretch factor 1 gives the table the card's spare height, the button rows keeping theirs.
    quarantine_layout->addWidget(quarantine_table, 1);

    // Two rows of two, so that the four fit the narrowest window.
    auto* restore_row = new QHBoxLayout;
    restore_btn =
        make_button(QStringLiteral("Restaurer la sélection"), "blueButton", quarantine_card);
    connect(restore_btn, &QPushButton::clicked, this, [this] { restore_selected(); });
    restore_allow_btn =
        make_button(QStringLiteral("Restaurer et ne plus signaler"), "blueButton", quarantine_card);
    connect(restore_allow_btn, &QPushButton::clicked, this,
            [this] { restore_selected_and_allow(); });
    restore_row->addWidget(restore_btn);
    restore_row->addWidget(restore_allow_btn);
    quarantine_layout->addLayout(restore_row);
    auto* other_row = new QHBoxLayout;
    restore_to_btn = make_button(QStringLiteral("Restaurer vers…"), "blueButton", quarantine_card);
    connect(restore_to_btn, &QPushButton::clicked, this, [this] { restore_selected_to(); });
    delete_btn =
        make_button(QStringLiteral("Supprimer définitivement"), "redButton", quarantine_card);
    connect(delete_btn, &QPushButton::clicked, this, [this] { delete_selected(); });
    other_row->addWidget(restore_to_btn);
    other_row->addWidget(delete_btn);
    quarantine_layout->addLayout(other_row);
    // The quarantine card likewise takes the page's spare height, while the controls card keeps
    // its preferred size.
    main_layout->addWidget(quarantine_card, 1);

    refresh_timer = new QTimer(this);
    connect(refresh_timer, &QTimer::timeout, this, [this] { refresh_quarantine(); });
    // The list is reloaded every 2000 ms, so entries added by background monitoring show up
    // without a click; the direct call fills it at once.
    refresh_timer->start(2000);
    refresh_quarantine();
}

void KorvaneWindow::apply_stylesheet() { setStyleSheet(window_stylesheet()); }

void KorvaneWindow::on_tray_host_appeared() {
    // A second appeared signal, already queued before the watch was dropped, finds it null here,
    // so the icon is made only once.
    if (tray_hosts_ == nullptr) return;
    // Its X connection and bus watches serve no more; it may be inside its own signal.
    tray_hosts_->disconnect(this);
    tray_hosts_->deleteLater();
    tray_hosts_ = nullptr;
    init_tray_icon();
}

void KorvaneWindow::init_tray_icon() {
    // Any exception while building leaves the window without a tray icon: tray_icon goes back to
    // null, which every tray path checks, and closing then minimises instead of hiding.
    try {
        tray_icon = new QSystemTrayIcon(this);
        auto* menu = new QMenu(this);
        // The menu is a top-level widget: it belongs to the window through ownership
        // only, and goes with the tray icon.
        connect(tray_icon, &QObject::destroyed, menu, &QObject::deleteLater);

        // Actions belong to the window, so they outlive a deleted tray icon.
        auto* open_action = new QAction(QStringLiteral("🖥️ Ouvrir Korvane"), this);
        connect(open_action, &QAction::triggered, this, [this] { show_window(); });
        auto* scan_action = new QAction(QStringLiteral("🚀 Lancer un scan"), this);
        connect(scan_action, &QAction::triggered, this, [this] { start_scan(); });
        // Kept as a member so update_tray_icon can relabel it when monitoring changes.
        tray_monitor_action = new QAction(QStringLiteral("🛡️ Activer la Surveillance"), this);
        connect(tray_monitor_action, &QAction::triggered, this, [this] { toggle_monitoring(); });
        auto* quit_action = new QAction(QStringLiteral("❌ Quitter Korvane"), this);
        connect(quit_action, &QAction::triggered, this, [this] { force_quit(); });

        menu->addAction(open_action);
        menu->addAction(scan_action);
        menu->addAction(tray_monitor_action);
        menu->addSeparator();
        menu->addAction(quit_action);

        tray_icon->setContextMenu(menu);
        connect(tray_icon, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) { on_tray_activated(reason); });
        // A panel that comes late finds the window as it is now.
        update_tray_icon(scan_shown_running_);
        tray_icon->show();
    } catch (...) {
        // Once the destroyed connection above is made, deleting the icon also schedules its menu's
        // deletion.
        delete tray_icon;
        tray_icon = nullptr;
    }
}

// The icon is chosen from both flags; in the tooltip a scan wins over monitoring, e.g. monitoring
// on with a scan running reads Analyse en cours.
void KorvaneWindow::update_tray_icon(bool is_scanning) {
    if (tray_icon == nullptr) return;
    if (auto icon = systray::get_tray_qicon(monitoring_active, is_scanning))
        tray_icon->setIcon(*icon);
    if (is_scanning)
        tray_icon->setToolTip(QStringLiteral("🛡️ Korvane - Analyse en cours..."));
    else if (monitoring_active)
        tray_icon->setToolTip(
            QStringLiteral("🛡️ Korvane - Surveillance active (Système protégé)"));
    else
        tray_icon->setToolTip(QStringLiteral("🛡️ Korvane - Protection en veille"));
    // Null until the tray icon has been made.
    if (tray_monitor_action != nullptr)
        tray_monitor_action->setText(monitoring_active
                                         ? QStringLiteral("🛡️ Désactiver la Surveillance")
                                         : QStringLiteral("🛡️ Activer la Surveillance"));
}

void KorvaneWindow::toggle_monitoring() {
    if (monitoring_active)
        switch_monitoring_off();
    else
        switch_monitoring_on();
}

void KorvaneWindow::switch_monitoring_on() {
    // One process at a time watches the user's files: two would analyse each one twice.
    const std::string& data_dir = config::settings().BASE_DIR;
    auto monitoring_lock = lock::acquire_single_instance_lock(data_dir, lock::WINDOW_HOLDER);
    // Without the lock nothing is started and monitoring_active stays false.
    if (!monitoring_lock) {
        show_message(
            QMessageBox::Warning, QStringLiteral("Surveillance déjà active"),
            QStringLiteral("La surveillance en temps réel est déjà assurée par %1 : elle reste "
                           "désactivée ici, pour que chaque fichier ne soit pas analysé deux "
                           "fois.")
                .arg(QString::fromStdString(lock::lock_holder_description(data_dir))));
        return;
    }
    auto session = std::make_unique<monitoring::MonitoringSession>(
        config::settings().MONITORED_DIRS, monitoring::MonitoringSession::Options{});
    observer = session->observer();
    // On a start failure the session is stopped and dropped, and the local lock goes out of scope
    // instead of being kept, so a later attempt starts afresh.
    if (const std::string failure = session->start_failure(); !failure.empty()) {
        session->stop();
        show_message(QMessageBox::Warning, QStringLiteral("Erreur"),
                     QStringLiteral("Impossible de démarrer la surveillance en temps réel :\n%1")
                         .arg(QString::fromStdString(failure)));
        return;
    }
    // The session and lock reach the members only after a successful start; they then stay until
    // switch_monitoring_off.
    session_ = std::move(session);
    monitoring_lock_ = std::move(monitoring_lock);
    // Scheduled scans run only while monitoring is on: the runner is made here and dropped first
    // in switch_monitoring_off.
    scheduled_scans_ = schedule::start_runner(engine::current(),
                                              [](const std::string& line) { console::say(line); });

    monitoring_active = true;
    monitor_btn->setText(QStringLiteral("Désactiver la Surveillance en temps réel"));
    monitor_btn->setObjectName(QStringLiteral("redButton"));
    // Set again because the button's new object name matches a different style rule.
    apply_stylesheet();
    // Passes the shown scan state so the tray keeps showing a scan already running.
    update_tray_icon(scan_shown_running_);
    // The notice is shown only while the tray icon is up.
    if (tray_icon != nullptr && tray_icon->isVisible())
        tray_icon->showMessage(QStringLiteral("Korvane"),
                               QStringLiteral("Surveillance en temps réel active."),
                               QSystemTrayIcon::Information, 1500);
}

// Tears down in the reverse of switch_monitoring_on: scheduled scans, then the session (stopped
// before it is destroyed), then the lock, so the lock is held until watching has ended.
void KorvaneWindow::switch_monitoring_off() {
    scheduled_scans_.reset();
    if (session_) {
        session_->stop();
        session_.reset();
    }
    monitoring_lock_.reset();
    monitoring_active = false;
    monitor_btn->setText(QStringLiteral("Activer la Surveillance en temps réel"));
    monitor_btn->setObjectName(QStringLiteral("blueButton"));
    apply_stylesheet();
    update_tray_icon(scan_shown_running_);
}

void KorvaneWindow::show_window() {
    // showNormal brings back a hidden or minimised window before it is raised and given focus.
    showNormal();
    activateWindow();
    raise();
}

void KorvaneWindow::on_tray_activated(QSystemTrayIcon::ActivationReason reason) {
    // Only a click or a double click toggles the window; a context request is left to the menu.
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
    // A visible, unminimised window is hidden; a hidden or minimised one is brought back.
    if (isVisible() && !isMinimized())
        hide();
    else
        show_window();
}

void KorvaneWindow::force_quit() {
    // The flag makes closeEvent switch monitoring off first, so the close is accepted instead of
    // hiding the window.
    _force_quit = true;
    close();
}

// False before any scan, and also once the thread has ended, even while its object is still held.
bool KorvaneWindow::scan_thread_running() const { return scan_thread && scan_thread->isRunning(); }

// The whole home: "~" is the worker's only target.
void KorvaneWindow::start_scan() { start_scan_thread(std::make_unique<ScanWorkerThread>("~")); }

void KorvaneWindow::scan_paths(const std::vector<std::string>& paths) {
    // An empty list, from a cancelled chooser or a command line without paths, starts nothing.
    if (paths.empty()) return;
    start_scan_thread(std::make_unique<ScanWorkerThread>(paths));
}

void KorvaneWindow::choose_and_scan_folder() {
    // Ignored while a scan runs or its end is still unhandled, so no chooser opens for a scan that
    // could not start.
    if (scan_thread_running() || scan_shown_running_) return;
    scan_paths(choose_scan_targets(this, ScanChoice::folder));
}

void KorvaneWindow::choose_and_scan_files() {
    if (scan_thread_running() || scan_shown_running_) return;
    scan_paths(choose_scan_targets(this, ScanChoice::files));
}

void KorvaneWindow::set_scan_buttons_enabled(bool enabled) {
    start_scan_btn->setEnabled(enabled);
    scan_folder_btn->setEnabled(enabled);
    scan_files_btn->setEnabled(enabled);
}

void KorvaneWindow::start_scan_thread(std::unique_ptr<ScanWorkerThread> thread) {
    // The previous thread is replaced only once its end has been handled, so no queued
    // signal of it can arrive after it is gone.
    if (scan_thread_running() || scan_shown_running_) return;
    set_scan_buttons_enabled(false);
    stop_scan_btn->setEnabled(true);
    progress_bar->show();
    scan_status_label->setText(QStringLiteral("Initialisation du scan..."));
    // Set before the thread starts and cleared only in on_scan_finished, so a request made between
    // the thread's end and that handler is refused.
    scan_shown_running_ = true;
    update_tray_icon(true);

    // Both flags were clear, so any previous thread has ended: wait returns at once and the
    // unique_ptr can destroy it without ending the process.
    if (scan_thread) scan_thread->wait();
    scan_thread = std::move(thread);
    // Emitted from the worker's thread, these signals are queued, so the slots run on the GUI
    // thread.
    connect(scan_thread.get(), &ScanWorkerThread::progress_updated, this,
            [this](int count, const QString& file, int threats) {
                on_scan_progress(count, file, threats);
            });
    // on_scan_gaps only stores its text; on_scan_finished appends it to the summary and clears it.
    connect(scan_thread.get(), &ScanWorkerThread::scan_gaps, this,
            [this](int not_analysed, int unchecked, const QString& why, bool local_only) {
                on_scan_gaps(not_analysed, unchecked, why, local_only);
            });
    connect(scan_thread.get(), &ScanWorkerThread::scan_finished, this,
            [this](bool success, int count, int threats) {
                on_scan_finished(success, count, threats);
            });
    scan_thread->start();
}

void KorvaneWindow::stop_scan() {
    // Only asks the thread to stop; the scan buttons return in on_scan_finished once it has ended,
    // and Stop is disabled now so it is not pressed twice.
    if (!scan_thread_running()) return;
    scan_thread->stop();
    stop_scan_btn->setEnabled(false);
    scan_status_label->setText(QStringLiteral("Arrêt du scan en cours..."));
}

void KorvaneWindow::on_scan_progress(int count, const QString& current_file, int threats) {
    scan_status_label->setText(QStringLiteral("Fichiers analysés : %1 | Menaces : %2\nFichier : %3")
                                   .arg(count)
                                   .arg(threats)
                                   .arg(current_file));
}

void KorvaneWindow::on_scan_finished(bool success, int count, int threats) {
    scan_shown_running_ = false;
    set_scan_buttons_enabled(true);
    stop_scan_btn->setEnabled(false);
    progress_bar->hide();
    // 0 and 1 take the singular, e.g. 1 fichier analysé, 2 fichiers analysés.
    const QString files = count <= 1 ? QStringLiteral("%1 fichier analysé").arg(count)
                                     : QStringLiteral("%1 fichiers analysés").arg(count);
    const QString found = threats <= 1 ? QStringLiteral("%1 menace détectée").arg(threats)
                                       : QStringLiteral("%1 menaces détectées").arg(threats);
    const QString text = success ? QStringLiteral("Scan terminé. %1, %2.")
                                 : QStringLiteral("Scan interrompu. %1, %2.");
    // Each gap line begins with its own line break, so each goes under the summary; clearing keeps
    // one scan's gaps out of the next scan's text.
    scan_status_label->setText(text.arg(files, found) + scan_gaps_text_);
    scan_gaps_text_.clear();
    update_tray_icon(false);
    // Reloaded now so files moved by this scan show without waiting for the timer.
    refresh_quarantine();
}

void KorvaneWindow::on_scan_gaps(int not_analysed, int unchecked, const QString& unchecked_why,
                                 bool local_only) {
    QString text;
    if (not_analysed > 0) {
        text += not_analysed == 1
                    ? QStringLiteral("\n1 fichier n'a pas pu être analysé.")
                    : QStringLiteral("\n%1 fichiers n'ont pas pu être analysés.").arg(not_analysed);
    }
    // With one file the reason fills %1; with more, the count takes %1 and the reason %2.
    if (unchecked > 0) {
        text +=
            unchecked == 1
                ? QStringLiteral("\n1 fichier sans verdict de VirusTotal (%1).").arg(unchecked_why)
                : QStringLiteral("\n%1 fichiers sans verdict de VirusTotal (%2).")
                      .arg(QString::number(unchecked), unchecked_why);
    }
    if (local_only)
        text += QStringLiteral(
            "\nSans clé d'API : seule la signature de test locale a été recherchée.");
    scan_gaps_text_ = text;
}

void KorvaneWindow::closeEvent(QCloseEvent* event) {
    // A forced quit switches protection off and then closes like an idle window.
    if (_force_quit && monitoring_active) toggle_monitoring();
    // Saved on every close, whether the window then hides or really closes.
    window_geometry::save(*this);
    if (monitoring_active) {
        // Ignoring the event keeps the window, and the monitoring it owns, alive.
        event->ignore();
        // Hidden, the window comes back through the tray icon; without one it would be
        // out of reach while it watches on, so it goes to the task bar instead.
        if (!can_hide_to_tray()) {
            showMinimized();
            return;
        }
        hide();
        if (tray_icon != nullptr && tray_icon->isVisible())
            tray_icon->showMessage(
                QStringLiteral("Korvane"),
                QStringLiteral(
                    "L'antivirus continue de surveiller votre système en tâche de fond."),
                QSystemTrayIcon::Information, 2000);
        return;
    }
    // A running scan is asked to stop and waited for, as in the destructor.
    if (scan_thread_running()) {
        scan_thread->stop();
        scan_thread->wait();
    }
    // Hidden so the icon does not linger in the panel after the loop ends.
    if (tray_icon != nullptr) tray_icon->hide();
    event->accept();
    end_event_loop();
}

bool KorvaneWindow::can_hide_to_tray() const {
    // The icon is made only once a panel that shows it is there.
    return tray_icon != nullptr && tray_icon->isVisible();
}

// Called when another launch hands over its paths; a scan already running means those paths start
// nothing.
void KorvaneWindow::activate_from_elsewhere(const std::vector<std::string>& paths) {
    show_window();
    scan_paths(paths);
}

void KorvaneWindow::dragEnterEvent(QDragEnterEvent* event) {
    // Only a drop that can_scan_drop approves is accepted here, which is what lets dropEvent be
    // called for it.
    if (event->mimeData() != nullptr && can_scan_drop(*event->mimeData()))
        event->acceptProposedAction();
}

void KorvaneWindow::dropEvent(QDropEvent* event) {
    if (event->mimeData() == nullptr) return;
    const std::vector<std::string> paths = dropped_scan_targets(*event->mimeData());
    // A drop with no usable path is left unaccepted.
    if (paths.empty()) return;
    event->acceptProposedAction();
    scan_paths(paths);
}

// Every end of the window process goes through engine::end_process with the given status.
void end_gui_process(int status) { engine::end_process(status); }

int run_native_gui(int argc, char** argv, const std::vector<std::string>& paths_to_scan) {
    std::unique_ptr<QApplication> own_app;
    // An application made by the caller is reused; otherwise one is made here and owned for this
    // call.
    if (QCoreApplication::instance() == nullptr)
        own_app = std::make_unique<QApplication>(argc, argv);
    // The name that panels show as the tray item's title (Qt gives them the application's
    // name, which is otherwise the program's file name).
    QCoreApplication::setApplicationName(QStringLiteral("Korvane"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Korvane"));
    if (auto icon = systray::get_app_icon()) QApplication::setWindowIcon(*icon);
    // qobject_cast rules out a core-only application, which has no widget texts to translate.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        install_toolkit_translations(*app);

    std::unique_ptr<single_instance::WindowInstance> instance;
    // Without a socket directory there is no single-instance check, and this window runs on its
    // own.
    if (const auto directory = single_instance::socket_directory(config::settings().BASE_DIR))
        instance = std::make_unique<single_instance::WindowInstance>(*directory, paths_to_scan);
    // Another window already runs and was handed the paths, so this process ends with status 0.
    if (instance && instance->role() == single_instance::WindowInstance::Role::handed_over) {
        console::say("[*] La fenêtre de Korvane est déjà ouverte : elle passe au premier plan.");
        end_gui_process(0);
    }
    int status;
    {
        // The window is destroyed at the end of this block, before end_gui_process, so its
        // destructor stops the scan and monitoring first.
        KorvaneWindow window;
        if (instance)
            QObject::connect(instance.get(), &single_instance::WindowInstance::activated, &window,
                             [&window](const std::vector<std::string>& paths) {
                                 window.activate_from_elsewhere(paths);
                             });
        // A logout (SIGTERM), or the terminal that started the window closing (SIGHUP),
        // quits as the tray menu's quit item does: protection switched off, the scan let
        // finish its file, then the process's one end writes out the cache. Ctrl+C still
        // ends the window at once.
        interrupt::catch_session_end();
        std::unique_ptr<QSocketNotifier> session_end;
        // A negative descriptor means there is nothing to watch, and the signals get no notifier
        // here.
        if (const int fd = interrupt::wake_fd(); fd >= 0) {
            session_end = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            QObject::connect(session_end.get(), &QSocketNotifier::activated, &window,
                             [&session_end, &window] {
                                 // Disabled at once so a descriptor that stays readable does not
                                 // call force_quit again on each pass of the loop.
                                 session_end->setEnabled(false);
                                 window.force_quit();
                             });
        }
        // Restored before show so the window first appears at its saved place and size.
        window_geometry::restore(window);
        window.show();
        // Paths from the command line are scanned at once; an empty list starts nothing.
        window.scan_paths(paths_to_scan);
        // exec returns once end_event_loop, or anything else, calls exit on the loop.
        status = QApplication::exec();
    }
    end_gui_process(status);
}

}  // namespace korvane::native_gui
