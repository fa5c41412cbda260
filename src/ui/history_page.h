#pragma once
// The history of scans, newest first: when each began and ended (in the user's locale),
// what it scanned, how many files, threats and files left without a verdict, and whether
// it ran to its end or was stopped.
//
// Thread safety: the QApplication's thread only.

#include <QString>
#include <QWidget>
#include <string>

#include "core/scan/scan_history.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace korvane::settings_ui {

// What a scan was given, names made safe to show, with the count of those not kept.
QString targets_text(const scan_history::ScanRecord& record);
// One line about a scan: "16/12/2026 14:05 : /home/u — 120 fichiers, 0 menace, terminée".
QString record_summary(const scan_history::ScanRecord& record);

class HistoryPage : public QWidget {
    Q_OBJECT
public:
    explicit HistoryPage(QWidget* parent = nullptr);

    void refresh();

    QTableWidget* history_table = nullptr;
    QLabel* empty_label = nullptr;
    QPushButton* refresh_btn = nullptr;
};

}  // namespace korvane::settings_ui
