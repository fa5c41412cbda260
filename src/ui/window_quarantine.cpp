// The window's quarantine manager: the table's refresh, and restore, restore elsewhere,
// restore and stop reporting, and delete for good, each on every selected row. Each
// action names the files it will touch and asks first; afterwards it says what became of
// each one (where a restored file went). Names reach the boxes as plain text, so that a
// file named like markup shows as it is named.
#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QTableWidget>
#include <algorithm>

#include "cli/cli.h"
#include "core/quarantine/quarantine.h"
#include "ui/file_dialogs.h"
#include "ui/native_gui.h"
#include "ui/quarantine_table.h"
#include "ui/window_style.h"
#include "utils/fs.h"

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

QuestionHook& question_hook() {
    static QuestionHook hook;
    return hook;
}

// A list of files in a box: one a line, and no box taller than the screen.
constexpr std::size_t LISTED_AT_MOST = 10;

QString listed(const QStringList& names) {
    QString text;
    for (qsizetype i = 0; i < names.size() && static_cast<std::size_t>(i) < LISTED_AT_MOST; ++i)
        text += QStringLiteral("\n• ") + names[i];
    if (static_cast<std::size_t>(names.size()) > LISTED_AT_MOST) {
        const auto more = names.size() - static_cast<qsizetype>(LISTED_AT_MOST);
        text += more == 1 ? QStringLiteral("\n… et 1 autre fichier")
                          : QStringLiteral("\n… et %1 autres fichiers").arg(more);
    }
    return text;
}

bool still_quarantined(const std::string& id) {
    for (const auto& [record_id, record] : quarantine::load_quarantine_metadata())
        if (record_id == id) return true;
    return false;
}

QStringList shown_names(const std::vector<SelectedEntry>& entries) {
    QStringList names;
    for (const SelectedEntry& entry : entries) names << entry.shown;
    return names;
}

// Where a restore puts the file: the recorded path, or the chosen folder with the
// recorded name in it.
QString destination_of(const SelectedEntry& entry, const std::optional<std::string>& folder) {
    if (!entry.original_path || entry.original_path->empty()) return entry.shown;
    if (!folder) return display_path(*entry.original_path);
    return display_path(
        fs::join_path(fs::normalize_path(*folder), fs::base_name(*entry.original_path)));
}

}  // namespace

void set_message_box_hook(MessageBoxHook hook) { message_box_hook() = std::move(hook); }
void set_folder_dialog_hook(FolderDialogHook hook) { folder_dialog_hook() = std::move(hook); }
void set_question_hook(QuestionHook hook) { question_hook() = std::move(hook); }

void KorvaneWindow::refresh_quarantine() {
    try {
        fill_quarantine_table(*quarantine_table, quarantine::load_quarantine_metadata());
    } catch (...) {
        // The rows made so far stay.
    }
}

void KorvaneWindow::restore_selected() { restore_entries(std::nullopt, false); }

void KorvaneWindow::restore_selected_and_allow() { restore_entries(std::nullopt, true); }

void KorvaneWindow::restore_selected_to() {
    // The entries are the ones selected when the button was pressed, whatever the refresh
    // does while the dialog is open.
    if (selected_entries(*quarantine_table, {}).empty()) {
        show_message(QMessageBox::Warning, QStringLiteral("Erreur"),
                     QStringLiteral("Veuillez sélectionner un fichier à restaurer."));
        return;
    }
    const QString folder =
        folder_dialog_hook()
            ? folder_dialog_hook()()
            : choose_folder(this, QStringLiteral("Restaurer vers…"), QDir::homePath());
    if (folder.isEmpty()) return;
    // A folder's name is bytes: the dialog's text goes back to them as the system names it.
    restore_entries(QFile::encodeName(folder).toStdString(), false);
}

