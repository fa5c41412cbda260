// Scheduled scans.
//
// Due times are worked out in the clock's own calendar (the local time zone for the
// system's clock) without asking the C library to go from a local time back to a moment:
// the clock tells how far its calendar stands from UTC at a moment, and a wall time is
// turned into a moment by taking that distance off twice, which lands right on both sides
// of a change of summer time.
//
// The runner looks at the saved schedule afresh at every wake, so that `korvane schedule`
// in a terminal takes effect in a monitor already running within a minute.

#include "core/schedule/schedule.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>

#include "config.h"
#include "core/engine/engine.h"
#include "core/scan/folder_scan.h"
#include "core/scan/scan_history.h"
#include "platform/process.h"
#include "platform/self_path.h"
#include "utils/descriptor.h"
#include "utils/escape.h"
#include "utils/french.h"
#include "utils/fs.h"
#include "utils/json.h"
#include "utils/safe_path.h"
#include "utils/utf8.h"

namespace korvane::schedule {

namespace {

// The size bound handed to the private-state reader for both the schedule file and its state file;
// 1 << 20 bytes is 1 MiB.
constexpr std::size_t MAX_FILE_BYTES = 1 << 20;
// The longest sleep of the runner: a clock set forward, or a machine that slept, is
// noticed within this.
constexpr double MAX_WAIT_SECONDS = 60.0;
// The names `apply` writes and `remove_units` looks for; the timer's `Unit=` line names the
// service, so the two must be changed together.
constexpr const char* SERVICE_NAME = "korvane-scan.service";
constexpr const char* TIMER_NAME = "korvane-scan.timer";

// Pads to two characters with a leading zero: 7 gives "07", 12 stays "12".
std::string two_digits(int value) {
    std::string text = std::to_string(value);
    return text.size() < 2 ? "0" + text : text;
}

// "HH:MM" of the schedule, shared by the French description and by the timer's OnCalendar line;
// hour 9, minute 5 gives "09:05".
std::string time_of_day(const Schedule& schedule) {
    return two_digits(schedule.hour) + ":" + two_digits(schedule.minute);
}

// Builds the French summary; `show` decides how each folder is printed (escaped for a terminal or
// as is). The weekday is clamped to 1..7 before indexing, so a bad value cannot read past the
// seven names, and an empty folder list reads as the home folder through `folders_of`.
std::string describe_with(const Schedule& schedule,
                          const std::function<std::string(const std::string&)>& show) {
    if (schedule.frequency == Frequency::off) return "Aucune analyse planifiée.";
    std::string when =
        schedule.frequency == Frequency::daily
            ? "chaque jour"
            : "chaque " +
                  weekday_names()[static_cast<std::size_t>(std::clamp(schedule.weekday, 1, 7) - 1)];
    std::string folders;
    for (const std::string& folder : folders_of(schedule))
        folders += (folders.empty() ? "" : ", ") + show(folder);
    return "Analyse planifiée : " + when + " à " + time_of_day(schedule) +
           " — dossiers : " + folders;
}

// Seconds east of UTC of the clock's calendar at `t`.
double utc_offset(Clock& clock, double t) {
    // `local_time` breaks `t` into the clock's calendar fields and `timegm` reads those fields
    // back as if they were UTC, so the difference is the offset: a clock two hours east gives
    // fields two hours ahead and an offset of 7200.
    std::tm tm = clock.local_time(t);
    return static_cast<double>(::timegm(&tm)) - std::floor(t);
}

// The moment of a wall time of the clock's calendar, given as seconds of its UTC-like
// count (`timegm` of the fields).
double moment_of(Clock& clock, double wall) {
    // The offset is first taken at `wall` itself, then again at the moment that first guess gives.
    // Example on a day summer time starts at 01:00 UTC (+1h to +2h): wall 01:30 taken as a moment
    // is 01:30 UTC, already +2h, so the guess is 23:30 UTC the day before, where the offset is
    // +1h, and the result is 00:30 UTC, which is 01:30 local. A single step would have been an
    // hour off.
    const double first = wall - utc_offset(clock, wall);
    return wall - utc_offset(clock, first);
}

// The due time on the day `days` after (or before) the day of `t`, if it is one.
std::optional<double> due_on_day(const Schedule& schedule, Clock& clock, double t, int days) {
    // Only the calendar fields are shifted; `timegm` normalises them, so day 31 plus one becomes
    // the 1st of the next month.
    std::tm day = clock.local_time(t);
    day.tm_mday += days;
    day.tm_hour = schedule.hour;
    day.tm_min = schedule.minute;
    day.tm_sec = 0;
    day.tm_isdst = 0;
    const std::time_t wall = ::timegm(&day);  // also puts tm_wday right
    // `tm_wday` counts Sunday as 0; it is mapped to 7 so that it matches the schedule's numbering,
    // 1 for Monday to 7 for Sunday.
    if (schedule.frequency == Frequency::weekly) {
        const int weekday = day.tm_wday == 0 ? 7 : day.tm_wday;
        if (weekday != schedule.weekday) return std::nullopt;
    }
    return moment_of(clock, static_cast<double>(wall));
}

// The weekday is checked even for a daily schedule; `load` defaults it to 1, so a daily file
// without one still passes.
bool valid(const Schedule& schedule) {
    return schedule.hour >= 0 && schedule.hour < 24 && schedule.minute >= 0 &&
           schedule.minute < 60 && schedule.weekday >= 1 && schedule.weekday <= 7;
}

// The inverse of the parsing in `load`; `off`, and any value outside the switch, are written as
// "off".
const char* frequency_name(Frequency frequency) {
    switch (frequency) {
        case Frequency::daily:
            return "daily";
        case Frequency::weekly:
            return "weekly";
        case Frequency::off:
            break;
    }
    return "off";
}

// A missing or non-string member gives an empty string, which `load` reads as `off` for the
// frequency and as `monitor` for `run_by`.
std::string text_member(const rapidjson::Value& object, const char* key) {
    const auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsString()) return {};
    return json::decode_surrogate_escapes(
        std::string_view(it->value.GetString(), it->value.GetStringLength()));
}

// Any JSON number is taken as a double; NaN and infinities are refused. `load` then casts to int,
// so a weekday of 3.7 becomes 3.
std::optional<double> number_member(const rapidjson::Value& object, const char* key) {
    const auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsNumber()) return std::nullopt;
    const double value = it->value.GetDouble();
    return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// Gives nothing when the file cannot be read, is not JSON, or is not an object. Iterative parsing
// keeps deep nesting from using the thread's stack.
std::optional<rapidjson::Document> read_json_object(const std::string& path) {
    const std::optional<std::string> text = fs::read_private_state_file(path, MAX_FILE_BYTES);
    if (!text) return std::nullopt;
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(text->data(), text->size());
    if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
    return doc;
}

// 0 when there is no state, so any due time counts as after the last run, though `run_if_due_`
// also compares it with `set_at`.
double read_last_run(const std::string& state_path) {
    const auto doc = read_json_object(state_path);
    if (!doc) return 0;
    return number_member(*doc, "last_run").value_or(0);
}

// Gives the error text on failure and nothing on success. The state is written whole through a
// temporary file with the given prefix.
std::optional<std::string> write_last_run(const std::string& state_path, double when) {
    std::string text = "{\n  \"last_run\": ";
    json::append_double(text, when);
    text += "\n}\n";
    return fs::write_private_state_file(state_path, text, ".tmp_schedule_state_");
}

// One ExecStart word, quoted; nothing when it cannot be written there.
std::optional<std::string> exec_word(std::string_view word) {
    // Refuses text that is not UTF-8 and any control byte, since neither can stand in a unit line.
    // Backslash and quote are escaped, and `%` and `$` are doubled so that systemd reads no
    // specifier or variable. For example, /data/50%$ becomes "/data/50%%$$" with its quotes.
    if (!utf8::is_valid(word)) return std::nullopt;
    std::string out = "\"";
    for (const char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return std::nullopt;
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '%':
                out += "%%";
                break;
            case '$':
                out += "$$";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

// The per-user unit folder under the home folder, which `systemctl --user` reads.
std::string user_units_dir() { return fs::join_path(fs::home_dir(), ".config/systemd/user"); }

// Every call goes to the user's manager. Success means exit status 0 only.
bool systemctl(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {"systemctl", "--user"};
    argv.insert(argv.end(), words.begin(), words.end());
    return process::run_and_wait(argv, true) == 0;
}

// Writes one unit file into the folder held by `dir` (mode 0644, whole).
std::optional<std::string> write_unit(const fs::SafeDirectory& dir, const std::string& name,
                                      const std::string& content) {
    // The unit is written through the descriptor's /proc path, so it lands in the folder already
    // opened safely and the name is not resolved again. The temporary file sits beside it, in the
    // same folder.
    const std::string held = "/proc/self/fd/" + std::to_string(dir.fd.get());
    fs::AtomicWriteOptions options;
    options.temp_prefix = held + "/." + name + ".tmp_";
    options.mode = 0644;
    // On failure, only the text after the last ": " is kept and prefixed with the resolved folder
    // and unit name, so the /proc path does not show. For example, ".../fd/7/korvane-scan.timer:
    // Permission denied" becomes "<units folder>/korvane-scan.timer : Permission denied".
    if (auto failure = fs::atomic_write_file(held + "/" + name, content, options)) {
        const std::size_t cut = failure->rfind(": ");
        return fs::join_path(dir.resolved, name) + " : " +
               (cut == std::string::npos ? *failure : failure->substr(cut + 2));
    }
    return std::nullopt;
}

// Disables the timer and removes the units, when there are any of ours.
void remove_units(bool systemd_runs) {
    // A folder that cannot be opened is taken to hold no units, and nothing is done.
    fs::SafeDirectory dir;
    if (fs::open_directory_safely(user_units_dir(), dir)) return;
    struct stat st;
    // Checked without following links, so a link left at either name still counts as present and
    // is removed.
    const bool present = ::fstatat(dir.fd.get(), TIMER_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0 ||
                         ::fstatat(dir.fd.get(), SERVICE_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!present) return;
    // The timer is disabled and stopped before its files go. `daemon-reload` afterwards makes
    // systemd forget them. Without systemd the files are still unlinked, and the results of
    // `unlinkat` are not checked.
    if (systemd_runs) systemctl({"disable", "--now", TIMER_NAME});
    ::unlinkat(dir.fd.get(), TIMER_NAME, 0);
    ::unlinkat(dir.fd.get(), SERVICE_NAME, 0);
    if (systemd_runs) systemctl({"daemon-reload"});
}

}  // namespace

// Index 0 is Monday, so a weekday number is its index plus one and 7 is Sunday, as in
// `due_on_day`.
const std::vector<std::string>& weekday_names() {
    static const std::vector<std::string> names = {"lundi",    "mardi",  "mercredi", "jeudi",
                                                   "vendredi", "samedi", "dimanche"};
    return names;
}

// Lower-cases each byte in ASCII, then compares whole names: "Mardi" gives 2, and an unknown name
// gives nothing.
std::optional<int> parse_weekday(std::string_view name) {
    std::string lower;
    for (const char c : name)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto& names = weekday_names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == lower) return static_cast<int>(i) + 1;
    return std::nullopt;
}

// The colon must be at position 1 or 2, with exactly two digits after it. "9:05" gives (9, 5).
// "09:5", "24:00" and "+9:05" are refused.
std::optional<std::pair<int, int>> parse_time_of_day(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() != colon + 3)
        return std::nullopt;
    int parts[2] = {0, 0};
    const std::string_view fields[2] = {text.substr(0, colon), text.substr(colon + 1)};
    for (int i = 0; i < 2; ++i) {
        for (const char c : fields[i]) {
            if (c < '0' || c > '9') return std::nullopt;
            parts[i] = parts[i] * 10 + (c - '0');
        }
    }
    if (parts[0] > 23 || parts[1] > 59) return std::nullopt;
    return std::pair<int, int>(parts[0], parts[1]);
}

// An empty folder list means the home folder, here, in the unit's ExecStart and in the scan alike.
std::vector<std::string> folders_of(const Schedule& schedule) {
    if (!schedule.folders.empty()) return schedule.folders;
    return {fs::home_dir()};
}

std::string describe(const Schedule& schedule) {
    return describe_with(schedule,
                         [](const std::string& folder) { return escape::for_terminal(folder); });
}

std::string describe_plain(const Schedule& schedule) {
    return describe_with(schedule, [](const std::string& folder) { return folder; });
}

std::string schedule_file() { return fs::join_path(config::settings().BASE_DIR, "schedule.json"); }

std::string state_file() {
    return fs::join_path(config::settings().BASE_DIR, ".schedule_state.json");
}

// Any failure gives a default `Schedule`. Hour and minute default to -1, so a file missing either
// fails `valid` and is dropped whole. An `off` schedule is returned as the default too, so none of
// its other fields survive.
Schedule load(const std::string& path) {
    Schedule schedule;
    const auto doc = read_json_object(path.empty() ? schedule_file() : path);
    if (!doc) return schedule;
    const std::string frequency = text_member(*doc, "frequency");
    Schedule read;
    read.frequency = frequency == "daily"    ? Frequency::daily
                     : frequency == "weekly" ? Frequency::weekly
                                             : Frequency::off;
    read.weekday = static_cast<int>(number_member(*doc, "weekday").value_or(1));
    read.hour = static_cast<int>(number_member(*doc, "hour").value_or(-1));
    read.minute = static_cast<int>(number_member(*doc, "minute").value_or(-1));
    read.set_at = number_member(*doc, "set_at").value_or(0);
    read.run_by = text_member(*doc, "run_by") == "systemd" ? RunBy::systemd : RunBy::monitor;
    const auto folders = doc->FindMember("folders");
    if (folders != doc->MemberEnd() && folders->value.IsArray()) {
        for (const auto& folder : folders->value.GetArray()) {
            if (!folder.IsString()) continue;
            std::string text = json::decode_surrogate_escapes(
                std::string_view(folder.GetString(), folder.GetStringLength()));
            // Only absolute folders: a relative one would mean wherever the scan starts.
            if (!text.empty() && text.front() == '/') read.folders.push_back(std::move(text));
        }
    }
    if (read.frequency == Frequency::off || !valid(read)) return schedule;
    return read;
}

// The inverse of `load`. An empty path means the default file. Gives the error text on failure.
std::optional<std::string> save(const Schedule& schedule, const std::string& path) {
    std::string text = "{\n  \"frequency\": ";
    json::append_quoted(text, frequency_name(schedule.frequency));
    text += ",\n  \"weekday\": " + std::to_string(schedule.weekday);
    text += ",\n  \"hour\": " + std::to_string(schedule.hour);
    text += ",\n  \"minute\": " + std::to_string(schedule.minute);
    text += ",\n  \"folders\": [";
    for (std::size_t i = 0; i < schedule.folders.size(); ++i) {
        text += i == 0 ? "\n    " : ",\n    ";
        json::append_quoted(text, schedule.folders[i]);
    }
    text += schedule.folders.empty() ? "]" : "\n  ]";
    text += ",\n  \"set_at\": ";
    json::append_double(text, schedule.set_at);
    text += ",\n  \"run_by\": ";
    json::append_quoted(text, schedule.run_by == RunBy::systemd ? "systemd" : "monitor");
    text += "\n}\n";
    return fs::write_private_state_file(path.empty() ? schedule_file() : path, text,
                                        ".tmp_schedule_");
}

// Takes the first candidate strictly after `after`, today's if it has not passed yet. Example:
// daily at 09:00 with `after` at 10:00 today; day 0 gives 09:00, which is not after it, so day 1
// gives tomorrow at 09:00. For a weekly schedule, days off the weekday give nothing.
std::optional<double> next_due(const Schedule& schedule, double after, Clock& clock) {
    if (schedule.frequency == Frequency::off || !valid(schedule)) return std::nullopt;
    for (int days = 0; days <= 8; ++days) {
        const auto due = due_on_day(schedule, clock, after, days);
        if (due && *due > after) return due;
    }
    return std::nullopt;
}

// The latest due time at or before `now`. Example: weekly on Monday, now a Wednesday; days 0 and
// -1 are not Monday, and day -2 is.
std::optional<double> last_due(const Schedule& schedule, double now, Clock& clock) {
    if (schedule.frequency == Frequency::off || !valid(schedule)) return std::nullopt;
    for (int days = 0; days >= -8; --days) {
        const auto due = due_on_day(schedule, clock, now, days);
        if (due && *due <= now) return due;
    }
    return std::nullopt;
}

// The systemd calendar expression: weekly on Wednesday at 08:30 gives "Wed *-*-* 08:30:00", and
// daily gives "*-*-* 08:30:00".
std::string on_calendar(const Schedule& schedule) {
    static const char* const DAYS[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    std::string weekday;
    if (schedule.frequency == Frequency::weekly)
        weekday = std::string(DAYS[std::clamp(schedule.weekday, 1, 7) - 1]) + " ";
    return weekday + "*-*-* " + time_of_day(schedule) + ":00";
}

std::optional<std::string> service_unit_text(const Schedule& schedule, const std::string& program) {
    std::string text =
        "[Unit]\n"
        "Description=Analyse planifiée Korvane\n"
        "\n"
        "[Service]\n"
        "Type=oneshot\n"
        // A scan in the background yields the processor and the disk to the user.
        "Nice=10\n"
        "IOSchedulingClass=idle\n";
    // Nothing when the program path cannot be quoted or is not absolute, or when any folder cannot
    // be quoted; `apply` then writes no unit.
    const auto command = exec_word(program);
    if (!command || program.empty() || program.front() != '/') return std::nullopt;
    // One scan of every folder, under one summary.
    text += "ExecStart=" + *command + " scan";
    for (const std::string& folder : folders_of(schedule)) {
        const auto path = exec_word(folder);
        if (!path) return std::nullopt;
        text += " --path " + *path;
    }
    text += "\n";
    return text;
}

std::string timer_unit_text(const Schedule& schedule) {
    return "[Unit]\n"
           "Description=Analyse planifiée Korvane\n"
           "\n"
           "[Timer]\n"
           "OnCalendar=" +
           on_calendar(schedule) +
           "\n"
           // A time missed while the machine was off runs at the next start.
           "Persistent=true\n"
           "Unit=" +
           SERVICE_NAME +
           "\n"
           "\n"
           "[Install]\n"
           "WantedBy=timers.target\n";
}

// The running binary when it is itself named korvane. Otherwise a sibling, then ../../bin relative
// to it, each taken only if it is a regular executable. The sibling path is the fallback even when
// it does not exist.
std::string console_program() {
    std::string self = self::executable_path();
    if (fs::base_name(self) == "korvane") return self;
    const std::string dir = fs::dir_name(self);
    for (const std::string& candidate :
         {fs::join_path(dir, "korvane"),
          fs::normalize_path(fs::join_path(dir, "../../bin/korvane"))}) {
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return fs::join_path(dir, "korvane");
}

// `show-environment` succeeds only when the user's manager can be reached.
bool user_systemd_available() { return systemctl({"show-environment"}); }

Applied apply(Schedule schedule, bool use_systemd, double now) {
    Applied applied;
    // Stamping `set_at` keeps `run_if_due_` from running a due time that passed before this
    // change.
    schedule.set_at = now;
    schedule.run_by =
        use_systemd && schedule.frequency != Frequency::off ? RunBy::systemd : RunBy::monitor;

    // The units are written and the timer enabled before the schedule is saved, so a saved
    // `systemd` schedule always has its timer running. Each failure returns at once with its
    // French message and no schedule.
    if (schedule.run_by == RunBy::systemd) {
        const auto service = service_unit_text(schedule, console_program());
        if (!service) {
            applied.error =
                "Un des dossiers (ou le chemin du programme) ne peut pas être écrit dans une "
                "unité systemd (caractère de contrôle ou texte non UTF-8).";
            return applied;
        }
        fs::SafeDirectory dir;
        fs::SafeWalkOptions walk;
        walk.create_missing = true;
        if (auto error = fs::open_directory_safely(user_units_dir(), dir, walk)) {
            applied.error = "Impossible de préparer le dossier des unités systemd : " + *error;
            return applied;
        }
        if (auto error = write_unit(dir, SERVICE_NAME, *service)) {
            applied.error = "Impossible d'écrire l'unité systemd " + *error;
            return applied;
        }
        if (auto error = write_unit(dir, TIMER_NAME, timer_unit_text(schedule))) {
            applied.error = "Impossible d'écrire l'unité systemd " + *error;
            return applied;
        }
        if (!systemctl({"daemon-reload"}) || !systemctl({"enable", "--now", TIMER_NAME})) {
            applied.error = "systemctl --user n'a pas pu activer " + std::string(TIMER_NAME) + ".";
            return applied;
        }
        applied.units_dir = dir.resolved;
    } else {
        // Without systemd, any units of ours are removed; `systemctl` is called only when systemd
        // was asked for.
        remove_units(use_systemd);
    }
    if (auto error = save(schedule)) {
        applied.error = "Impossible d'enregistrer la planification : " + *error;
        return applied;
    }
    applied.schedule = std::move(schedule);
    return applied;
}

// An empty clock or path is filled with the system clock or the default files.
Runner::Runner(ScanFunction scan, Options options)
    : scan_(std::move(scan)), options_(std::move(options)) {
    if (!options_.clock) options_.clock = system_clock();
    if (options_.schedule_path.empty()) options_.schedule_path = schedule_file();
    if (options_.state_path.empty()) options_.state_path = state_file();
}

Runner::~Runner() { stop(); }

// A second `start` while the thread exists does nothing. `stopping_` is reset so that a runner
// stopped and joined can start again.
void Runner::start() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { loop_(); });
}

// The flag is set under the lock before notifying, so the loop cannot miss it between its check
// and its wait. The join is skipped on the runner's own thread, where joining itself would throw.
void Runner::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    wake_up_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// `woken_` lets the loop look again at once instead of waiting up to a minute.
void Runner::wake() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        woken_ = true;
    }
    wake_up_.notify_all();
}

