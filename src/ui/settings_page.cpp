/*
 * Builds the settings page and the window that holds it beside the history and schedule pages. The
 * constructor stacks three cards in a scroll area (key, status, allow-list), wires each button to
 * a member, and starts a timer that calls refresh every five seconds. refresh rereads the quota
 * file, the monitored roots, the scan history and the allow-list, and rebuilds the table.
 * check_key runs its lookup on a detached std::thread and posts the answer back to the
 * application's thread; save_key, add_allowed and remove_allowed write through config and
 * allow_list, then update a label or call refresh.
 */
#include "ui/settings_page.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTabWidget>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QTimer>
#include <QVBoxLayout>
#include <thread>

#include "config.h"
#include "core/engine/engine.h"
#include "core/lookup/key_check.h"
#include "core/lookup/rate_limiter.h"
#include "core/quarantine/allow_list.h"
#include "core/scan/scan_history.h"
#include "ui/date_text.h"
#include "ui/history_page.h"
#include "ui/schedule_page.h"
#include "utils/escape.h"

namespace korvane::settings_ui {

namespace {

// The quota file changes with every lookup of every process; the page follows it.
constexpr int REFRESH_INTERVAL_MS = 5000;
// Role on each row's name item that holds the entry's SHA-256 digest; it is read back to restore
// the selection after refresh and to know what remove_allowed deletes.
constexpr int DIGEST_ROLE = Qt::UserRole;

// Empty until set_text_dialog_hook fills it; while it is empty, ask_text shows a QInputDialog.
TextDialogHook& text_dialog_hook() {
    static TextDialogHook hook;
    return hook;
}

QString from_utf8(const std::string& text) { return QString::fromStdString(text); }
QString shown_name(const std::string& name) { return from_utf8(escape::for_display(name)); }

// Returns the frame for the caller to place, and hands back through the reference the frame's
// inner layout, already holding the title, for the caller to fill. The object names card and
// sectionTitle are the selectors that pages_stylesheet styles.
QFrame* card(QWidget* parent, const QString& title, QVBoxLayout*& layout) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("card"));
    layout = new QVBoxLayout(frame);
    auto* label = new QLabel(title, frame);
    label->setObjectName(QStringLiteral("sectionTitle"));
    layout->addWidget(label);
    return frame;
}

QLabel* wrapped_label(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    // Names of files and folders are shown as they are, never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// The hook's answer is returned as it comes, while the dialog's is trimmed; a cancelled dialog
// gives an empty string, which callers treat as cancel.
QString ask_text(QWidget* parent, const QString& label) {
    if (text_dialog_hook()) return text_dialog_hook()(label);
    return QInputDialog::getText(parent, QStringLiteral("Fichiers autorisés"), label).trimmed();
}

// The environment variable is checked first because it wins over the file. The constructor sets
// this text once, and refresh does not recompute it.
QString key_status_text() {
    const config::Settings& settings = config::settings();
    if (settings.api_key_from_environment)
        return QStringLiteral(
            "Une clé vient de la variable d'environnement VIRUSTOTAL_API_KEY : elle l'emporte "
            "sur le fichier. Une clé enregistrée ici ne servira qu'une fois cette variable "
            "retirée.");
    if (!config::has_api_key())
        return QStringLiteral(
            "Aucune clé d'API VirusTotal : protection locale seulement (signature de test "
            "EICAR).");
    return QStringLiteral("Une clé d'API VirusTotal est configurée.");
}

}  // namespace

void set_text_dialog_hook(TextDialogHook hook) { text_dialog_hook() = std::move(hook); }

