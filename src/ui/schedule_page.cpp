/*
 * Builds the page that edits the scheduled scan and hands it to schedule::apply. The constructor
 * lays out the frequency, day and time inputs and the folder list, wires the buttons, then calls
 * load, which fills every input from schedule::load and writes the saved description into the
 * status label. add_folder and remove_folder change only the list on screen. Nothing is stored
 * until save builds a Schedule from the inputs, applies it and, on success, calls load again so
 * the page shows what was stored.
 */
#include "ui/schedule_page.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTime>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "core/engine/engine.h"
#include "core/schedule/schedule.h"
#include "ui/file_dialogs.h"
#include "utils/escape.h"
#include "utils/fs.h"

namespace korvane::settings_ui {

namespace {

// The folder's bytes travel beside its shown text, which may have had to be escaped.
constexpr int PATH_BYTES_ROLE = Qt::UserRole;

// Function-local static, empty until set_folder_choice_hook fills it; while it is empty,
// add_folder opens the folder dialog instead.
FolderChoiceHook& folder_choice_hook() {
    static FolderChoiceHook hook;
    return hook;
}

QString from_utf8(const std::string& text) { return QString::fromStdString(text); }

// The list takes ownership of the item through the constructor's parent argument. add_folder and
// save read the path back from PATH_BYTES_ROLE, not from the shown text, because the escaped text
// would not give back the same path.
void add_folder_item(QListWidget* list, const std::string& path) {
    auto* item = new QListWidgetItem(from_utf8(escape::for_display(path)), list);
    item->setData(PATH_BYTES_ROLE, QByteArray::fromStdString(path));
    item->setToolTip(item->text());
}

// Empty for an off schedule, so load then leaves a bare line break after the description;
// otherwise saved.run_by picks which runner the text names.
QString road_text(const schedule::Schedule& saved) {
    if (saved.frequency == schedule::Frequency::off) return {};
    return saved.run_by == schedule::RunBy::systemd
               ? QStringLiteral(
                     "Lancée par le minuteur systemd de l'utilisateur "
                     "(korvane-scan.timer), même quand Korvane est fermé.")
               : QStringLiteral(
                     "Lancée par la surveillance en temps réel (korvane monitor, ou "
                     "cette fenêtre avec la surveillance active) à l'heure prévue ; "
                     "une analyse manquée est lancée au démarrage suivant.");
}

}  // namespace

void set_folder_choice_hook(FolderChoiceHook hook) { folder_choice_hook() = std::move(hook); }

SchedulePage::SchedulePage(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Analyse planifiée"), this);
    title->setObjectName(QStringLiteral("sectionTitle"));
    layout->addWidget(title);

    auto* form = new QFormLayout;
    frequency_box = new QComboBox(this);
    frequency_box->addItems({QStringLiteral("Aucune"), QStringLiteral("Chaque jour"),
                             QStringLiteral("Chaque semaine")});
    form->addRow(QStringLiteral("Fréquence :"), frequency_box);
    weekday_box = new QComboBox(this);
    for (const std::string& name : schedule::weekday_names()) weekday_box->addItem(from_utf8(name));
    form->addRow(QStringLiteral("Jour :"), weekday_box);
    time_edit = new QTimeEdit(this);
    time_edit->setDisplayFormat(QStringLiteral("HH:mm"));
    form->addRow(QStringLiteral("Heure :"), time_edit);
    layout->addLayout(form);

    auto* folders_title =
        new QLabel(QStringLiteral("Dossiers à analyser (le dossier personnel si aucun) :"), this);
    layout->addWidget(folders_title);
    folder_list = new QListWidget(this);
    folder_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    layout->addWidget(folder_list);
    auto* folder_row = new QHBoxLayout;
    add_folder_btn = new QPushButton(QStringLiteral("Ajouter un dossier…"), this);
    add_folder_btn->setObjectName(QStringLiteral("blueButton"));
    remove_folder_btn = new QPushButton(QStringLiteral("Retirer le dossier"), this);
    remove_folder_btn->setObjectName(QStringLiteral("redButton"));
    folder_row->addWidget(add_folder_btn);
    folder_row->addWidget(remove_folder_btn);
    folder_row->addStretch();
    layout->addLayout(folder_row);

    save_btn = new QPushButton(QStringLiteral("Enregistrer la planification"), this);
    save_btn->setObjectName(QStringLiteral("greenButton"));
    layout->addWidget(save_btn);
    status_label = new QLabel(this);
    status_label->setWordWrap(true);
    status_label->setTextFormat(Qt::PlainText);
    status_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(status_label);
    layout->addStretch();

    connect(frequency_box, &QComboBox::currentIndexChanged, this, [this] { update_enabled_(); });
    connect(add_folder_btn, &QPushButton::clicked, this, [this] { add_folder(); });
    connect(remove_folder_btn, &QPushButton::clicked, this, [this] { remove_folder(); });
    connect(save_btn, &QPushButton::clicked, this, [this] { save(); });
    load();
}

void SchedulePage::load() {
    const schedule::Schedule saved = schedule::load();
    // The combo index and schedule::Frequency are converted both ways by plain casts, so the items
    // Aucune, Chaque jour and Chaque semaine must stay in the order of the enum's values, with off
    // at index 0.
    frequency_box->setCurrentIndex(static_cast<int>(saved.frequency));
    // The saved weekday counts from 1 and the combo from 0: weekday 1 selects the first name from
    // weekday_names, and save adds the 1 back.
    weekday_box->setCurrentIndex(saved.weekday - 1);
    time_edit->setTime(QTime(saved.hour, saved.minute));
    // Cleared first so that a reload after save does not list the folders twice.
    folder_list->clear();
    for (const std::string& folder : saved.folders) add_folder_item(folder_list, folder);
    status_label->setText(from_utf8(schedule::describe(saved)) + QLatin1Char('\n') +
                          road_text(saved));
    // Called here as well because setCurrentIndex emits no currentIndexChanged when the index is
    // unchanged, for example an off schedule on a fresh combo already at index 0.
    update_enabled_();
}

void SchedulePage::add_folder() {
    QString chosen;
    if (folder_choice_hook())
        chosen = folder_choice_hook()();
    else
        chosen = native_gui::choose_folder(this, QStringLiteral("Dossier à analyser"),
                                           QString::fromStdString(fs::home_dir()));
    if (chosen.isEmpty()) return;
    // Normalized before the duplicate check, so any two spellings that normalize_path maps to one
    // string are listed once.
    const std::string path = fs::normalize_path(chosen.toStdString());
    // Compares against each item's stored bytes, not its escaped text; a match returns without
    // changing the list.
    for (int i = 0; i < folder_list->count(); ++i)
        if (folder_list->item(i)->data(PATH_BYTES_ROLE).toByteArray().toStdString() == path) return;
    add_folder_item(folder_list, path);
}

// Deleting a QListWidgetItem takes it out of its list, so every selected row goes at once (the
// list allows extended selection); nothing is stored until save.
void SchedulePage::remove_folder() { qDeleteAll(folder_list->selectedItems()); }

void SchedulePage::save() {
    schedule::Schedule wanted;
    wanted.frequency = static_cast<schedule::Frequency>(frequency_box->currentIndex());
    wanted.weekday = weekday_box->currentIndex() + 1;
    wanted.hour = time_edit->time().hour();
    wanted.minute = time_edit->time().minute();
    // An off schedule is applied with no folders, whatever the list shows; after success, load
    // replaces the list with what was stored.
    if (wanted.frequency != schedule::Frequency::off) {
        for (int i = 0; i < folder_list->count(); ++i)
            wanted.folders.push_back(
                folder_list->item(i)->data(PATH_BYTES_ROLE).toByteArray().toStdString());
    }
    const schedule::Applied applied = schedule::apply(wanted, schedule::user_systemd_available(),
                                                      engine::current().clock()->now());
    // On failure the inputs keep the unsaved values for correction; only the status label changes.
    if (applied.error) {
        status_label->setText(QStringLiteral("Échec : %1").arg(from_utf8(*applied.error)));
        return;
    }
    load();
}

// The day is enabled only for the weekly frequency; the time, the folder list and both folder
// buttons for anything but off. The save button stays enabled, so switching to off can be saved.
void SchedulePage::update_enabled_() {
    const int frequency = frequency_box->currentIndex();
    weekday_box->setEnabled(frequency == static_cast<int>(schedule::Frequency::weekly));
    time_edit->setEnabled(frequency != static_cast<int>(schedule::Frequency::off));
    folder_list->setEnabled(frequency != static_cast<int>(schedule::Frequency::off));
    add_folder_btn->setEnabled(frequency != static_cast<int>(schedule::Frequency::off));
    remove_folder_btn->setEnabled(frequency != static_cast<int>(schedule::Frequency::off));
}

}  // namespace korvane::settings_ui
