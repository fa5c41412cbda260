#pragma once
// The scheduled scan, set in the window: off, every day or every week on a chosen day, at
// an hour, on chosen folders (the home when none). Saving applies it as `korvane
// schedule` does: the user's systemd timer where it answers, else the monitoring process.
//
// Thread safety: the QApplication's thread only.

#include <QString>
#include <QWidget>
#include <functional>

class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;
class QTimeEdit;

namespace korvane::settings_ui {

// Test seam for the folder that "Ajouter un dossier…" asks for: when set, the hook's
// answer stands for the user's choice (empty for a cancelled dialog).
using FolderChoiceHook = std::function<QString()>;
void set_folder_choice_hook(FolderChoiceHook hook);

class SchedulePage : public QWidget {
    Q_OBJECT
public:
    explicit SchedulePage(QWidget* parent = nullptr);

    // Shows the saved schedule.
    void load();
    void add_folder();
    void remove_folder();
    // Applies what the page shows; the status line tells how it went.
    void save();

    QComboBox* frequency_box = nullptr;  // "Aucune", "Chaque jour", "Chaque semaine"
    QComboBox* weekday_box = nullptr;
    QTimeEdit* time_edit = nullptr;
    QListWidget* folder_list = nullptr;
    QPushButton* add_folder_btn = nullptr;
    QPushButton* remove_folder_btn = nullptr;
    QPushButton* save_btn = nullptr;
    QLabel* status_label = nullptr;

private:
    void update_enabled_();
};

}  // namespace korvane::settings_ui
