// Scheduled scans: due times in the clock's calendar, the systemd units (checked by
// systemd-analyze where it is installed), the schedule applied through a systemctl that
// records what it was asked, and the runner stepped by a clock that moves when told.

#include "core/schedule/schedule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/scan/scan_history.h"
#include "platform/process.h"
#include "support/eicar.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/world.h"

namespace korvane::schedule {
namespace {

using korvane::testing::FakeClock;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::wait_for;
using korvane::testing::World;
using korvane::testing::write_file;

// Monday 2025-12-15 12:00:00 UTC (the fake clock's calendar is UTC).
constexpr double MONDAY_NOON = 1765800000.0;
// HOUR and DAY are counted in seconds, the unit of every time the clock gives; adding DAY keeps
// the wall hour only because the fake clock's calendar is UTC.
constexpr double HOUR = 3600.0;
constexpr double DAY = 86400.0;

// Builds a daily schedule at hour:minute; folders, weekday, set_at and run_by keep Schedule's
// defaults.
Schedule daily(int hour, int minute) {
    Schedule s;
    s.frequency = Frequency::daily;
    s.hour = hour;
    s.minute = minute;
    return s;
}

// Weekdays run from 1 for Monday to 7 for Sunday: weekly(1, ...) is due on the same Monday as
// MONDAY_NOON, and weekly(7, ...) is shown as Sun by on_calendar.
Schedule weekly(int weekday, int hour, int minute) {
    Schedule s = daily(hour, minute);
    s.frequency = Frequency::weekly;
    s.weekday = weekday;
    return s;
}

// Each case gives a moment `at`, the first due time strictly after it and the last due time at or
// before it; "right at it" shows the two bounds differ, since at 03:00 exactly next is tomorrow's
// 03:00 and last is today's.
TEST(ScheduleTimes, NextAndLastDueInTheClocksCalendar) {
    FakeClock clock(MONDAY_NOON);
    struct Case {
        const char* title;
        Schedule schedule;
        double at;
        double next;
        double last;
    };
    // Monday 03:00 is nine hours before noon, and most expected values are built from it by whole
    // days.
    const double monday_3am = MONDAY_NOON - 9 * HOUR;
    // Traced for "weekly, Wednesday": the next Wednesday 03:00 is Monday 03:00 plus 2 days, the
    // last one Monday 03:00 minus 5 days; for "Sunday night", Monday noon plus 6 days is Sunday
    // noon, and 11 h 59 more gives 23:59.
    const std::vector<Case> cases = {
        {"daily, later today", daily(15, 30), MONDAY_NOON, MONDAY_NOON + 3.5 * HOUR,
         MONDAY_NOON + 3.5 * HOUR - DAY},
        {"daily, earlier today", daily(3, 0), MONDAY_NOON, monday_3am + DAY, monday_3am},
        {"daily, right at it", daily(3, 0), monday_3am, monday_3am + DAY, monday_3am},
        {"weekly, Monday morning", weekly(1, 3, 0), MONDAY_NOON, monday_3am + 7 * DAY, monday_3am},
        {"weekly, Wednesday", weekly(3, 3, 0), MONDAY_NOON, monday_3am + 2 * DAY,
         monday_3am - 5 * DAY},
        {"weekly, Sunday night", weekly(7, 23, 59), MONDAY_NOON,
         MONDAY_NOON + 6 * DAY + 11 * HOUR + 59 * 60, MONDAY_NOON - DAY + 11 * HOUR + 59 * 60},
    };
    for (const Case& c : cases) {
        // The case title is added to any failure reported by the two expectations below.
        SCOPED_TRACE(c.title);
        EXPECT_EQ(next_due(c.schedule, c.at, clock), c.next);
        EXPECT_EQ(last_due(c.schedule, c.at, clock), c.last);
    }
    // A default Schedule, which describe reports as no scheduled scan, has neither a next nor a
    // last due time.
    EXPECT_EQ(next_due(Schedule{}, MONDAY_NOON, clock), std::nullopt);
    EXPECT_EQ(last_due(Schedule{}, MONDAY_NOON, clock), std::nullopt);
}

// Across the change to summer time a daily 03:00 stays 03:00 on the wall clock.
TEST(ScheduleTimes, SummerTimeKeepsTheWallHour) {
    // TZ is kept so that it can be put back at the end; SystemClock reads the local calendar,
    // which follows TZ once tzset has run.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    ::setenv("TZ", "Europe/Paris", 1);
    ::tzset();
    // Unlike FakeClock's UTC, SystemClock uses the process's local calendar, so the Paris
    // summer-time rule applies to these due times.
    SystemClock clock;
    // 2026-03-27 12:00 UTC; the clocks go forward in the night from Saturday to Sunday.
    const double friday = 1774612800.0;
    // From Friday noon, first is Saturday's 03:00, still in winter time, and second is Sunday's
    // 03:00, after the clocks went forward.
    const auto first = next_due(daily(3, 0), friday, clock);
    ASSERT_TRUE(first.has_value());
    const auto second = next_due(daily(3, 0), *first, clock);
    ASSERT_TRUE(second.has_value());
    for (const double due : {*first, *second}) {
        const std::tm tm = clock.local_time(due);
        EXPECT_EQ(tm.tm_hour, 3);
        EXPECT_EQ(tm.tm_min, 0);
    }
    // The two due times are 23 hours apart because an hour of that night is skipped; adding a full
    // DAY to Saturday's 03:00 would land at 04:00 local time.
    EXPECT_EQ(*second - *first, DAY - HOUR);
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(ScheduleText, WordsReadAndShown) {
    // Weekday names are read in French, with a capital or without one; English names give nullopt.
    EXPECT_EQ(parse_weekday("Lundi"), 1);
    EXPECT_EQ(parse_weekday("dimanche"), 7);
    EXPECT_EQ(parse_weekday("monday"), std::nullopt);
    // Times are H:MM or HH:MM; the refused texts cover an hour above 23, a minute above 59, a
    // letter separator, a one-digit minute, a missing or three-digit hour, a sign and the empty
    // text.
    EXPECT_EQ(parse_time_of_day("03:00"), std::make_pair(3, 0));
    EXPECT_EQ(parse_time_of_day("7:05"), std::make_pair(7, 5));
    for (const char* bad : {"24:00", "12:60", "3h00", "03:0", ":30", "003:00", "-1:00", ""})
        EXPECT_EQ(parse_time_of_day(bad), std::nullopt) << bad;

    Schedule s = weekly(1, 3, 0);
    // The second folder holds a control byte; describe writes it out as the text \x1b, so the
    // shown line carries no raw control character.
    s.folders = {"/home/u/Téléchargements", "/srv/a\x1b[2Jb"};
    EXPECT_EQ(describe(s),
              "Analyse planifiée : chaque lundi à 03:00 — dossiers : /home/u/Téléchargements, "
              "/srv/a\\x1b[2Jb");
    EXPECT_EQ(describe(Schedule{}), "Aucune analyse planifiée.");
}

// Each case pairs a folder with the ExecStart line expected in the service unit, or with nullopt
// where no unit may be produced.
TEST(ScheduleUnits, ExecStartQuotesEveryWordAndRefusesWhatItCannotSay) {
    struct Case {
        std::string folder;
        std::optional<std::string> exec_start;
    };
    // In the unit's quoting, % becomes %% and $ becomes $$ so that neither is expanded, and a
    // quote or a backslash is escaped with a backslash; a newline, which would start another unit
    // line, and the lone 0xff byte make service_unit_text refuse the schedule.
    const std::vector<Case> cases = {
        {"/home/u", R"(ExecStart="/opt/k/korvane" scan --path "/home/u")"},
        {"/home/u/a b", R"(ExecStart="/opt/k/korvane" scan --path "/home/u/a b")"},
        {"/d/100%", R"(ExecStart="/opt/k/korvane" scan --path "/d/100%%")"},
        {"/d/$HOME", R"(ExecStart="/opt/k/korvane" scan --path "/d/$$HOME")"},
        {"/d/\"q\"", R"(ExecStart="/opt/k/korvane" scan --path "/d/\"q\"")"},
        {"/d/back\\slash", R"(ExecStart="/opt/k/korvane" scan --path "/d/back\\slash")"},
        {"/d/line\nExecStart=/bin/evil", std::nullopt},
        {"/d/\xff", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        Schedule s = daily(3, 0);
        s.folders = {c.folder};
        const auto unit = service_unit_text(s, "/opt/k/korvane");
        if (!c.exec_start) {
            EXPECT_EQ(unit, std::nullopt);
            continue;
        }
        ASSERT_TRUE(unit.has_value());
        // The expected line is matched together with its newline, so an ExecStart carrying more
        // words after the path would fail.
        EXPECT_NE(unit->find(*c.exec_start + "\n"), std::string::npos) << *unit;
    }
    // on_calendar writes systemd's calendar form; a weekly schedule puts the weekday's short
    // English name first, weekday 7 giving Sun.
    EXPECT_EQ(on_calendar(daily(3, 0)), "*-*-* 03:00:00");
    EXPECT_EQ(on_calendar(weekly(7, 22, 5)), "Sun *-*-* 22:05:00");
    // Persistent=true makes systemd run, at the next start, a due time missed while it was not
    // running.
    EXPECT_NE(timer_unit_text(daily(3, 0)).find("\nPersistent=true\n"), std::string::npos);
}

// systemd itself reads the units: a word it would split or expand would fail here.
TEST(ScheduleUnits, SystemdAnalyzeAcceptsTheUnits) {
    // The program is searched for along the PATH given; where it cannot be found, the test is
    // skipped rather than failed.
    const auto analyze = process::find_program("systemd-analyze", std::getenv("PATH"));
    if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
    TempDir dir;
    // An executable script with mode 0755 stands at the program path, so verify finds a program to
    // run.
    const std::string program = dir / "korvane";
    write_file(program, "#!/bin/sh\n");
    ::chmod(program.c_str(), 0755);
    Schedule s = weekly(1, 3, 0);
    // The folder names carry a space, %, $, a quote and a backslash, the characters the quoting
    // must keep intact.
    s.folders = {dir / "a b%c$d", dir / "q\"uote\\d"};
    const auto service = service_unit_text(s, program);
    ASSERT_TRUE(service.has_value());
    write_file(dir / "korvane-scan.service", *service);
    write_file(dir / "korvane-scan.timer", timer_unit_text(s));
    // run_and_wait returns the exit status, and 0 means systemd-analyze found no fault in either
    // unit.
    EXPECT_EQ(process::run_and_wait(
                  {*analyze, "verify", dir / "korvane-scan.timer", dir / "korvane-scan.service"}),
              0);
    // The check is a real one: a program that is not there is refused.
    write_file(dir / "korvane-scan.service", *service_unit_text(s, dir / "missing"));
    EXPECT_NE(process::run_and_wait({*analyze, "verify", dir / "korvane-scan.service"}, true), 0);
}

TEST(ScheduleFile, SavedPrivatelyAndReadBack) {
    World::get();
    TempDir dir;
    Schedule s = weekly(5, 21, 45);
    // The folder with the 0xff byte, and the quarter second in set_at, must both come back from
    // the JSON file exactly.
    s.folders = {"/home/u/Téléchargements", std::string("/d/\xff")};
    s.set_at = MONDAY_NOON + 0.25;
    s.run_by = RunBy::systemd;
    // save returns nullopt when it succeeds and an error otherwise.
    ASSERT_EQ(save(s, dir / "schedule.json"), std::nullopt);
    struct stat st;
    ASSERT_EQ(::stat((dir / "schedule.json").c_str(), &st), 0);
    // Only the owner may read or write the saved file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const Schedule read = load(dir / "schedule.json");
    EXPECT_EQ(read.frequency, Frequency::weekly);
    EXPECT_EQ(read.weekday, 5);
    EXPECT_EQ(read.hour, 21);
    EXPECT_EQ(read.minute, 45);
    EXPECT_EQ(read.folders, s.folders);
    EXPECT_EQ(read.set_at, s.set_at);
    EXPECT_EQ(read.run_by, RunBy::systemd);

    // Text that does not parse, a JSON array, an hour of 24 and an unknown frequency each load as
    // an off schedule rather than a partial one.
    for (const char* broken : {"{", "[]", R"({"frequency": "daily", "hour": 24, "minute": 0})",
                               R"({"frequency": "hourly", "hour": 3, "minute": 0})"}) {
        write_file(dir / "schedule.json", broken);
        EXPECT_EQ(load(dir / "schedule.json").frequency, Frequency::off) << broken;
    }
}

// Where the user's systemd runs, the units go into ~/.config/systemd/user and the timer is
// enabled; switched off, it is disabled and the units leave.
TEST(ScheduleApply, SystemdRoadWritesEnablesAndRemoves) {
    World& world = World::get();
    // The script standing at bin/systemctl appends the arguments of each call to calls, so the
    // test can compare the exact systemctl commands that were run.
    const std::string fake = world.root / "bin/systemctl";
    const std::string calls = world.root / "systemctl.log";
    write_file(fake, "#!/bin/sh\necho \"$*\" >> " + calls + "\n");
    ::chmod(fake.c_str(), 0755);
    const std::string units = world.home + "/.config/systemd/user";

    Schedule s = daily(3, 0);
    s.folders = {world.home};
    // The second argument tells apply whether the user's systemd can be used;
    // user_systemd_available asks the recording systemctl, and that call is the first line of the
    // log.
    const Applied on = apply(s, user_systemd_available(), MONDAY_NOON);
    ASSERT_EQ(on.error, std::nullopt);
    EXPECT_EQ(on.schedule.run_by, RunBy::systemd);
    EXPECT_EQ(on.units_dir, units);
    EXPECT_NE(
        read_file(units + "/korvane-scan.service").find("scan --path \"" + world.home + "\"\n"),
        std::string::npos);
    EXPECT_NE(read_file(units + "/korvane-scan.timer").find("OnCalendar=*-*-* 03:00:00\n"),
              std::string::npos);
    EXPECT_EQ(load().run_by, RunBy::systemd);
    // The expected order is the show-environment call from the availability check, then
    // daemon-reload so the new unit files are read, then enable --now, which also starts the
    // timer.
    EXPECT_EQ(read_file(calls),
              "--user show-environment\n--user daemon-reload\n--user enable --now "
              "korvane-scan.timer\n");

    // Removing the log means the switch-off calls are compared on their own.
    std::remove(calls.c_str());
    const Applied off = apply(Schedule{}, true, MONDAY_NOON + 1);
    ASSERT_EQ(off.error, std::nullopt);
    // Switching off disables and stops the timer before the reload, and the two unit files are
    // deleted.
    EXPECT_EQ(read_file(calls), "--user disable --now korvane-scan.timer\n--user daemon-reload\n");
    EXPECT_FALSE(korvane::testing::exists(units + "/korvane-scan.service"));
    EXPECT_FALSE(korvane::testing::exists(units + "/korvane-scan.timer"));
    EXPECT_EQ(load().frequency, Frequency::off);

    // Without systemd the monitor runs it, and no unit is written.
    ASSERT_EQ(::unlink(fake.c_str()), 0);
    // With the script gone, no systemctl answers, and the availability check reports false.
    EXPECT_FALSE(user_systemd_available());
    // With systemd reported as unavailable, apply records run_by as monitor, leaving the scan to
    // the runner.
    const Applied fallback = apply(s, false, MONDAY_NOON + 2);
    ASSERT_EQ(fallback.error, std::nullopt);
    EXPECT_EQ(load().run_by, RunBy::monitor);
    EXPECT_FALSE(korvane::testing::exists(units + "/korvane-scan.timer"));
    // Switching off also succeeds when there is no timer to disable.
    ASSERT_EQ(apply(Schedule{}, false, MONDAY_NOON + 3).error, std::nullopt);
}

// Every runner made here shares the fake clock and the two files in dir_; its scan callback
// records the folders it is given in scanned_, under mutex_, because the runner calls it while the
// test reads the count.
class RunnerTest : public ::testing::Test {
protected:
    std::unique_ptr<Runner> make_runner() {
        auto runner = std::make_unique<Runner>(
            [this](const Schedule& s, const std::function<bool()>&) {
                std::lock_guard<std::mutex> guard(mutex_);
                scanned_.push_back(s.folders);
            },
            Runner::Options{.clock = clock_,
                            .schedule_path = dir_ / "schedule.json",
                            .state_path = dir_ / ".schedule_state.json"});
        // Once started, the runner looks at the schedule; looks() counts those looks and runs()
        // counts the scans it makes.
        runner->start();
        return runner;
    }
    // Every schedule saved here has /srv/a as its only folder and `at` as its set_at; the runner
    // finds it by reading schedule_path.
    void set(Schedule s, double at) {
        s.set_at = at;
        s.folders = {"/srv/a"};
        ASSERT_EQ(save(s, dir_ / "schedule.json"), std::nullopt);
    }
    // Moves the clock to `t` once the runner waits, and lets it take one look.
    void step_to(Runner& runner, double t) {
        // The first wait makes sure the runner has taken at least one look, so the clock is moved
        // while the runner is waiting and not in the middle of a look.
        ASSERT_TRUE(wait_for([&] { return runner.looks() > 0; }));
        const int looks = runner.looks();
        clock_->set(t);
        runner.wake();
        // A new look means the runner has judged the new time before the test counts scans.
        ASSERT_TRUE(wait_for([&] { return runner.looks() > looks; }));
    }
    int scans() {
        std::lock_guard<std::mutex> guard(mutex_);
        return static_cast<int>(scanned_.size());
    }

    TempDir dir_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(MONDAY_NOON);
    std::mutex mutex_;
    std::vector<std::vector<std::string>> scanned_;
};

TEST_F(RunnerTest, RunsAtTheDueTimeOnceAndNotBeforeTheScheduleExisted) {
    set(daily(3, 0), MONDAY_NOON);  // today's 03:00 was before it was set
    auto runner = make_runner();
    // At Tuesday 02:00 the last due time is Monday's 03:00, which was before set_at, so nothing
    // runs.
    step_to(*runner, MONDAY_NOON + 14 * HOUR);  // Tuesday 02:00
    EXPECT_EQ(scans(), 0);
    step_to(*runner, MONDAY_NOON + 15 * HOUR);  // Tuesday 03:00
    EXPECT_EQ(scans(), 1);
    // Two minutes later the last due time is still Tuesday's 03:00, which has already run, so
    // there is no second scan.
    step_to(*runner, MONDAY_NOON + 15 * HOUR + 120);
    EXPECT_EQ(scans(), 1);
    EXPECT_EQ(scanned_.front(), std::vector<std::string>{"/srv/a"});
}

TEST_F(RunnerTest, ATimeMissedWhileOffRunsOnceAtTheNextStart) {
    set(daily(3, 0), MONDAY_NOON);
    // A runner is made and destroyed at Monday noon, as a process that ran then and stopped would
    // be.
    make_runner().reset();
    // Off from Monday noon to Thursday 10:00: three due times missed, one scan made up.
    clock_->set(MONDAY_NOON + 3 * DAY - 2 * HOUR);
    // Three days minus two hours after Monday noon is Thursday 10:00, by which time the 03:00 of
    // Tuesday, Wednesday and Thursday have all passed.
    auto runner = make_runner();
    // The catch-up scan happens without any move of the clock, at the runner's start.
    ASSERT_TRUE(wait_for([&] { return runner->runs() == 1; }));
    step_to(*runner, MONDAY_NOON + 3 * DAY - HOUR);
    EXPECT_EQ(scans(), 1);
    runner.reset();
    // The run was recorded: a restart the same day makes nothing up again.
    auto again = make_runner();
    // The restarted runner finds Thursday's run in the state file and makes no scan.
    step_to(*again, MONDAY_NOON + 3 * DAY);
    EXPECT_EQ(scans(), 1);
}

TEST_F(RunnerTest, TwoProcessesScanOneDueTimeOnce) {
    set(daily(3, 0), MONDAY_NOON);
    // Both runners read and write the same state file, and one scan per due time across the two is
    // only possible if the state file keeps them apart.
    auto first = make_runner();
    auto second = make_runner();
    // Both look at each due time at the same moment, day after day.
    constexpr int DAYS = 30;
    for (int day = 0; day < DAYS; ++day) {
        ASSERT_TRUE(wait_for([&] { return first->looks() > 0 && second->looks() > 0; }));
        const int first_looks = first->looks();
        const int second_looks = second->looks();
        // Each step lands exactly on a due time: Tuesday 03:00 plus `day` days.
        clock_->set(MONDAY_NOON + 15 * HOUR + day * DAY);
        first->wake();
        second->wake();
        ASSERT_TRUE(wait_for(
            [&] { return first->looks() > first_looks && second->looks() > second_looks; }));
    }
    // One scan per due time: DAYS in all, not twice as many.
    EXPECT_EQ(scans(), DAYS);
}

TEST_F(RunnerTest, LeavesToSystemdWhatSystemdRuns) {
    Schedule s = daily(3, 0);
    // With run_by set to systemd, the runner must leave this scan to the timer.
    s.run_by = RunBy::systemd;
    set(s, MONDAY_NOON);
    auto runner = make_runner();
    step_to(*runner, MONDAY_NOON + 15 * HOUR);
    EXPECT_EQ(scans(), 0);
    // A schedule changed meanwhile is seen at the next look.
    set(daily(3, 0), MONDAY_NOON + 15 * HOUR);
    // The new schedule, which has run_by at its default and set_at at Tuesday 03:00, is run by the
    // runner at Wednesday 03:00, which is MONDAY_NOON plus one day and 15 hours.
    step_to(*runner, MONDAY_NOON + DAY + 15 * HOUR);
    EXPECT_EQ(scans(), 1);
}

// The scan of the monitoring process, through a real engine, on a real folder.
TEST(ScheduledScan, ScansEachFolderAndTellsItsCounts) {
    World::get();
    korvane::testing::TestEngine engine;
    TempDir a, b, state;
    // The history goes to a file of its own, so the one record read below comes from this scan.
    scan_history::set_file_for_testing(state / "history.json");
    // Folder a holds the test file and folder b a clean one, so the scan counts 2 files and 1
    // threat.
    write_file(a / "eicar.com", korvane::testing::eicar_test_file());
    write_file(b / "notes.txt", "rien");
    Schedule s = daily(3, 0);
    s.folders = {a.path(), b.path()};
    std::vector<std::string> lines;
    // The stop check always answers false, so every folder is scanned; each progress line the scan
    // writes is collected in lines.
    scan_folders(
        *engine, s, [] { return false; }, [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[*] Analyse planifiée : démarrage (" + a.path() + ", " + b.path() + ").",
                         "[*] Analyse planifiée terminée : 2 fichiers vérifiés, 1 menace détectée.",
                     }));
    // The scan is in the history, as a scan the user started would be.
    const auto history = scan_history::load();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].targets, (std::vector<std::string>{a.path(), b.path()}));
    EXPECT_EQ(history[0].files, 2);
    EXPECT_EQ(history[0].threats, 1);
    EXPECT_FALSE(history[0].stopped);
}

}  // namespace
}  // namespace korvane::schedule
