#pragma once
// The file and folder choosers of the window and its pages. The desktop's own dialog
// (through the portal or the platform's theme) where there is one; else Qt's, in French
// and with a look of its own that the window's dark style sheet cannot make unreadable.
//
// Thread safety: the GUI thread only.

#include <QString>
#include <QStringList>

class QApplication;
class QWidget;

namespace korvane::native_gui {

// One folder, or an empty text when the user cancels.
QString choose_folder(QWidget* parent, const QString& title, const QString& start);
// One or more existing files, or none when the user cancels.
QStringList choose_files(QWidget* parent, const QString& title, const QString& start);

// Qt's own texts (its dialogs' labels and buttons) in French, from the toolkit's
// translations where they are installed; false when they are not.
bool install_toolkit_translations(QApplication& app);

// The style the choosers set on themselves: their own rules win over the window's.
QString file_dialog_stylesheet();

}  // namespace korvane::native_gui
