/*
 * Turns the user's scan choices into paths as system bytes. They come from a test hook, a folder
 * or files dialog, or the local URLs of a drop, and every source goes through to_paths.
 */
#include "ui/scan_chooser.h"

#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QUrl>

#include "ui/file_dialogs.h"

namespace korvane::native_gui {

namespace {

// A function-local static is made on first use, so setting the hook never depends on static
// initialisation order.
ScanDialogHook& scan_dialog_hook() {
    static ScanDialogHook hook;
    return hook;
}

// A name is bytes: the dialog's text goes back to them as the system names it.
std::vector<std::string> to_paths(const QStringList& names) {
    std::vector<std::string> paths;
    for (const QString& name : names)
        if (!name.isEmpty()) paths.push_back(QFile::encodeName(name).toStdString());
    return paths;
}

}  // namespace

void set_scan_dialog_hook(ScanDialogHook hook) { scan_dialog_hook() = std::move(hook); }

std::vector<std::string> choose_scan_targets(QWidget* parent, ScanChoice choice) {
    // A set hook takes the place of either dialog.
    if (const ScanDialogHook& hook = scan_dialog_hook()) return to_paths(hook(choice));
    if (choice == ScanChoice::folder) {
        return to_paths(
            {choose_folder(parent, QStringLiteral("Analyser un dossier…"), QDir::homePath())});
    }
    return to_paths(
        choose_files(parent, QStringLiteral("Analyser des fichiers…"), QDir::homePath()));
}

bool can_scan_drop(const QMimeData& data) {
    if (!data.hasUrls()) return false;
    // One local URL is enough to accept the drag. dropped_scan_targets leaves the remote ones out
    // later.
    for (const QUrl& url : data.urls())
        if (url.isLocalFile()) return true;
    return false;
}

std::vector<std::string> dropped_scan_targets(const QMimeData& data) {
    QStringList names;
    for (const QUrl& url : data.urls())
        if (url.isLocalFile()) names << url.toLocalFile();
    return to_paths(names);
}

}  // namespace korvane::native_gui
