#include "ui/native_gui.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>

#include "cli/interrupt.h"
#include "config.h"
#include "core/engine/engine.h"
#include "core/quarantine/quarantine.h"
#include "ui/settings_page.h"
#include "ui/systray.h"
#include "ui/tray_host.h"

namespace korvane::native_gui {

namespace {

MessageBoxHook& message_box_hook() {
    static MessageBoxHook hook;
    return hook;
}

FolderDialogHook& folder_dialog_hook() {
    static FolderDialogHook hook;
    return hook;
}

const QString FONT_STACK =
    QStringLiteral(R"(-apple-system, "SF Pro Text", "Helvetica Neue", "Segoe UI", sans-serif)");

QString window_stylesheet() {
    return QStringLiteral(
               "QMainWindow { background-color: #161618; }\n"
               "QLabel { color: #ffffff; font-family: %1; }\n"
               "QLabel#titleLabel { font-size: 28px; font-weight: bold; }\n"
               "QLabel#sectionTitle { font-size: 18px; font-weight: bold; "
               "margin-bottom: 10px; }\n"
               "QFrame#card { background-color: #1e1e24; border-radius: 14px; "
               "border: 1px solid rgba(255, 255, 255, 0.08); }\n"
               "QPushButton { font-family: %1; font-size: 14px; font-weight: bold; "
               "color: #ffffff; border-radius: 8px; padding: 10px 15px; border: none; }\n"
               "QPushButton#blueButton { background-color: #0a84ff; }\n"
               "QPushButton#blueButton:hover { background-color: #0070e0; }\n"
               "QPushButton#greenButton { background-color: #30d158; }\n"
               "QPushButton#greenButton:hover { background-color: #28b84d; }\n"
               "QPushButton#redButton { background-color: #ff453a; }\n"
               "QPushButton#redButton:hover { background-color: #e0382d; }\n"
               "QPushButton:disabled { background-color: #8e8e93; color: #d1d1d6; }\n"
               "QProgressBar { background-color: #2c2c2e; border-radius: 4px; "
               "height: 8px; }\n"
               "QProgressBar::chunk { background-color: #30d158; border-radius: 4px; }\n"
               "QTableWidget { background-color: #161618; color: #ffffff; "
               "gridline-color: #2c2c2e; border: 1px solid rgba(255, 255, 255, 0.08); "
               "border-radius: 8px; }\n"
               "QHeaderView::section { background-color: #1e1e24; color: #8e8e93; "
               "padding: 5px; border: none; border-bottom: 1px solid #2c2c2e; "
               "border-right: 1px solid #2c2c2e; }\n"
               "QTableWidget::item:selected { background-color: #0a84ff; }\n")
        .arg(FONT_STACK);
}

QString from_utf8(const std::string& text) { return QString::fromStdString(text); }

// A quarantine ID is a file name: bytes that need not be UTF-8. The cell shows it as
// text (invalid bytes become U+FFFD), and keeps the bytes themselves beside it.
constexpr int ID_BYTES_ROLE = Qt::UserRole;

QTableWidgetItem* make_id_item(const std::string& id) {
    auto* item = new QTableWidgetItem(from_utf8(id));
    item->setData(ID_BYTES_ROLE, QByteArray::fromStdString(id));
    return item;
}

// The ID a cell stands for: its bytes while it shows them, else its text.
QByteArray id_of(const QTableWidgetItem& item) {
    QByteArray bytes = item.data(ID_BYTES_ROLE).toByteArray();
    if (!bytes.isNull() && item.text() == QString::fromUtf8(bytes)) return bytes;
    return item.text().toUtf8();
}

// The window is the application's last window, but a hidden window's close does not
// count as the last one closing: the loop is ended outright. Only a running loop is told,
// since telling none would make the next loop on this thread return at once.
void end_event_loop() {
    if (QThread::currentThread()->loopLevel() > 0) QCoreApplication::exit(0);
}

}  // namespace

void set_message_box_hook(MessageBoxHook hook) { message_box_hook() = std::move(hook); }

void set_folder_dialog_hook(FolderDialogHook hook) { folder_dialog_hook() = std::move(hook); }

KorvaneWindow::KorvaneWindow() : QMainWindow(nullptr) {
    setWindowTitle(QStringLiteral("Korvane"));
    setMinimumSize(800, 600);
    if (auto icon = systray::get_app_icon()) setWindowIcon(*icon);
    init_ui();
    apply_stylesheet();
    // Nothing asks Qt whether a tray exists before a host is known: its first answer
    // about the session bus would stand for the whole process.
    tray_hosts_ = new tray_host::TrayHostWatch(this);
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
    if (monitoring_active) switch_monitoring_off();
}

void KorvaneWindow::init_ui() {
    auto* central = new QWidget(this);
    setCentralWidget(central);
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

    monitor_btn =
        new QPushButton(QStringLiteral("Activer la Surveillance en temps réel"), controls);
    monitor_btn->setObjectName(QStringLiteral("blueButton"));
    connect(monitor_btn, &QPushButton::clicked, this, [this] { toggle_monitoring(); });
    controls_layout->addWidget(monitor_btn);

    auto* scan_row = new QHBoxLayout;
    start_scan_btn = new QPushButton(QStringLiteral("Lancer un scan complet"), controls);
    start_scan_btn->setObjectName(QStringLiteral("greenButton"));
    connect(start_scan_btn, &QPushButton::clicked, this, [this] { start_scan(); });
    stop_scan_btn = new QPushButton(QStringLiteral("Arrêter le scan"), controls);
    stop_scan_btn->setObjectName(QStringLiteral("redButton"));
    stop_scan_btn->setEnabled(false);
    connect(stop_scan_btn, &QPushButton::clicked, this, [this] { stop_scan(); });
    scan_row->addWidget(start_scan_btn);
    scan_row->addWidget(stop_scan_btn);
    controls_layout->addLayout(scan_row);

    progress_bar = new QProgressBar(controls);
    progress_bar->setRange(0, 0);
    progress_bar->setTextVisible(false);
    progress_bar->hide();
    controls_layout->addWidget(progress_bar);

    scan_status_label = new QLabel(QString(), controls);
    scan_status_label->setWordWrap(true);
    controls_layout->addWidget(scan_status_label);
    main_layout->addWidget(controls);

    auto* quarantine_card = new QFrame(central);
    quarantine_card->setObjectName(QStringLiteral("card"));
    auto* quarantine_layout = new QVBoxLayout(quarantine_card);
    auto* section = new QLabel(QStringLiteral("Zone de Quarantaine"), quarantine_card);
    section->setObjectName(QStringLiteral("sectionTitle"));
    quarantine_layout->addWidget(section);

    quarantine_table = new QTableWidget(0, 3, quarantine_card);
    quarantine_table->setHorizontalHeaderLabels(
        {QStringLiteral("ID"), QStringLiteral("Fichier d'origine"), QStringLiteral("Date")});
    quarantine_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    quarantine_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    quarantine_table->setSelectionMode(QAbstractItemView::SingleSelection);
    quarantine_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    quarantine_layout->addWidget(quarantine_table);

    auto* restore_row = new QHBoxLayout();
    restore_btn = new QPushButton(QStringLiteral("Restaurer la sélection"), quarantine_card);
    restore_btn->setObjectName(QStringLiteral("blueButton"));
    connect(restore_btn, &QPushButton::clicked, this, [this] { restore_selected(); });
    restore_row->addWidget(restore_btn);
    restore_to_btn = new QPushButton(QStringLiteral("Restaurer vers…"), quarantine_card);
    restore_to_btn->setObjectName(QStringLiteral("blueButton"));
    connect(restore_to_btn, &QPushButton::clicked, this, [this] { restore_selected_to(); });
    restore_row->addWidget(restore_to_btn);
    quarantine_layout->addLayout(restore_row);
    main_layout->addWidget(quarantine_card);

    refresh_timer = new QTimer(this);
    connect(refresh_timer, &QTimer::timeout, this, [this] { refresh_quarantine(); });
    refresh_timer->start(2000);
    refresh_quarantine();
}

void KorvaneWindow::apply_stylesheet() { setStyleSheet(window_stylesheet()); }

void KorvaneWindow::on_tray_host_appeared() {
    if (tray_hosts_ == nullptr) return;
    // Its X connection and bus watches serve no more; it may be inside its own signal.
    tray_hosts_->disconnect(this);
    tray_hosts_->deleteLater();
    tray_hosts_ = nullptr;
    init_tray_icon();
}

void KorvaneWindow::init_tray_icon() {
    try {
        tray_icon = new QSystemTrayIcon(this);
        auto* menu = new QMenu(this);
        // The menu is a top-level widget: it belongs to the window through ownership
        // only, and goes with the tray icon.
        connect(tray_icon, &QObject::destroyed, menu, &QObject::deleteLater);

        auto* open_action = new QAction(QStringLiteral("🖥️ Ouvrir Korvane"), this);
        connect(open_action, &QAction::triggered, this, [this] { show_window(); });
        auto* scan_action = new QAction(QStringLiteral("🚀 Lancer un scan"), this);
        connect(scan_action, &QAction::triggered, this, [this] { start_scan(); });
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
        delete tray_icon;
        tray_icon = nullptr;
    }
}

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
    auto session = std::make_unique<monitoring::MonitoringSession>(
        config::settings().MONITORED_DIRS, monitoring::MonitoringSession::Options{});
    observer = session->observer();
    if (const std::string failure = session->start_failure(); !failure.empty()) {
        session->stop();
        show_message(QMessageBox::Warning, QStringLiteral("Erreur"),
                     QStringLiteral("Impossible de démarrer la surveillance en temps réel :\n%1")
                         .arg(from_utf8(failure)));
        return;
    }
    session_ = std::move(session);

