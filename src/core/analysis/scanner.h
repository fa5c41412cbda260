#pragma once
// The analysis pipeline: every road (file events, console scan, window scan) leads to
// `analyze_file`, which filters, consults the verdict cache, hashes, tries the local
// signatures, asks VirusTotal within the quota, quarantines a threat, notifies, reports
// and stores the verdict. Callers only count the answer.
//
// Thread safety: runs on several threads at once; it holds no lock of its own.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::scanner {

// A threat report that could not be written. It is only ever thrown for a file judged a
// threat, which callers count as one. The quarantine and the alert have been done; the
// verdict is not stored. Each caller decides what else the failure means to it.
class ReportWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True when the file is judged a threat (quarantined or not). Throws ReportWriteError
// only when the threat report could not be written. `settle_done`: the caller has given
// the download its 1-second wait already (the event queue counts it from the event), so
// the analysis does not wait again.
// `look_again`: a second look at a file whose remembered verdict came from a digest that
// VirusTotal has since answered about (second_look.h): the verdict cache is passed over.
bool analyze_file(const std::string& filepath, bool is_full_scan = false, bool is_download = false,
                  bool settle_done = false, bool look_again = false);

// A name that a browser or a copy gives a file still being written (".part",
// ".crdownload", ".tmp", compared case-sensitively): never analysed. The temporary files
// of the program's own (".korvane_{hex}.tmp") end so on purpose, so the watcher lets
// them pass.
bool is_partial_download(std::string_view path);

// Test seam: the wait before analysing a download (1 second by default).
void set_download_settle_seconds_for_testing(double seconds);

// Test seam: runs as the wait before analysing a download begins.
void set_settle_hook_for_testing(std::function<void()> hook);

// Test seam: runs once the file is opened and its size taken, before it is read.
void set_after_pin_hook_for_testing(std::function<void()> hook);

// Test seam: runs between the verdict on a threat and its quarantine.
void set_before_quarantine_hook_for_testing(std::function<void()> hook);

}  // namespace korvane::scanner
