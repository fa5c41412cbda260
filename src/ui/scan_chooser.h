#pragma once
// What the user picks for a scan, besides the whole home: a folder or files through the
// desktop's own dialogs (Qt hands them to the desktop portal where there is one), or
// files and folders dropped onto the window. Paths come back as the system's bytes.
//
// Thread safety: the QApplication's thread.

#include <QStringList>
#include <functional>
#include <string>
#include <vector>

class QMimeData;
class QWidget;

namespace korvane::native_gui {

enum class ScanChoice { folder, files };

// Test seam: when set, the hook's answer stands for the user's choice in the dialog (an
// empty list for a cancelled one). An empty function restores the real dialogs.
using ScanDialogHook = std::function<QStringList(ScanChoice choice)>;
void set_scan_dialog_hook(ScanDialogHook hook);

// Asks the user for a folder, or for files; nothing when the dialog is cancelled.
std::vector<std::string> choose_scan_targets(QWidget* parent, ScanChoice choice);

// Whether a drag brings something to scan: local files or folders.
bool can_scan_drop(const QMimeData& data);
// The local files and folders of a drop, in its order; remote addresses are left out.
std::vector<std::string> dropped_scan_targets(const QMimeData& data);

}  // namespace korvane::native_gui
