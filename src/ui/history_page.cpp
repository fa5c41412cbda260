/*
 * Shows the saved scan records in a seven-column table, newest first, and provides two text
 * helpers that describe one record. refresh reloads every record through scan_history::load on
 * each call (at construction and on Actualiser), empties the table and refills all its rows, so
 * old and new data never mix. targets_text and record_summary share the anonymous helpers with the
 * table, so a record's targets and state read the same in a summary line as in its row.
 */
#include "ui/history_page.h"

#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QVBoxLayout>

#include "ui/date_text.h"
#include "utils/escape.h"
#include "utils/french.h"

namespace korvane::settings_ui {

namespace {

QString from_utf8(const std::string& text) { return QString::fromStdString(text); }

// A name as it may be shown: control characters and bytes that are not UTF-8 made visible.
QString shown_name(const std::string& name) { return from_utf8(escape::for_display(name)); }

// Each cell's tooltip repeats its full text unless another is given, so text cut off by a narrow
// column can still be read.
QTableWidgetItem* cell(const QString& text, const QString& tooltip = {}) {
    auto* item = new QTableWidgetItem(text);
    item->setToolTip(tooltip.isEmpty() ? text : tooltip);
    return item;
}

// Counts are right-aligned so that their digits line up across rows.
QTableWidgetItem* number_cell(int value) {
    auto* item = cell(QString::number(value));
    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return item;
}

// Stopped wins over access errors: a stopped scan with errors reads Arrêtée, and Incomplète is
// only for a scan that ran to its end with at least one access error.
QString state_text(const scan_history::ScanRecord& record) {
    if (record.stopped) return QStringLiteral("Arrêtée");
    if (record.access_errors > 0) return QStringLiteral("Incomplète");
    return QStringLiteral("Terminée");
}

}  // namespace

// targets may hold fewer names than the scan was given; the difference is appended, e.g. 5 given
// and 3 kept gives "a, b, c (+2)". When targets_given is not above the kept count, nothing is
// added.
QString targets_text(const scan_history::ScanRecord& record) {
    QStringList names;
    for (const std::string& target : record.targets) names << shown_name(target);
    QString text = names.join(QStringLiteral(", "));
    const int given = record.targets_given;
    if (given > static_cast<int>(record.targets.size()))
        text += QStringLiteral(" (+%1)").arg(given - static_cast<int>(record.targets.size()));
    return text;
}

QString record_summary(const scan_history::ScanRecord& record) {
    // Lowered to fit mid-sentence, e.g. Terminée becomes terminée.
    QString state = state_text(record).toLower();
    return QStringLiteral("%1 : %2 — %3, %4, %5")
        .arg(date_text::display_date(record.started), targets_text(record),
             from_utf8(french::counted(record.files, "fichier", "fichiers")),
             from_utf8(french::counted(record.threats, "menace", "menaces")), state);
}

HistoryPage::HistoryPage(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Historique des analyses"), this);
    title->setObjectName(QStringLiteral("sectionTitle"));
    layout->addWidget(title);

    // Seven columns, matching the seven header labels and the indexes 0 to 6 that refresh fills.
    history_table = new QTableWidget(0, 7, this);
    history_table->setHorizontalHeaderLabels(
        {QStringLiteral("Début"), QStringLiteral("Fin"), QStringLiteral("Analysé"),
         QStringLiteral("Fichiers"), QStringLiteral("Menaces"), QStringLiteral("Sans verdict"),
         QStringLiteral("État")});
    history_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    history_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    history_table->verticalHeader()->setVisible(false);
    QHeaderView* header = history_table->horizontalHeader();
    // Every column fits its content except index 2 (Analysé), set just below to stretch over the
    // width left, since target lists are the longest text.
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setSectionResizeMode(2, QHeaderView::Stretch);
    layout->addWidget(history_table);

    empty_label = new QLabel(QStringLiteral("Aucune analyse enregistrée pour l'instant."), this);
    layout->addWidget(empty_label);

    auto* row = new QHBoxLayout;
    row->addStretch();
    refresh_btn = new QPushButton(QStringLiteral("Actualiser"), this);
    refresh_btn->setObjectName(QStringLiteral("blueButton"));
    connect(refresh_btn, &QPushButton::clicked, this, [this] { refresh(); });
    row->addWidget(refresh_btn);
    layout->addLayout(row);

    // Filled once here so the page shows the records without a click.
    refresh();
}

void HistoryPage::refresh() {
    const std::vector<scan_history::ScanRecord> records = scan_history::load();
    // Going to zero rows first deletes every existing item, so the new count starts from empty
    // rows rather than keeping old cells.
    history_table->setRowCount(0);
    history_table->setRowCount(static_cast<int>(records.size()));
    int row = 0;
    // Newest first: the file keeps them oldest first.
    for (auto it = records.rbegin(); it != records.rend(); ++it, ++row) {
        // row counts up from 0 while the reverse iterator starts at the last record, so row 0
        // holds the newest scan.
        const scan_history::ScanRecord& record = *it;
        history_table->setItem(row, 0, cell(date_text::display_date(record.started)));
        history_table->setItem(row, 1, cell(date_text::display_date(record.ended)));
        QStringList all;
        for (const std::string& target : record.targets) all << shown_name(target);
        // The cell shows the joined and possibly counted text, while its tooltip lists every kept
        // target, one per line.
        history_table->setItem(row, 2, cell(targets_text(record), all.join(QLatin1Char('\n'))));
        history_table->setItem(row, 3, number_cell(record.files));
        history_table->setItem(row, 4, number_cell(record.threats));
        history_table->setItem(row, 5, number_cell(record.unchecked));
        QString tooltip = state_text(record);
        // Only a scan with access errors gets their count in the tooltip, after a dash following
        // the state.
        if (record.access_errors > 0)
            tooltip += QStringLiteral(" — %1").arg(from_utf8(french::counted(
                record.access_errors, "élément non analysé", "éléments non analysés")));
        history_table->setItem(row, 6, cell(state_text(record), tooltip));
    }
    // The empty note shows only when there is no record, below the then empty table.
    empty_label->setVisible(records.empty());
}

}  // namespace korvane::settings_ui
