#pragma once
// The window's settings page: the VirusTotal key (masked unless asked, checked with one
// counted lookup off the window's thread, saved into ~/.config/korvane/.env), the quota
// used today and this month as the quota file tells it, the watched roots, the last scan
// of the history, and the files the user chose to leave alone (the allow-list by digest),
// listed and editable. `show_settings_window` opens it beside the history and the
// schedule, in a window of their own.
//
// Thread safety: everything here runs on the QApplication's thread; the key check runs
// on a thread of its own and hands its answer back through the event loop.

#include <QString>
#include <QWidget>
#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTimer;

namespace korvane::settings_ui {

// Test seam for the questions that the page asks (a digest to allow and its name): when
// set, the hook answers instead of a dialog; an empty text stands for "Annuler".
using TextDialogHook = std::function<QString(const QString& label)>;
void set_text_dialog_hook(TextDialogHook hook);

class SettingsPage : public QWidget {
    Q_OBJECT
public:
    explicit SettingsPage(QWidget* parent = nullptr);

    // Reads the quota file, the history and the allow-list again.
    void refresh();
    void check_key();
    void save_key();
    void add_allowed();
    void remove_allowed();

    QLineEdit* key_edit = nullptr;
    QCheckBox* show_key_box = nullptr;
    QPushButton* check_btn = nullptr;
    QPushButton* save_btn = nullptr;
    QLabel* key_status_label = nullptr;
    QLabel* key_result_label = nullptr;
    QLabel* quota_label = nullptr;
    QLabel* roots_label = nullptr;
    QLabel* last_scan_label = nullptr;
    QTableWidget* allowed_table = nullptr;
    QPushButton* add_allowed_btn = nullptr;
    QPushButton* remove_allowed_btn = nullptr;
    QLabel* allowed_result_label = nullptr;

signals:
    // The key check has ended and `key_result_label` shows its answer.
    void key_checked();

private:
    QTimer* refresh_timer_ = nullptr;
};

// The settings, the history and the schedule in one window beside `parent`, opened once:
// a second call brings the open one to the front.
void show_settings_window(QWidget* parent);

// The style of these pages: the window's dark look, for their inputs as well.
QString pages_stylesheet();

}  // namespace korvane::settings_ui