    monitoring_active = true;
    monitor_btn->setText(QStringLiteral("Désactiver la Surveillance en temps réel"));
    monitor_btn->setObjectName(QStringLiteral("redButton"));
    apply_stylesheet();
    update_tray_icon(scan_shown_running_);
    if (tray_icon != nullptr && tray_icon->isVisible())
        tray_icon->showMessage(QStringLiteral("Korvane"),
                               QStringLiteral("Surveillance en temps réel active."),
                               QSystemTrayIcon::Information, 1500);
}

void KorvaneWindow::switch_monitoring_off() {
    if (session_) {
        session_->stop();
        session_.reset();
    }
    monitoring_active = false;
    monitor_btn->setText(QStringLiteral("Activer la Surveillance en temps réel"));
    monitor_btn->setObjectName(QStringLiteral("blueButton"));
    apply_stylesheet();
    update_tray_icon(scan_shown_running_);
}

void KorvaneWindow::show_window() {
    showNormal();
    activateWindow();
    raise();
}

void KorvaneWindow::on_tray_activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
    if (isVisible() && !isMinimized())
        hide();
    else
        show_window();
}

void KorvaneWindow::force_quit() {
    _force_quit = true;
    close();
}

bool KorvaneWindow::scan_thread_running() const { return scan_thread && scan_thread->isRunning(); }

