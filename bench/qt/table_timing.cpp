// Times the window's quarantine table refresh over 1,000 records: the whole refresh
// (metadata read and table rebuild) and the metadata read alone, so the rebuild's own
// share shows. Runs on the offscreen platform with a temporary HOME and data directory.
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QTableWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "core/quarantine/quarantine.h"
#include "ui/native_gui.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs body the given number of times, timing each run on its own in milliseconds, and returns the
// times sorted in ascending order so that report can read the median, minimum and maximum by
// position.
template <class F>
std::vector<double> time_ms(int runs, F&& body) {
    std::vector<double> out;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        body();
        out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Expects a sorted vector that is not empty: ms.size()/2 is the median, which for the 50 runs used
// here is index 25, the upper of the two middle values; front is the minimum and back is the
// maximum.
void report(const char* what, const std::vector<double>& ms) {
    std::printf("%-34s median %.2f ms  min %.2f ms  max %.2f ms  (%zu runs)\n", what,
                ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable char
    // array and not a string literal.
    char root_template[] = "/tmp/korvane-table-timing-XXXXXX";
    const char* root = ::mkdtemp(root_template);
    if (root == nullptr) return 1;
    // HOME points at a fresh folder inside the temporary root. QT_QPA_PLATFORM is set with
    // overwrite 0, so a platform already chosen in the environment wins over offscreen.
    const std::string home = std::string(root) + "/home", data = std::string(root) + "/data";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Configuration and the quarantine are set up against the temporary data folder before any
    // record is saved or the window is built; a returned message means failure and ends the run.
    if (auto failure = korvane::config::initialize({data, true})) {
        std::fprintf(stderr, "%s\n", failure->c_str());
        return 1;
    }
    korvane::quarantine::initialize();

    korvane::quarantine::QuarantineMetadata records;
    // 1,000 records with distinct names. Each is keyed by a stored file name built from its index
    // and original name, so no two keys collide.
    for (int i = 0; i < 1000; ++i) {
        korvane::quarantine::QuarantineEntry entry;
        const std::string name = "document_" + std::to_string(i) + ".pdf";
        entry.original_path = home + "/Téléchargements/" + name;
        entry.original_name = name;
        entry.original_mode = "0o644";
        entry.quarantined_at = "2024-05-01T10:00:00.123456";
        records.emplace_back("1714550400_" + std::to_string(i) + "_" + name + ".quarantine", entry);
    }
    korvane::quarantine::save_quarantine_metadata(records);

    QApplication app(argc, argv);
    korvane::native_gui::KorvaneWindow window;
    window.show();
    // Lets the newly shown window handle its pending events before timing starts. Selecting row
    // 500 makes every refresh below run with a row selected, and the final print shows which row
    // is current afterwards.
    QApplication::processEvents();
    window.quarantine_table->selectRow(500);

    // Three measurements build on each other: the metadata read alone, then the read plus the
    // table rebuild, then both plus a synchronous repaint of the table's viewport.
    const int runs = 50;
    report("metadata read (1,000 records)",
           time_ms(runs, [] { (void)korvane::quarantine::load_quarantine_metadata(); }));
    report("refresh_quarantine (read + rebuild)",
           time_ms(runs, [&] { window.refresh_quarantine(); }));
    report("refresh + paint", time_ms(runs, [&] {
               window.refresh_quarantine();
               window.quarantine_table->viewport()->repaint();
           }));
    std::printf("rows %d, selected row %d\n", window.quarantine_table->rowCount(),
                window.quarantine_table->currentRow());
    std::filesystem::remove_all(root);
    return 0;
}
