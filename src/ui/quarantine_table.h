#pragma once
// The quarantine table of the window: one row per record, in the file's order, with the
// quarantine ID, the file's original full path and the date in the user's own format.
// Long texts are cut in the middle (the end of a path names the file, its start the
// folder), and each cell carries its whole text as a tool-tip. Several rows can be
// selected at once; the selection is kept across the periodic rebuild by ID.
//
// Thread safety: widgets only, on the QApplication's thread.

#include <QByteArray>
#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "core/quarantine/quarantine.h"

class QTableWidget;

namespace korvane::native_gui {

// One selected record, as the window acts on it.
struct SelectedEntry {
    std::string id;  // the quarantine ID: the last path component of the ID cell's bytes
    QString shown;   // what the user sees of the file: its original path, else its name
    std::optional<std::string> original_path;
    std::optional<std::string> original_name;
};

// Columns, header modes and selection rules of a new table.
void set_up_quarantine_table(QTableWidget& table);

// Rebuilds the rows from `metadata`; the rows selected before stay selected. A failure
// keeps the rows made so far.
void fill_quarantine_table(QTableWidget& table, const quarantine::QuarantineMetadata& metadata);

// The selected records, top to bottom, with what `metadata` (as it is now) holds of each;
// a record gone meanwhile keeps only what its row showed.
std::vector<SelectedEntry> selected_entries(const QTableWidget& table,
                                            const quarantine::QuarantineMetadata& metadata);

// The text of a path or name for a widget, with the visible escapes of the console: no
// line break, reordering or invisible character of a name can change what a row reads.
QString display_path(const std::string& path);

}  // namespace korvane::native_gui