void KorvaneWindow::start_scan() {
    // The previous thread is replaced only once its end has been handled, so no queued
    // signal of it can arrive after it is gone.
    if (scan_thread_running() || scan_shown_running_) return;
    start_scan_btn->setEnabled(false);
    stop_scan_btn->setEnabled(true);
    progress_bar->show();
    scan_status_label->setText(QStringLiteral("Initialisation du scan..."));
    scan_shown_running_ = true;
    update_tray_icon(true);

    if (scan_thread) scan_thread->wait();
    scan_thread = std::make_unique<ScanWorkerThread>("~");
    connect(scan_thread.get(), &ScanWorkerThread::progress_updated, this,
            [this](int count, const QString& file, int threats) {
                on_scan_progress(count, file, threats);
            });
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
    start_scan_btn->setEnabled(true);
    stop_scan_btn->setEnabled(false);
    progress_bar->hide();
    const QString files = count <= 1 ? QStringLiteral("%1 fichier analysé").arg(count)
                                     : QStringLiteral("%1 fichiers analysés").arg(count);
    const QString found = threats <= 1 ? QStringLiteral("%1 menace détectée").arg(threats)
                                       : QStringLiteral("%1 menaces détectées").arg(threats);
    const QString text = success ? QStringLiteral("Scan terminé. %1, %2.")
                                 : QStringLiteral("Scan interrompu. %1, %2.");
    scan_status_label->setText(text.arg(files, found) + scan_gaps_text_);
    scan_gaps_text_.clear();
    update_tray_icon(false);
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

void KorvaneWindow::refresh_quarantine() {
    // Rebuilt whole every 2 seconds: painting and per-row layout are held back until the
    // rows are in, and the selection is carried over by quarantine ID.
    QByteArray selected_id;
    if (const auto selected = quarantine_table->selectedItems(); !selected.isEmpty())
        if (QTableWidgetItem* id_item = quarantine_table->item(selected.first()->row(), 0))
            selected_id = id_of(*id_item);

    quarantine_table->setUpdatesEnabled(false);
    try {
        const quarantine::QuarantineMetadata metadata = quarantine::load_quarantine_metadata();
        quarantine_table->setRowCount(0);
        if (!metadata.empty()) {
            quarantine_table->setRowCount(static_cast<int>(metadata.size()));
            int row = 0;
            int selected_row = -1;
            for (const auto& [id, entry] : metadata) {
                if (!selected_id.isEmpty() && selected_row < 0 && selected_id.toStdString() == id)
                    selected_row = row;
                quarantine_table->setItem(row, 0, make_id_item(id));
                quarantine_table->setItem(
                    row, 1,
                    new QTableWidgetItem(entry.original_name ? from_utf8(*entry.original_name)
                                                             : QStringLiteral("Inconnu")));
                quarantine_table->setItem(
                    row, 2,
                    new QTableWidgetItem(entry.quarantined_at ? from_utf8(*entry.quarantined_at)
                                                              : QStringLiteral("Inconnue")));
                ++row;
            }
            if (selected_row >= 0) quarantine_table->selectRow(selected_row);
        }
    } catch (...) {
        // The rows made so far stay.
    }
    quarantine_table->setUpdatesEnabled(true);
}

std::optional<std::string> KorvaneWindow::selected_quarantine_id() {
    const auto selected = quarantine_table->selectedItems();
    if (selected.isEmpty()) {
        show_message(QMessageBox::Warning, QStringLiteral("Erreur"),
                     QStringLiteral("Veuillez sélectionner un fichier à restaurer."));
        return std::nullopt;
    }
    QByteArray id;
    if (QTableWidgetItem* item = quarantine_table->item(selected.first()->row(), 0))
        id = id_of(*item);
    return id.mid(id.lastIndexOf('/') + 1).toStdString();
}

void KorvaneWindow::restore_and_report(const std::string& id,
                                       const std::optional<std::string>& folder) {
    bool restored = false;
    try {
        restored = quarantine::restore_file(id, {.folder = folder});
    } catch (...) {
        restored = false;
    }
    if (restored) {
        show_message(QMessageBox::Information, QStringLiteral("Succès"),
                     QStringLiteral("Fichier restauré avec succès."));
        refresh_quarantine();
    } else {
        show_message(QMessageBox::Warning, QStringLiteral("Erreur"),
                     QStringLiteral("Échec de la restauration du fichier."));
    }
}

void KorvaneWindow::restore_selected() {
    if (auto id = selected_quarantine_id()) restore_and_report(*id, std::nullopt);
}

void KorvaneWindow::restore_selected_to() {
    // The entry is the one selected when the button was pressed, whatever the refresh
    // does while the dialog is open.
    const auto id = selected_quarantine_id();
    if (!id) return;
    const QString folder = folder_dialog_hook()
                               ? folder_dialog_hook()()
                               : QFileDialog::getExistingDirectory(
                                     this, QStringLiteral("Restaurer vers…"), QDir::homePath());
    if (folder.isEmpty()) return;
    // A folder's name is bytes: the dialog's text goes back to them as the system names it.
    restore_and_report(*id, QFile::encodeName(folder).toStdString());
}

void KorvaneWindow::show_message(QMessageBox::Icon icon, const QString& title,
                                 const QString& text) {
    if (const MessageBoxHook& hook = message_box_hook()) {
        hook(icon, title, text);
        return;
    }
    // The window's style sheet reaches its message boxes too, and its white label text
    // would stand on the box's light default background: the box gets the window's dark
    // card colour and a button that looks like one.
    QMessageBox box(icon, title, text, QMessageBox::Ok, this);
    box.setStyleSheet(
        QStringLiteral("QMessageBox { background-color: #1e1e24; }"
                       "QMessageBox QPushButton { background-color: #0a84ff; min-width: 80px; }"));
    box.exec();
}

void KorvaneWindow::closeEvent(QCloseEvent* event) {
    // A forced quit switches protection off and then closes like an idle window.
    if (_force_quit && monitoring_active) toggle_monitoring();
    if (monitoring_active) {
        event->ignore();
        hide();
        if (tray_icon != nullptr && tray_icon->isVisible())
            tray_icon->showMessage(
                QStringLiteral("Korvane"),
                QStringLiteral(
                    "L'antivirus continue de surveiller votre système en tâche de fond."),
                QSystemTrayIcon::Information, 2000);
        return;
    }
    if (scan_thread_running()) {
        scan_thread->stop();
        scan_thread->wait();
    }
    if (tray_icon != nullptr) tray_icon->hide();
    event->accept();
    end_event_loop();
}

void end_gui_process(int status) { engine::end_process(status); }

int run_native_gui(int argc, char** argv) {
    std::unique_ptr<QApplication> own_app;
    if (QCoreApplication::instance() == nullptr)
        own_app = std::make_unique<QApplication>(argc, argv);
    if (auto icon = systray::get_app_icon()) QApplication::setWindowIcon(*icon);
    int status;
    {
        KorvaneWindow window;
        // A logout (SIGTERM), or the terminal that started the window closing (SIGHUP),
        // quits as the tray menu's quit item does: protection switched off, the scan let
        // finish its file, then the process's one end writes out the cache. Ctrl+C still
        // ends the window at once.
        interrupt::catch_session_end();
        std::unique_ptr<QSocketNotifier> session_end;
        if (const int fd = interrupt::wake_fd(); fd >= 0) {
            session_end = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            QObject::connect(session_end.get(), &QSocketNotifier::activated, &window,
                             [&session_end, &window] {
                                 session_end->setEnabled(false);
                                 window.force_quit();
                             });
        }
        window.show();
        status = QApplication::exec();
    }
    end_gui_process(status);
}

}  // namespace korvane::native_gui
