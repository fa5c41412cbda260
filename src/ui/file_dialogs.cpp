/*
 * Builds the folder and file choosers on one shared routine that runs a modal QFileDialog with its
 * own style sheet and returns what was picked, and loads Qt's French translations for the
 * toolkit's own texts. choose_folder and choose_files differ only in the file mode they pass. A
 * cancelled dialog gives an empty list, which choose_folder turns into an empty string.
 */
#include "ui/file_dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace korvane::native_gui {

namespace {

// exec below blocks on the caller's stack until the dialog is accepted or cancelled, so the
// returned list is complete when this returns.
QStringList run_chooser(QWidget* parent, const QString& title, const QString& start,
                        QFileDialog::FileMode mode) {
    QFileDialog dialog(parent, title, start);
    dialog.setFileMode(mode);
    // ShowDirsOnly is set only in folder mode: with ExistingFiles it would hide the very files to
    // be chosen.
    if (mode == QFileDialog::Directory) dialog.setOption(QFileDialog::ShowDirsOnly);
    // The dialog's own sheet is nearer to its children than the window's, so its rules win over
    // those the window's sheet cascades down.
    dialog.setStyleSheet(file_dialog_stylesheet());
    // Anything but Accepted (Cancel, Escape, the close box) gives an empty list, which both
    // callers read as a cancel.
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles();
}

}  // namespace

QString choose_folder(QWidget* parent, const QString& title, const QString& start) {
    const QStringList chosen = run_chooser(parent, title, start, QFileDialog::Directory);
    // first() is reached only on a non-empty list, so a cancel gives a null QString and never an
    // out-of-range access.
    return chosen.isEmpty() ? QString() : chosen.first();
}

QStringList choose_files(QWidget* parent, const QString& title, const QString& start) {
    return run_chooser(parent, title, start, QFileDialog::ExistingFiles);
}

bool install_toolkit_translations(QApplication& app) {
    // Parented to the application so that, once installed, it lives as long as the app; a failed
    // load deletes it at once instead.
    auto* translator = new QTranslator(&app);
    // Looks under Qt's installed translations directory for a file whose name is qtbase, the "_"
    // separator, then one of the French locale's UI language names.
    if (!translator->load(QLocale(QLocale::French), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    // installTranslator's own result is passed on, so true means the file was both loaded and
    // installed.
    return QApplication::installTranslator(translator);
}

QString file_dialog_stylesheet() {
    // Every kind of widget that the window's sheet styles is named here, so that none
    // keeps white text on the dialog's light ground, or the window's large buttons.
    return QStringLiteral(
        "QFileDialog { background-color: #1e1e24; }\n"
        "QFileDialog QLabel, QFileDialog QCheckBox { color: #ffffff; font-size: 13px; "
        "font-weight: normal; }\n"
        "QFileDialog QPushButton { background-color: #0a84ff; color: #ffffff; font-size: 13px; "
        "font-weight: bold; border-radius: 6px; border: none; padding: 6px 14px; }\n"
        "QFileDialog QPushButton:disabled { background-color: #3a3a3c; color: #8e8e93; }\n"
        "QFileDialog QPushButton:focus { border: 2px solid #ffd60a; padding: 4px 12px; }\n"
        "QFileDialog QToolButton { background-color: #2c2c2e; color: #ffffff; border: none; "
        "border-radius: 4px; padding: 3px; }\n"
        "QFileDialog QLineEdit, QFileDialog QComboBox { background-color: #2c2c2e; "
        "color: #ffffff; border: 1px solid #3a3a3c; border-radius: 4px; padding: 4px; }\n"
        "QFileDialog QComboBox QAbstractItemView { background-color: #2c2c2e; color: #ffffff; "
        "selection-background-color: #0a84ff; }\n"
        "QFileDialog QTreeView, QFileDialog QListView { background-color: #161618; "
        "color: #ffffff; border: 1px solid #3a3a3c; selection-background-color: #0a84ff; "
        "selection-color: #ffffff; }\n"
        "QFileDialog QHeaderView::section { background-color: #1e1e24; color: #d1d1d6; "
        "padding: 4px; border: none; border-bottom: 1px solid #2c2c2e; }\n");
}

}  // namespace korvane::native_gui