void KorvaneWindow::restore_entries(const std::optional<std::string>& folder, bool allow) {
    const std::vector<SelectedEntry> entries =
        selected_entries(*quarantine_table, quarantine::load_quarantine_metadata());
    if (entries.empty()) {
        show_message(QMessageBox::Warning, QStringLiteral("Erreur"),
                     QStringLiteral("Veuillez sélectionner un fichier à restaurer."));
        return;
    }
    QString question = entries.size() == 1
                           ? QStringLiteral("Restaurer ce fichier ?")
                           : QStringLiteral("Restaurer ces %1 fichiers ?").arg(entries.size());
    question += listed(shown_names(entries));
    if (folder) question += QStringLiteral("\n\nDans le dossier : %1").arg(display_path(*folder));
    if (allow)
        question += QStringLiteral(
            "\n\nKorvane ne les signalera plus : un fichier au contenu identique ne sera plus "
            "mis en quarantaine.");
    if (!ask(QStringLiteral("Confirmer la restauration"), question)) return;

    QStringList restored, failed, not_allowed;
    for (const SelectedEntry& entry : entries) {
        bool done = false;
        try {
            // With `allow`, the command line's own road: the digest is read from the
            // content put back, and its verdict kept as clean.
            done = allow ? cli::restore_quarantined(entry.id, folder, true) == 0
                         : quarantine::restore_file(entry.id, {.folder = folder});
            // Put back, but its digest could not join the list: told apart.
            if (!done && allow && !still_quarantined(entry.id)) {
                not_allowed << destination_of(entry, folder);
                continue;
            }
        } catch (...) {
            done = false;
        }
        (done ? restored : failed) << (done ? destination_of(entry, folder) : entry.shown);
    }
    refresh_quarantine();

    if (!not_allowed.isEmpty()) {
        QString text = QStringLiteral(
                           "Restauré, mais Korvane n'a pas pu retenir qu'il ne faut plus le "
                           "signaler : il pourra être de nouveau mis en quarantaine.%1")
                           .arg(listed(not_allowed));
        if (!failed.isEmpty())
            text += QStringLiteral("\n\nÉchec de la restauration :%1").arg(listed(failed));
        show_message(QMessageBox::Warning, QStringLiteral("Erreur"), text);
        return;
    }
    if (failed.isEmpty()) {
        const QString text =
            restored.size() == 1
                ? QStringLiteral("Fichier restauré avec succès.\nIl se trouve ici : %1")
                      .arg(restored.first())
                : QStringLiteral("%1 fichiers restaurés avec succès, ici :%2")
                      .arg(QString::number(restored.size()), listed(restored));
        show_message(QMessageBox::Information, QStringLiteral("Succès"), text);
        return;
    }
    // One file alone: its name is in the question already.
    QString text = entries.size() == 1
                       ? QStringLiteral("Échec de la restauration du fichier.")
                       : QStringLiteral("Échec de la restauration de %1 fichier(s) :%2")
                             .arg(QString::number(failed.size()), listed(failed));
    if (!restored.isEmpty()) text += QStringLiteral("\n\nRestaurés, ici :%1").arg(listed(restored));
    show_message(QMessageBox::Warning, QStringLiteral("Erreur"), text);
}

void KorvaneWindow::delete_selected() {
    const std::vector<SelectedEntry> entries =
        selected_entries(*quarantine_table, quarantine::load_quarantine_metadata());
    if (entries.empty()) {
        show_message(QMessageBox::Warning, QStringLiteral("Erreur"),
                     QStringLiteral("Veuillez sélectionner un fichier à supprimer."));
        return;
    }
    const QString question =
        (entries.size() == 1
             ? QStringLiteral("Supprimer définitivement ce fichier ?")
             : QStringLiteral("Supprimer définitivement ces %1 fichiers ?").arg(entries.size())) +
        listed(shown_names(entries)) + QStringLiteral("\n\nCette action est irréversible.");
    if (!ask(QStringLiteral("Confirmer la suppression"), question)) return;

    QStringList failed;
    int deleted = 0;
    for (const SelectedEntry& entry : entries) {
        bool done = false;
        try {
            done = quarantine::delete_file(entry.id);
        } catch (...) {
            done = false;
        }
        if (done)
            ++deleted;
        else
            failed << entry.shown;
    }
    refresh_quarantine();
    if (failed.isEmpty()) {
        show_message(QMessageBox::Information, QStringLiteral("Succès"),
                     deleted == 1
                         ? QStringLiteral("Fichier supprimé définitivement.")
                         : QStringLiteral("%1 fichiers supprimés définitivement.").arg(deleted));
        return;
    }
    show_message(QMessageBox::Warning, QStringLiteral("Erreur"),
                 QStringLiteral("Échec de la suppression :%1").arg(listed(failed)));
}

void KorvaneWindow::show_message(QMessageBox::Icon icon, const QString& title,
                                 const QString& text) {
    if (const MessageBoxHook& hook = message_box_hook()) {
        hook(icon, title, text);
        return;
    }
    QMessageBox box(icon, title, text, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.setStyleSheet(message_box_stylesheet());
    box.exec();
}

bool KorvaneWindow::ask(const QString& title, const QString& text) {
    if (const QuestionHook& hook = question_hook()) return hook(title, text);
    if (const MessageBoxHook& hook = message_box_hook()) {
        hook(QMessageBox::Question, title, text);
        return true;
    }
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, this);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("Oui"));
    box.button(QMessageBox::No)->setText(QStringLiteral("Non"));
    box.setStyleSheet(message_box_stylesheet());
    return box.exec() == QMessageBox::Yes;
}

}  // namespace korvane::native_gui