SettingsPage::SettingsPage(QWidget* parent) : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    auto* layout = new QVBoxLayout(content);
    layout->setSpacing(14);

    QVBoxLayout* key_layout = nullptr;
    // card fills key_layout before the next lines use it; status_layout and allowed_layout below
    // are filled the same way.
    layout->addWidget(card(content, QStringLiteral("Clé d'API VirusTotal"), key_layout));
    key_status_label = wrapped_label(content);
    key_status_label->setText(key_status_text());
    key_layout->addWidget(key_status_label);
    auto* key_row = new QHBoxLayout;
    key_edit = new QLineEdit(content);
    key_edit->setEchoMode(QLineEdit::Password);
    key_edit->setPlaceholderText(QStringLiteral("Collez ici votre clé d'API VirusTotal"));
    // The field starts with the key now in the settings, masked by Password echo mode until
    // show_key_box is ticked.
    if (config::has_api_key()) key_edit->setText(from_utf8(config::settings().VIRUSTOTAL_API_KEY));
    key_row->addWidget(key_edit, 1);
    show_key_box = new QCheckBox(QStringLiteral("Afficher la clé"), content);
    key_row->addWidget(show_key_box);
    key_layout->addLayout(key_row);
    auto* key_buttons = new QHBoxLayout;
    check_btn = new QPushButton(QStringLiteral("Vérifier la clé"), content);
    check_btn->setObjectName(QStringLiteral("blueButton"));
    save_btn = new QPushButton(QStringLiteral("Enregistrer"), content);
    save_btn->setObjectName(QStringLiteral("greenButton"));
    key_buttons->addWidget(check_btn);
    key_buttons->addWidget(save_btn);
    key_buttons->addStretch();
    key_layout->addLayout(key_buttons);
    key_result_label = wrapped_label(content);
    key_layout->addWidget(key_result_label);

    QVBoxLayout* status_layout = nullptr;
    layout->addWidget(card(content, QStringLiteral("État"), status_layout));
    quota_label = wrapped_label(content);
    status_layout->addWidget(quota_label);
    roots_label = wrapped_label(content);
    status_layout->addWidget(roots_label);
    last_scan_label = wrapped_label(content);
    status_layout->addWidget(last_scan_label);

    QVBoxLayout* allowed_layout = nullptr;
    layout->addWidget(card(content, QStringLiteral("Fichiers autorisés"), allowed_layout));
    auto* allowed_help = wrapped_label(content);
    allowed_help->setText(
        QStringLiteral("Fichiers restaurés que vous avez choisi de ne plus signaler, reconnus "
                       "à leur empreinte SHA-256 : ils sont encore analysés, mais plus mis en "
                       "quarantaine."));
    allowed_layout->addWidget(allowed_help);
    // Starts with no rows; refresh sets the count from the allow-list. Column 0 holds the name and
    // the digest role, column 1 the digest, column 2 the date added; only column 1 stretches.
    allowed_table = new QTableWidget(0, 3, content);
    allowed_table->setHorizontalHeaderLabels(
        {QStringLiteral("Nom"), QStringLiteral("Empreinte SHA-256"), QStringLiteral("Ajouté le")});
    allowed_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    allowed_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    allowed_table->verticalHeader()->setVisible(false);
    allowed_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    allowed_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    allowed_table->setMinimumHeight(140);
    allowed_layout->addWidget(allowed_table);
    auto* allowed_buttons = new QHBoxLayout;
    add_allowed_btn = new QPushButton(QStringLiteral("Ajouter une empreinte…"), content);
    add_allowed_btn->setObjectName(QStringLiteral("blueButton"));
    remove_allowed_btn = new QPushButton(QStringLiteral("Retirer de la liste"), content);
    remove_allowed_btn->setObjectName(QStringLiteral("redButton"));
    allowed_buttons->addWidget(add_allowed_btn);
    allowed_buttons->addWidget(remove_allowed_btn);
    allowed_buttons->addStretch();
    allowed_layout->addLayout(allowed_buttons);
    allowed_result_label = wrapped_label(content);
    allowed_layout->addWidget(allowed_result_label);
    layout->addStretch();

    connect(show_key_box, &QCheckBox::toggled, this, [this](bool shown) {
        key_edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });
    connect(check_btn, &QPushButton::clicked, this, [this] { check_key(); });
    connect(save_btn, &QPushButton::clicked, this, [this] { save_key(); });
    connect(add_allowed_btn, &QPushButton::clicked, this, [this] { add_allowed(); });
    connect(remove_allowed_btn, &QPushButton::clicked, this, [this] { remove_allowed(); });

    // Parented to the page, so it stops and is deleted with it. refresh is also called once at
    // once, so the labels are filled before the first tick.
    refresh_timer_ = new QTimer(this);
    connect(refresh_timer_, &QTimer::timeout, this, [this] { refresh(); });
    refresh_timer_->start(REFRESH_INTERVAL_MS);
    refresh();
}