int Runner::runs() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return runs_;
}

// Counts each pass of the loop, whether or not it ran a scan.
int Runner::looks() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return looks_;
}

bool Runner::run_if_due_(double now) {
    Clock& clock = *options_.clock;
    // The schedule is read afresh each time. A schedule run by systemd is left to its timer.
    const Schedule schedule = load(options_.schedule_path);
    if (schedule.frequency == Frequency::off || schedule.run_by != RunBy::monitor) return false;
    const auto due = last_due(schedule, now, clock);
    // Due only when later than both the last run and `set_at`. Example: daily at 09:00, set at
    // 10:00 today; today's 09:00 is not after 10:00, so nothing runs until tomorrow.
    if (!due || *due <= std::max(read_last_run(options_.state_path), schedule.set_at)) return false;

    // Another process that monitors may look at the same moment: the one that holds the
    // lock records the run, the other then finds it recorded. flock, not a record lock:
    // it is held by this open file, so two runners of one process exclude each other too.
    const std::string lock_path = options_.state_path + ".lock";
    fs::FileDescriptor lock(
        fs::open_retrying(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // A busy lock means another runner is taking this run, so this one gives up without waiting.
    if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false;
    // Checked again under the lock, since the holder before us may have recorded this very run.
    if (*due <= std::max(read_last_run(options_.state_path), schedule.set_at)) return false;
    // Recorded as it starts, as systemd's timer does: a scan cut short by the end of the
    // process is not started over and over at each start.
    if (write_last_run(options_.state_path, now)) return false;
    // The lock is released before scanning, so other runners are not kept waiting; they find the
    // run already recorded.
    lock.reset();

    // The scan polls `stopping_` under the lock, so `stop` can end a running scan.
    scan_(schedule, [this] {
        std::lock_guard<std::mutex> guard(mutex_);
        return stopping_;
    });
    std::lock_guard<std::mutex> guard(mutex_);
    ++runs_;
    return true;
}

void Runner::loop_() {
    Clock& clock = *options_.clock;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_) return;
            // Cleared before looking, so a `wake` that comes during the look makes the wait return
            // at once.
            woken_ = false;
        }
        double wait = MAX_WAIT_SECONDS;
        try {
            run_if_due_(clock.now());
            const Schedule schedule = load(options_.schedule_path);
            const double now = clock.now();
            if (schedule.run_by == RunBy::monitor) {
                if (const auto next = next_due(schedule, now, clock))
                    wait = std::clamp(*next - now, 1.0, MAX_WAIT_SECONDS);
            }
        } catch (const std::exception&) {
            // A scan that failed as a whole waits for the next due time like any other.
        }
        std::unique_lock<std::mutex> lock(mutex_);
        ++looks_;
        // The predicate guards against spurious wakes and against a flag set before the wait
        // began.
        wake_up_.wait_for(lock, std::chrono::duration<double>(wait),
                          [this] { return stopping_ || woken_; });
    }
}

