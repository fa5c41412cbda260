#include "ui/quarantine_table.h"

#include <QAbstractItemView>
#include <QFontMetrics>
#include <QHeaderView>
#include <QSet>
#include <QStyle>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <algorithm>

#include "ui/date_text.h"
#include "utils/escape.h"

namespace korvane::native_gui {

namespace {

// A quarantine ID is a file name: bytes that need not be UTF-8. The cell shows it with
// its visible escapes, and keeps the bytes themselves beside it.
constexpr int ID_BYTES_ROLE = Qt::UserRole;

// The ID a cell stands for: its bytes while it shows them, else its text.
QByteArray id_of(const QTableWidgetItem& item) {
    QByteArray bytes = item.data(ID_BYTES_ROLE).toByteArray();
    if (!bytes.isNull() &&
        item.text() == QString::fromStdString(escape::for_display(bytes.toStdString())))
        return bytes;
    return item.text().toUtf8();
}

QTableWidgetItem* make_item(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    // The tool-tip shows what the cell may have to cut.
    item->setToolTip(text);
    return item;
}

QTableWidgetItem* make_id_item(const std::string& id) {
    QTableWidgetItem* item = make_item(QString::fromStdString(escape::for_display(id)));
    item->setData(ID_BYTES_ROLE, QByteArray::fromStdString(id));
    return item;
}

// The selected rows, top to bottom, each once.
std::vector<int> selected_rows(const QTableWidget& table) {
    std::vector<int> rows;
    for (const QTableWidgetItem* item : table.selectedItems()) rows.push_back(item->row());
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

// The date column as wide as its widest text. Measured once per rebuild from the few
// distinct texts: a column sized to its contents would measure every row at each layout.
void fit_date_column(QTableWidget& table, const QSet<QString>& dates) {
    QHeaderView* header = table.horizontalHeader();
    const QFontMetrics metrics(table.font());
    // The margins a cell keeps around its text.
    const int margins =
        2 * (table.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &table) + 1) + 2;
    int width = header->sectionSizeHint(2);
    for (const QString& date : dates)
        width = std::max(width, metrics.horizontalAdvance(date) + margins);
    header->resizeSection(2, width);
}

QString shown_original(const quarantine::QuarantineEntry& entry) {
    if (entry.original_path && !entry.original_path->empty())
        return display_path(*entry.original_path);
    if (entry.original_name) return display_path(*entry.original_name);
    return QStringLiteral("Inconnu");
}

}  // namespace

QString display_path(const std::string& path) {
    return QString::fromStdString(escape::for_display(path));
}

void set_up_quarantine_table(QTableWidget& table) {
    table.setColumnCount(3);
    table.setHorizontalHeaderLabels(
        {QStringLiteral("ID"), QStringLiteral("Fichier d'origine"), QStringLiteral("Date")});
    QHeaderView* header = table.horizontalHeader();
    // The path takes the free width; the ID keeps a width the user may change, the date
    // the width of its text (set at each rebuild).
    header->setSectionResizeMode(0, QHeaderView::Interactive);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::Fixed);
    header->setMinimumSectionSize(60);
    header->resizeSection(0, 200);
    table.setTextElideMode(Qt::ElideMiddle);
    table.setWordWrap(false);
    table.setSelectionBehavior(QAbstractItemView::SelectRows);
    table.setSelectionMode(QAbstractItemView::ExtendedSelection);
    table.setEditTriggers(QAbstractItemView::NoEditTriggers);
}

void fill_quarantine_table(QTableWidget& table, const quarantine::QuarantineMetadata& metadata) {
    QSet<QByteArray> selected_ids;
    for (const int row : selected_rows(table))
        if (const QTableWidgetItem* id_item = table.item(row, 0))
            selected_ids.insert(id_of(*id_item));

    // Rebuilt whole every 2 seconds: painting and per-row layout are held back until the
    // rows are in.
    table.setUpdatesEnabled(false);
    try {
        table.clearSelection();
        table.setRowCount(0);
        table.setRowCount(static_cast<int>(metadata.size()));
        int row = 0;
        QSet<QString> dates;
        for (const auto& [id, entry] : metadata) {
            table.setItem(row, 0, make_id_item(id));
            table.setItem(row, 1, make_item(shown_original(entry)));
            const QString date = entry.quarantined_at
                                     ? date_text::display_date(*entry.quarantined_at)
                                     : QStringLiteral("Inconnue");
            dates.insert(date);
            table.setItem(row, 2, make_item(date));
            if (selected_ids.contains(QByteArray::fromStdString(id))) {
                for (int column = 0; column < 3; ++column)
                    table.item(row, column)->setSelected(true);
            }
            ++row;
        }
        fit_date_column(table, dates);
    } catch (...) {
        // The rows made so far stay.
    }
    table.setUpdatesEnabled(true);
}

std::vector<SelectedEntry> selected_entries(const QTableWidget& table,
                                            const quarantine::QuarantineMetadata& metadata) {
    std::vector<SelectedEntry> entries;
    for (const int row : selected_rows(table)) {
        const QTableWidgetItem* id_item = table.item(row, 0);
        if (id_item == nullptr) continue;
        const QByteArray id = id_of(*id_item);
        SelectedEntry entry;
        entry.id = id.mid(id.lastIndexOf('/') + 1).toStdString();
        if (const QTableWidgetItem* path_item = table.item(row, 1)) entry.shown = path_item->text();
        for (const auto& [record_id, record] : metadata) {
            if (record_id != entry.id) continue;
            entry.original_path = record.original_path;
            entry.original_name = record.original_name;
            break;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace korvane::native_gui
