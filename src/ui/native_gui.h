#pragma once
// The desktop window: the real-time monitoring switch, the full scan of the home
// directory or of what the user chooses (a folder, files, or what is dropped onto the
// window) with its live status line, the quarantine manager (restore, restore and stop
// reporting, restore elsewhere, delete for good, several rows at once), and a tray icon
// whose menu repeats the main commands. While monitoring is on, closing the window only
// hides it into the tray; without a tray to come back from, it is minimised instead.
// There is one window per user (ui/single_instance.h): a later `korvane gui PATH…` hands
// its paths to it.
//
// The tray icon is made once the desktop has a panel that shows tray icons: at once when
// one is there, else when one comes (a window opened at login, before the panel). Qt
// chooses the tray protocol of an icon once, when it is made, so an icon made before a
// StatusNotifier panel would never be seen by it. Until the icon is there, a close with
// monitoring on still only hides the window, as on a desktop without any panel.
//
// Choices made here, each for the user's sake:
//  - switching monitoring off also ends that switch-on's removable-media thread (through
//    its stop event), so switching on and off does not pile up pollers;
//  - while a scan runs, the tray keeps its scanning look when the switch flips;
//  - the selected quarantine ID stays selected across the periodic table refresh;
//  - a watcher that cannot start is reported in a warning box, the workers are stopped
//    again and the switch stays off;
//  - monitoring takes the single-instance lock of the background monitor, so that one
//    process at a time watches the user's files; refused, the switch stays off and says
//    which one watches already.
//
// Thread safety: everything here runs on the QApplication's thread. The scan thread
// talks to the window only through queued signals.

#include <QMainWindow>
#include <QMessageBox>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/monitoring/monitoring_session.h"
#include "core/schedule/schedule.h"
#include "platform/inotify_watcher.h"
#include "ui/scan_worker.h"
#include "utils/lock.h"

class QAction;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QTimer;

namespace korvane::tray_host {
class TrayHostWatch;
}

namespace korvane::native_gui {

// Test seam for the window's message boxes: when set, each box goes to the hook instead
// of being shown (and answered by its OK button at once). An empty function restores
// the real boxes.
using MessageBoxHook =
    std::function<void(QMessageBox::Icon icon, const QString& title, const QString& text)>;
void set_message_box_hook(MessageBoxHook hook);

// Test seam for the folder that "Restaurer vers…" asks for: when set, the hook's answer
// stands for the user's choice (an empty text for a cancelled dialog). An empty function
// restores the real dialog.
using FolderDialogHook = std::function<QString()>;
void set_folder_dialog_hook(FolderDialogHook hook);

// Test seam for the window's questions (a restore or a delete to confirm): when set, the
// hook's answer stands for the user's (true: yes). Without one, while a message box hook
// is set, each question goes to that hook with the icon `Question` and is answered yes.
using QuestionHook = std::function<bool(const QString& title, const QString& text)>;
void set_question_hook(QuestionHook hook);

class KorvaneWindow : public QMainWindow {
    Q_OBJECT
public:
    KorvaneWindow();
    ~KorvaneWindow() override;

    void init_ui();
    void apply_stylesheet();
    void init_tray_icon();
    // A panel that shows tray icons is there: the tray icon is made, once, with the
    // window's current look (monitoring, scan under way).
    void on_tray_host_appeared();
    void update_tray_icon(bool is_scanning = false);

    void toggle_monitoring();
    void show_window();
    void on_tray_activated(QSystemTrayIcon::ActivationReason reason);
    void force_quit();

    void start_scan();
    // Scans what the user chose (folders and files), as the full scan runs; does nothing
    // while a scan runs, or with nothing to scan.
    void scan_paths(const std::vector<std::string>& paths);
    void choose_and_scan_folder();
    void choose_and_scan_files();
    void stop_scan();
    void on_scan_progress(int count, const QString& current_file, int threats);
    void on_scan_finished(bool success, int count, int threats);
    // What the scan that ends next could not check; told with its last status.
    void on_scan_gaps(int not_analysed, int unchecked, const QString& unchecked_why,
                      bool local_only);

    void refresh_quarantine();
    void restore_selected();
    // Restores the selected entry into a folder that the user chooses: the way out when
    // its own place refuses it.
    void restore_selected_to();
    // Restores the selected entries and lets their digests pass from now on.
    void restore_selected_and_allow();
    // Deletes the selected entries for good, once the user has confirmed.
    void delete_selected();

    // A later `korvane gui` asked for the window: it comes to the front and scans the
    // paths it was handed.
    void activate_from_elsewhere(const std::vector<std::string>& paths);
    // Whether a close while monitoring may hide the window: only with a tray icon shown
    // to bring it back.
    bool can_hide_to_tray() const;

    bool _force_quit = false;
    bool monitoring_active = false;
    std::shared_ptr<watch::Observer> observer;
    std::unique_ptr<ScanWorkerThread> scan_thread;

    QPushButton* monitor_btn = nullptr;
    QPushButton* start_scan_btn = nullptr;
    QPushButton* stop_scan_btn = nullptr;
    QPushButton* scan_folder_btn = nullptr;
    QPushButton* scan_files_btn = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* scan_status_label = nullptr;
    QTableWidget* quarantine_table = nullptr;
    QPushButton* restore_btn = nullptr;
    QPushButton* restore_to_btn = nullptr;
    QPushButton* restore_allow_btn = nullptr;
    QPushButton* delete_btn = nullptr;
    QTimer* refresh_timer = nullptr;
    QSystemTrayIcon* tray_icon = nullptr;
    QAction* tray_monitor_action = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void switch_monitoring_on();
    void switch_monitoring_off();
    bool scan_thread_running() const;
    void start_scan_thread(std::unique_ptr<ScanWorkerThread> thread);
    void show_message(QMessageBox::Icon icon, const QString& title, const QString& text);
    bool ask(const QString& title, const QString& text);
    // Restores the selected entries (into `folder` when given) once the user confirms,
    // says where each went, and lets the digests of those restored pass when `allow`.
    void restore_entries(const std::optional<std::string>& folder, bool allow);
    void set_scan_buttons_enabled(bool enabled);

    // The current switch-on; empty while monitoring is off.
    std::unique_ptr<monitoring::MonitoringSession> session_;
    // True from `start_scan` until its end signal has been handled.
    bool scan_shown_running_ = false;
    QString scan_gaps_text_;
    // Looks for a tray host until the tray icon has been made; gone afterwards.
    tray_host::TrayHostWatch* tray_hosts_ = nullptr;
    // Held while monitoring is on: the same lock as the background monitor's.
    std::optional<lock::InstanceLock> monitoring_lock_;
    // The scheduled scan, when no systemd timer runs it: it runs while the window watches.
    std::unique_ptr<schedule::Runner> scheduled_scans_;
};

// Creates the QApplication (or takes the existing one), gives it the application icon,
// and either hands `paths_to_scan` to the user's window that runs already (then ends with
// status 0), or shows the window, starts the scan of `paths_to_scan` when there are any,
// and runs the event loop; then ends the process with the loop's exit code through
// `end_gui_process`: it never returns.
int run_native_gui(int argc, char** argv, const std::vector<std::string>& paths_to_scan = {});

// Ends the window's process as the background monitor ends: once a quarantine move under
// way has finished, without static destructors. A worker given up after its 1-second
// wait at switch-off may still be inside an analysis, using the shared cache, quota
// limiter and settings, which must not be destroyed under it.
[[noreturn]] void end_gui_process(int status);

}  // namespace korvane::native_gui
