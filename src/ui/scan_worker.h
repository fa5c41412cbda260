#pragma once
// The window's scan (scanner::scan_folder), on a thread of its own: the whole home, or
// what the user chose (folders and files, scanned in turn under one result). A tree is
// walked top-down and depth-first, each directory's files before its sub-directories, in
// the order the listing gives them; symbolic links to directories are not followed and a
// directory that cannot be listed is passed over. Every regular file that is not a link
// and not excluded goes to the analysis pipeline as part of a full scan, announced just
// before by `progress_updated`; `scan_finished` is the last thing the thread does.
//
// Thread safety: `stop` may be called from any thread (an atomic flag, seen before the
// next file name). The thread touches no widget; it speaks only through its signals.

#include <QString>
#include <QThread>
#include <atomic>
#include <string>
#include <vector>

namespace korvane::native_gui {

class ScanWorkerThread : public QThread {
    Q_OBJECT
public:
    // A leading "~" is expanded to the home directory at once.
    explicit ScanWorkerThread(const std::string& target_path = "~");
    // What the user chose: folders walked as above and files analysed themselves, in turn;
    // each is taken as given (absolute paths). A root given to the constructor above is
    // only walked: a file there is no tree, and the scan finds nothing in it.
    explicit ScanWorkerThread(std::vector<std::string> targets);

    // Asks the walk to end before the next file name; does not wait.
    void stop();

    // The first root.
    const std::string& target_path() const { return targets_.front(); }
    const std::vector<std::string>& targets() const { return targets_; }

signals:
    // Files analysed so far (not counting this one), the file about to be analysed,
    // threats found so far.
    void progress_updated(int count, const QString& current_file, int threats);
    // What the scan could not check, just before `scan_finished`: files met but not
    // analysed, files without a verdict from VirusTotal with the reasons, and whether only
    // the local test signature was looked for (no key).
    void scan_gaps(int not_analysed, int unchecked, const QString& unchecked_why, bool local_only);
    // True when the walk ran to its end; false when the root is missing or the scan was
    // stopped.
    void scan_finished(bool success, int count, int threats);

protected:
    void run() override;

private:
    std::vector<std::string> targets_;
    bool chosen_ = false;
    std::atomic<bool> _is_running{true};
};

}  // namespace korvane::native_gui
