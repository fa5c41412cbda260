#pragma once
// The command line: parses the arguments, runs exactly one action and gives the exit
// status. The window and the tray are reached through `DesktopFrontend`, so that this
// layer never links the window toolkit. The parser lives apart from the actions: the
// desktop helper runs the actions without it.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvane::engine {
class Engine;
}

namespace korvane::cli {

// What the background monitor needs from a tray icon.
struct TrayCallbacks {
    std::function<void()> on_status;
    std::function<void()> open_gui;
    std::function<void()> open_quarantine;
    std::function<void()> open_reports;
    // Called on the tray's thread when "Quitter" is chosen, before the loop returns; it
    // calls `stop_icon` at the point where the icon is to leave the tray.
    std::function<void(const std::function<void()>& stop_icon)> on_quit;
};

enum class TrayOutcome {
    unavailable,  // no tray could be shown: the monitor waits in the console
    quit,         // the loop returned (quit item, or stopped)
    interrupted,  // Ctrl+C, SIGTERM or SIGHUP while the loop ran; the stop line printed
};

class DesktopFrontend {
public:
    virtual ~DesktopFrontend() = default;
    // gui, dashboard, app: runs the window and gives the exit status. `paths_to_scan`, when
    // not empty, are the files and folders the user named (`korvane gui PATH…`, or a file
    // manager's "Ouvrir avec"), to be scanned once the window shows.
    virtual int run_window(const std::vector<std::string>& paths_to_scan) = 0;
    // Shows the start-up notification and pop-up without holding up the caller.
    virtual void start_startup_popup() = 0;
    // Shows the tray icon and runs its loop until it is stopped or interrupted.
    virtual TrayOutcome run_tray(const TrayCallbacks& callbacks) = 0;
    // The wait without a tray: returns once Ctrl+C, SIGTERM or SIGHUP has arrived (the caller
    // prints the stop line). The default sleeps in steps of 1 second; a desktop frontend may run
    // its event loop instead, so that its pop-up can show meanwhile.
    virtual void console_wait();
};

// The frontend of the console program: it replaces the process with the desktop helper
// for the window, and has no tray of its own.
DesktopFrontend& console_frontend();

// What one command line asks for.
struct Command {
    std::string action = "gui";
    std::string file;  // the ID to restore or delete
    bool file_given = false;
    // What to scan (scan) or to scan in the window (gui), in the order given: the words after
    // the action and every --path. Empty: the whole home directory for scan, nothing for gui.
    std::vector<std::string> paths;
    // The folder to restore into instead of the recorded one (restore only).
    std::optional<std::string> to;
    // Restore only: add the restored file's digest to the files the user allows.
    bool allow = false;
};

// The console program: start-up, then parses and runs one action. `frontend` serves the
// window and the tray.
int run(int argc, char** argv, DesktopFrontend& frontend);

// Runs one parsed action, start-up done, then ends the process through its one end
// (engine::end_process) with the action's status.
[[noreturn]] void run_command(const Command& command, DesktopFrontend& frontend);

// The desktop helper: `korvane` has parsed its command line and hands over one desktop
// action: "monitor" alone, or "gui" followed by the paths to scan in the window.
int run_desktop_helper(int argc, char** argv, DesktopFrontend& frontend);

// The actions.
void list_quarantine();
// restore, with --allow when `allow`; gives the exit status.
int restore_quarantined(const std::string& id, const std::optional<std::string>& folder,
                        bool allow);
// Scans each target (a folder or a file, as the user gave it) in turn under one summary and
// records the scan in the history. False when a target does not exist.
bool scan_paths(const std::vector<std::string>& targets);
bool scan_directory(const std::string& target_path);  // one target
// What the monitor's status item says: local protection only without a key, VirusTotal
// unreachable since when while lookups get no answer, else that the system is protected.
std::string protection_status_text(engine::Engine& engine);
// Gives the exit status: 1 when another monitor holds the lock, else 0.
int start_monitoring(DesktopFrontend& frontend);

// `korvane schedule` with the words after the action: shows or sets the scheduled scan.
// Gives the exit status (2 for a usage error).
int run_schedule(const std::vector<std::string>& arguments);

// Starts "xdg-open {path}" without waiting for it.
void open_folder(const std::string& path);

}  // namespace korvane::cli