void SettingsPage::refresh() {
    // The file that this process's limiter keeps, as every process's limiter last wrote it.
    const ratelimit::QuotaStatus quota = ratelimit::usage(engine::current().limiter().quota_file());
    quota_label->setText(
        QStringLiteral("Quota VirusTotal utilisé : aujourd'hui %1 / %2 requêtes, ce mois-ci "
                       "%3 / %4 requêtes.")
            .arg(QString::number(quota.daily_used), QString::number(quota.daily_limit),
                 QString::number(quota.monthly_used), QString::number(quota.monthly_limit)));

    QStringList roots;
    for (const std::string& root : config::settings().MONITORED_DIRS) roots << shown_name(root);
    roots_label->setText(
        QStringLiteral("Dossiers surveillés : %1.")
            .arg(roots.isEmpty() ? QStringLiteral("aucun") : roots.join(QStringLiteral(", "))));

    // The last record that scan_history::load returns is the one summarised.
    const std::vector<scan_history::ScanRecord> history = scan_history::load();
    last_scan_label->setText(
        history.empty()
            ? QStringLiteral("Dernière analyse : aucune pour l'instant.")
            : QStringLiteral("Dernière analyse : %1.").arg(record_summary(history.back())));

    // The selection is kept across a refresh, by digest.
    QString selected;
    // With several rows selected, only the first one's digest is kept, so at most that row is
    // selected again.
    if (const auto rows = allowed_table->selectionModel()->selectedRows(); !rows.isEmpty())
        selected = allowed_table->item(rows.first().row(), 0)->data(DIGEST_ROLE).toString();
    const std::vector<allow_list::AllowedFile> allowed = allow_list::entries();
    // setRowCount drops rows beyond the new size, and setItem replaces every remaining cell, so
    // the table matches the list just read.
    allowed_table->setRowCount(static_cast<int>(allowed.size()));
    for (int row = 0; row < static_cast<int>(allowed.size()); ++row) {
        const allow_list::AllowedFile& entry = allowed[static_cast<std::size_t>(row)];
        auto* name = new QTableWidgetItem(shown_name(entry.name));
        name->setData(DIGEST_ROLE, from_utf8(entry.sha256));
        name->setToolTip(name->text());
        allowed_table->setItem(row, 0, name);
        auto* digest = new QTableWidgetItem(from_utf8(entry.sha256));
        digest->setToolTip(digest->text());
        allowed_table->setItem(row, 1, digest);
        allowed_table->setItem(row, 2, new QTableWidgetItem(date_text::display_date(entry.added)));
        // The row is found again by digest, not by position: a digest selected at row 2 is
        // selected at row 3 if a new entry now comes before it.
        if (!selected.isEmpty() && from_utf8(entry.sha256) == selected)
            allowed_table->selectRow(row);
    }
}

// The key is taken from the field, trimmed, not from the settings, so a key can be checked before
// it is saved.
void SettingsPage::check_key() {
    const std::string key = key_edit->text().trimmed().toStdString();
    // Disabled until the answer arrives, so this page runs one check at a time; the posted lambda
    // enables it again.
    check_btn->setEnabled(false);
    key_result_label->setText(QStringLiteral("Vérification de la clé auprès de VirusTotal…"));
    // The engine outlives every thread of the process; the page may not, so the answer
    // goes back through the application and finds the page only if it is still there.
    engine::Engine& engine = engine::current();
    QPointer<SettingsPage> page(this);
    // The worker captures the key by value, the engine by reference and the page only as a
    // QPointer, and touches no widget itself. The thread is detached, so nothing waits for it when
    // the page closes.
    std::thread([key, &engine, page] {
        virustotal::KeyCheck check;
        try {
            // An exception from the check becomes an unreachable status whose message carries the
            // exception text, so an answer is still posted.
            check = virustotal::check_key(key, engine.limiter(), engine.lookup());
        } catch (const std::exception& failure) {
            check = {virustotal::KeyStatus::unreachable,
                     std::string("Vérification impossible : ") + failure.what()};
        }
        // Queued to the application object, so the lambda runs on its thread; the QPointer is null
        // there if the page was deleted meanwhile, and the answer is dropped.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [page, check] {
                if (!page) return;
                page->key_result_label->setText(from_utf8(check.message));
                page->check_btn->setEnabled(true);
                // The check made a counted lookup, so the quota line is read again now rather than
                // at the next tick.
                page->refresh();
                emit page->key_checked();
            },
            Qt::QueuedConnection);
    }).detach();
}

