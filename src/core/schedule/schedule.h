#pragma once
// Scheduled scans: a scan of chosen folders (the home by default) every day or every week
// at a set hour, kept in the data directory.
//
// Two things can run it. Where the user's systemd answers, a user timer does
// (korvane-scan.timer with Persistent=true, so a time missed while the machine was off is
// made up at the next boot), and nothing of ours needs to be running. Elsewhere the
// process that monitors (the console monitor, or the window with its monitoring on) runs
// it through a `Runner`, which records the last run so that a time missed while nothing
// ran is made up once at its next start. The saved schedule says which of the two owns
// it, so that a scan never runs twice.
//
// Thread safety: the free functions keep no state; a Runner guards its own.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace korvane::engine {
class Engine;
}

namespace korvane::schedule {

enum class Frequency { off, daily, weekly };
enum class RunBy { monitor, systemd };

struct Schedule {
    Frequency frequency = Frequency::off;
    int weekday = 1;  // for weekly: 1 Monday ... 7 Sunday
    int hour = 3;
    int minute = 0;
    std::vector<std::string> folders;  // absolute; empty means the home
    // When it was set (Unix seconds): times before that were never due.
    double set_at = 0;
    RunBy run_by = RunBy::monitor;
};

// The French weekday names, Monday first, as the console takes and shows them.
const std::vector<std::string>& weekday_names();
// 1 to 7 for a French weekday name (any letter case); nothing for anything else.
std::optional<int> parse_weekday(std::string_view name);
// "HH:MM" (one or two digits for the hour), within the day; nothing otherwise.
std::optional<std::pair<int, int>> parse_time_of_day(std::string_view text);

// The folders a schedule scans: its own, or the home.
std::vector<std::string> folders_of(const Schedule& schedule);

// "Analyse planifiée : chaque jour à 03:00 — dossiers : /home/u", or "Aucune analyse
// planifiée."; folder names escaped for a terminal.
std::string describe(const Schedule& schedule);
// The same line for the window: folder names as they are (Qt shows them as text).
std::string describe_plain(const Schedule& schedule);

// Where the schedule and its runner's record live: in the data directory.
std::string schedule_file();
std::string state_file();

// The saved schedule; off when there is none or it cannot be read.
Schedule load(const std::string& path = {});
// Replaces the saved schedule (0600, whole). The failure's text, or nothing.
std::optional<std::string> save(const Schedule& schedule, const std::string& path = {});

// The first due time strictly after `after`, and the last one at or before `now`, in
// `clock`'s local calendar; nothing when the schedule is off.
std::optional<double> next_due(const Schedule& schedule, double after, Clock& clock);
std::optional<double> last_due(const Schedule& schedule, double now, Clock& clock);

// The unit files of the systemd road. The service runs the console program at
// `program` once on all the folders; each word is quoted for ExecStart ("%" as "%%", "$" as "$$",
// "\" and '"' escaped). Nothing when a word cannot be written there (control characters,
// bytes that are not UTF-8).
std::optional<std::string> service_unit_text(const Schedule& schedule, const std::string& program);
std::string timer_unit_text(const Schedule& schedule);
// "daily" as systemd reads OnCalendar=: "*-*-* 03:00:00", "Mon *-*-* 03:00:00".
std::string on_calendar(const Schedule& schedule);

// The console program of this installation: this executable when it is `korvane`, else
// the one beside it (build tree) or in ../../bin (the desktop helper in libexec).
std::string console_program();

// What applying a schedule did.
struct Applied {
    Schedule schedule;  // as saved, with who runs it
    // The failure's French text: nothing was changed when it is set.
    std::optional<std::string> error;
    // Where the systemd units went, when systemd runs it.
    std::string units_dir;
};

// Whether the user's systemd answers (`systemctl --user show-environment`).
bool user_systemd_available();

// Saves `schedule` (stamped with `now`) and hands it to whoever runs it: the user's
// systemd when `use_systemd` (units written into ~/.config/systemd/user, daemon-reload,
// enable --now; for "off", disabled and removed), else the monitoring process, whose
// runner reads the file again. Units left from an earlier schedule are removed when
// systemd no longer runs it. The systemctl program is looked up in PATH.
Applied apply(Schedule schedule, bool use_systemd, double now);

// Runs the saved schedule in a process that monitors, when the schedule is the
// monitor's: a thread that sleeps until the next due time (at most a minute at a time,
// so a clock that jumps is noticed), runs `scan` there, and records the run. At start it
// runs at once a time that fell due since the last run (or since the schedule was set).
// Two processes may each run one: a lock beside the record lets only one of them scan a
// given time.
class Runner {
public:
    // `should_stop` tells the scan when to end between two files.
    using ScanFunction =
        std::function<void(const Schedule& schedule, const std::function<bool()>& should_stop)>;

    struct Options {
        std::shared_ptr<Clock> clock;  // the system's when empty
        std::string schedule_path;     // the settings' when empty
        std::string state_path;
    };

    Runner(ScanFunction scan, Options options);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    void start();
    // Ends the wait, or the scan between two files, and joins the thread.
    void stop();
    // Looks again now: at the clock (a test that moved it) and at the saved schedule.
    void wake();
    // Scans run so far, and looks taken (one per wake, due time or minute).
    int runs() const;
    int looks() const;

private:
    void loop_();
    // Runs the scan when one is due at `now`; true when it ran.
    bool run_if_due_(double now);

    ScanFunction scan_;
    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_up_;
    bool stopping_ = false;
    bool woken_ = false;
    int runs_ = 0;
    int looks_ = 0;
    std::thread thread_;
};

// The scan of a schedule's folders through `engine`, as one scan under one summary, kept
// in the history; each line for the user goes to `tell` (a start line, then the summary).
void scan_folders(engine::Engine& engine, const Schedule& schedule,
                  const std::function<bool()>& should_stop,
                  const std::function<void(const std::string& line)>& tell);

// A runner for the process's engine, started, whose lines go to `tell`; what the console
// monitor and the window's monitoring hold while they watch.
std::unique_ptr<Runner> start_runner(engine::Engine& engine,
                                     std::function<void(const std::string& line)> tell);

}  // namespace korvane::schedule