void scan_folders(engine::Engine& engine, const Schedule& schedule,
                  const std::function<bool()>& should_stop,
                  const std::function<void(const std::string& line)>& tell) {
    const std::vector<std::string> folders = folders_of(schedule);
    std::string names;
    for (const std::string& folder : folders)
        names += (names.empty() ? "" : ", ") + escape::for_terminal(folder);
    tell("[*] Analyse planifiée : démarrage (" + names + ").");
    scanner::FolderScanHooks hooks;
    hooks.should_stop = should_stop;
    // Sleeps the requested pause, then says whether to stop, so a paused scan still ends soon
    // after `stop`.
    hooks.pause = [&should_stop](std::chrono::milliseconds pause) {
        std::this_thread::sleep_for(pause);
        return should_stop();
    };
    const std::time_t started = std::time(nullptr);
    const scanner::FolderScanResult result = scanner::scan_targets(folders, hooks, &engine);
    // Kept in the history like a scan the user started.
    scan_history::append(scan_history::make_record(result, folders, started, std::time(nullptr)));
    tell(std::string(result.stopped ? "[*] Analyse planifiée arrêtée : "
                                    : "[*] Analyse planifiée terminée : ") +
         french::counted(result.files_checked, "fichier vérifié", "fichiers vérifiés") + ", " +
         french::counted(result.threats, "menace détectée", "menaces détectées") + ".");
}

std::unique_ptr<Runner> start_runner(engine::Engine& engine,
                                     std::function<void(const std::string& line)> tell) {
    // The engine is captured by reference, so it must outlive the runner. The clock comes from the
    // engine, and the runner is returned already started.
    auto runner = std::make_unique<Runner>(
        [&engine, tell = std::move(tell)](const Schedule& schedule,
                                          const std::function<bool()>& should_stop) {
            scan_folders(engine, schedule, should_stop, tell);
        },
        Runner::Options{.clock = engine.clock(), .schedule_path = {}, .state_path = {}});
    runner->start();
    return runner;
}

}  // namespace korvane::schedule