void SettingsPage::save_key() {
    const std::string key = key_edit->text().trimmed().toStdString();
    // save_api_key returns an error text on failure; the field keeps the key and the label shows
    // the reason.
    if (auto error = config::save_api_key(key)) {
        key_result_label->setText(
            QStringLiteral("Échec de l'enregistrement : %1").arg(from_utf8(*error)));
        return;
    }
    QString text = QStringLiteral(
                       "Clé enregistrée dans %1 (lisible par vous seul). Elle servira au prochain "
                       "démarrage de Korvane (fenêtre et korvane monitor).")
                       .arg(shown_name(config::user_env_file()));
    if (config::settings().api_key_from_environment)
        text += QStringLiteral(
            " Tant que la variable d'environnement VIRUSTOTAL_API_KEY est définie, c'est elle "
            "qui sert.");
    key_result_label->setText(text);
}

// Lowercased before the pattern check, so a digest pasted in upper case is accepted and stored in
// lower case.
void SettingsPage::add_allowed() {
    const QString digest =
        ask_text(this, QStringLiteral("Empreinte SHA-256 du fichier à ne plus signaler :"))
            .toLower();
    if (digest.isEmpty()) return;
    // Compiled on the first call only. Anchored at both ends, so only exactly 64 lowercase hex
    // digits pass.
    static const QRegularExpression SHA256(QStringLiteral("^[0-9a-f]{64}$"));
    if (!SHA256.match(digest).hasMatch()) {
        allowed_result_label->setText(
            QStringLiteral("Empreinte refusée : 64 chiffres hexadécimaux attendus (« %1 »).")
                .arg(shown_name(digest.toStdString())));
        return;
    }
    // A cancelled or empty answer here still adds the entry, with an empty name.
    const QString name = ask_text(this, QStringLiteral("Nom pour vous y retrouver :"));
    // allow_list::add returns false when the list could not be written; refresh is then skipped
    // and the table keeps its rows.
    if (!allow_list::add(digest.toStdString(), name.toStdString())) {
        allowed_result_label->setText(
            QStringLiteral("La liste des fichiers autorisés n'a pas pu être enregistrée."));
        return;
    }
    // Clears an earlier refusal once an entry is stored.
    allowed_result_label->clear();
    refresh();
}

void SettingsPage::remove_allowed() {
    // Digests are read from every selected row before the table is rebuilt, so the row numbers
    // stay valid through the loop.
    const auto rows = allowed_table->selectionModel()->selectedRows();
    for (const QModelIndex& index : rows)
        allow_list::remove(
            allowed_table->item(index.row(), 0)->data(DIGEST_ROLE).toString().toStdString());
    refresh();
}

// The object names set in the pages (card, sectionTitle, blueButton, greenButton, redButton) are
// the selectors here. On focus a button trades 2 px of padding for its 2 px border: 8 by 14 px of
// padding with no border becomes 6 by 12 px plus the border, so its size does not change.
QString pages_stylesheet() {
    return QStringLiteral(
        "QDialog, QScrollArea, QScrollArea > QWidget > QWidget { background-color: #161618; }\n"
        "QLabel, QCheckBox { color: #ffffff; }\n"
        "QLabel#sectionTitle { font-size: 18px; font-weight: bold; margin-bottom: 6px; }\n"
        "QFrame#card { background-color: #1e1e24; border-radius: 14px; "
        "border: 1px solid rgba(255, 255, 255, 0.08); }\n"
        "QLineEdit, QComboBox, QTimeEdit, QListWidget { background-color: #2c2c2e; "
        "color: #ffffff; border: 1px solid #3a3a3c; border-radius: 6px; padding: 6px; }\n"
        "QLineEdit:disabled, QComboBox:disabled, QTimeEdit:disabled, QListWidget:disabled { "
        "background-color: #1e1e24; color: #636366; border: 1px dashed #3a3a3c; }\n"
        "QLineEdit:focus, QComboBox:focus, QTimeEdit:focus, QListWidget:focus, "
        "QPushButton:focus { border: 2px solid #64d2ff; }\n"
        "QPushButton { font-size: 14px; font-weight: bold; color: #ffffff; "
        "border-radius: 8px; padding: 8px 14px; border: none; }\n"
        "QPushButton:focus { padding: 6px 12px; }\n"
        "QPushButton#blueButton { background-color: #0a84ff; }\n"
        "QPushButton#greenButton { background-color: #30d158; }\n"
        "QPushButton#redButton { background-color: #ff453a; }\n"
        // Named after the colours above, or those would win over the grey.
        "QPushButton:disabled, QPushButton#blueButton:disabled, "
        "QPushButton#greenButton:disabled, QPushButton#redButton:disabled { "
        "background-color: #3a3a3c; color: #8e8e93; }\n"
        "QTableWidget { background-color: #161618; color: #ffffff; gridline-color: #2c2c2e; "
        "border: 1px solid rgba(255, 255, 255, 0.08); }\n"
        "QHeaderView::section { background-color: #1e1e24; color: #8e8e93; padding: 5px; "
        "border: none; border-bottom: 1px solid #2c2c2e; }\n"
        "QTableWidget::item:selected, QListWidget::item:selected { background-color: "
        "#0a84ff; }\n"
        "QTabWidget::pane { border: none; }\n"
        "QScrollBar:vertical { background: #161618; width: 10px; margin: 0; }\n"
        "QScrollBar::handle:vertical { background: #3a3a3c; border-radius: 5px; "
        "min-height: 24px; }\n"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }\n"
        "QTabBar::tab { background: #1e1e24; color: #d1d1d6; padding: 8px 16px; "
        "border-top-left-radius: 8px; border-top-right-radius: 8px; }\n"
        "QTabBar::tab:selected { background: #0a84ff; color: #ffffff; }\n");
}

// The static QPointer becomes null once the dialog is deleted, which WA_DeleteOnClose does on
// close, so the next call builds a new window; while one is open, it is restored, raised and
// activated instead.
void show_settings_window(QWidget* parent) {
    static QPointer<QDialog> open;
    if (open) {
        open->showNormal();
        open->raise();
        open->activateWindow();
        return;
    }
    auto* dialog = new QDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Korvane — Réglages"));
    dialog->setObjectName(QStringLiteral("settingsWindow"));
    dialog->resize(760, 640);
    auto* layout = new QVBoxLayout(dialog);
    auto* tabs = new QTabWidget(dialog);
    // The pages are parented to the tab widget; the history page is refreshed each time its tab
    // becomes current.
    tabs->addTab(new SettingsPage(tabs), QStringLiteral("Réglages"));
    auto* history = new HistoryPage(tabs);
    tabs->addTab(history, QStringLiteral("Historique"));
    tabs->addTab(new SchedulePage(tabs), QStringLiteral("Planification"));
    // The history page is the connection's context, so the connection ends with it.
    QObject::connect(tabs, &QTabWidget::currentChanged, history, [history, tabs](int index) {
        if (tabs->widget(index) == history) history->refresh();
    });
    layout->addWidget(tabs);
    // Set on the dialog, so the style reaches all three pages inside it.
    dialog->setStyleSheet(pages_stylesheet());
    open = dialog;
    dialog->show();
}

}  // namespace korvane::settings_ui
