// The scan history in a file of its own per test: records come back as they were written,
// newest last, across a fresh read (a restart), at most the last MAX_RECORDS; the file is
// private, never read or written through a link, rewritten with its newest records once
// long, and keeps the records of processes that end their scans at once.
#include "core/scan/scan_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace korvane::scan_history {
namespace {

using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

class ScanHistoryTest : public ::testing::Test {
protected:
    void SetUp() override { set_file_for_testing(file_); }
    TempDir dir_;
    const std::string file_ = dir_ / ".scan_history.jsonl";
};

ScanRecord record_of(int files) {
    ScanRecord record;
    record.started = "2026-12-16T10:00:00";
    record.ended = "2026-12-16T10:05:00";
    record.targets = {"/home/u/Téléchargements", std::string("/home/u/\xff name")};
    record.files = files;
    record.threats = 2;
    record.unchecked = 3;
    record.access_errors = 4;
    record.stopped = true;
    record.targets_given = 2;
    return record;
}

void expect_same(const ScanRecord& a, const ScanRecord& b) {
    EXPECT_EQ(a.started, b.started);
    EXPECT_EQ(a.ended, b.ended);
    EXPECT_EQ(a.targets, b.targets);
    EXPECT_EQ(a.files, b.files);
    EXPECT_EQ(a.threats, b.threats);
    EXPECT_EQ(a.unchecked, b.unchecked);
    EXPECT_EQ(a.access_errors, b.access_errors);
    EXPECT_EQ(a.stopped, b.stopped);
    EXPECT_EQ(a.targets_given, b.targets_given);
}

TEST_F(ScanHistoryTest, RecordsComeBackAsWrittenNewestLastInAPrivateFile) {
    EXPECT_TRUE(load().empty());
    const mode_t old_umask = ::umask(0);
    ASSERT_TRUE(append(record_of(1)));
    ::umask(old_umask);
    ASSERT_TRUE(append(record_of(2)));
    const std::vector<ScanRecord> records = load();
    ASSERT_EQ(records.size(), 2u);
    expect_same(records[0], record_of(1));
    expect_same(records[1], record_of(2));
    struct stat st;
    ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(file_).find_first_not_of(
                  "\n !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
                  "abcdefghijklmnopqrstuvwxyz{|}~"),
              std::string::npos)
        << "plain ASCII";
}

// One record a line, as the program writes it.
std::string record_text(int files, const std::string& target = "/x") {
    return "{\"started\": \"a\", \"ended\": \"b\", \"targets\": [\"" + target +
           "\"], \"files\": " + std::to_string(files) +
           ", \"threats\": 0, \"unchecked\": 0, \"access_errors\": 0, \"stopped\": false}\n";
}

std::size_t line_count(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A file that holds more than the bound reads as its newest records; appends add theirs
// after them.
TEST_F(ScanHistoryTest, KeepsTheLastThousand) {
    std::string text;
    for (int i = 0; i < static_cast<int>(MAX_RECORDS) + 3; ++i) text += record_text(i);
    write_file(file_, text);
    ::chmod(file_.c_str(), 0600);
    ASSERT_EQ(load().size(), MAX_RECORDS);
    EXPECT_EQ(load().front().files, 3);
    ASSERT_TRUE(append(record_of(2001)));
    ASSERT_TRUE(append(record_of(2002)));
    const std::vector<ScanRecord> records = load();
    ASSERT_EQ(records.size(), MAX_RECORDS);
    EXPECT_EQ(records.front().files, 5);
    expect_same(records.back(), record_of(2002));
}

// Grown past its bound, the file is written anew with its newest records: the history
// keeps what it shows, not every scan ever made.
TEST_F(ScanHistoryTest, ALongHistoryIsRewrittenWithItsNewestRecords) {
    const std::string long_target = "/home/u/" + std::string(5000, 'd');
    std::string text;
    for (int i = 0; text.size() <= REWRITE_AT_BYTES; ++i) text += record_text(i, long_target);
    write_file(file_, text);
    ::chmod(file_.c_str(), 0600);
    ASSERT_TRUE(append(record_of(9999)));
    const std::string rewritten = read_file(file_);
    EXPECT_LT(rewritten.size(), REWRITE_AT_BYTES);
    EXPECT_LE(line_count(rewritten), MAX_RECORDS);
    const std::vector<ScanRecord> records = load();
    ASSERT_EQ(records.size(), line_count(rewritten));
    expect_same(records.back(), record_of(9999));
    struct stat st;
    ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Scans that end together in separate processes each keep their record.
TEST_F(ScanHistoryTest, ProcessesAppendingAtOnceAllKeepTheirRecords) {
    constexpr int PROCESSES = 4;
    constexpr int EACH = 50;
    std::vector<pid_t> children;
    for (int p = 0; p < PROCESSES; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool ok = true;
            for (int i = 0; i < EACH; ++i) ok = append(record_of(p * 1000 + i)) && ok;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(load().size(), static_cast<std::size_t>(PROCESSES * EACH));
}

TEST_F(ScanHistoryTest, ALinkIsNeverFollowedAndDamagedRecordsAreDropped) {
    const std::string elsewhere = dir_ / "elsewhere.jsonl";
    write_file(elsewhere, "");
    ASSERT_EQ(::symlink(elsewhere.c_str(), file_.c_str()), 0);
    ASSERT_TRUE(append(record_of(7)));
    EXPECT_EQ(read_file(elsewhere), "");
    ASSERT_EQ(load().size(), 1u);

    // Lines of other shapes, a record of a wrong shape, and a last line cut short by a kill.
    write_file(file_,
               "{\"started\": 1}\n3\n\n{\"started\": \"a\", \"ended\": \"b\", "
               "\"targets\": [\"/x\", 4], \"files\": 1, \"threats\": 0, \"unchecked\": 0, "
               "\"access_errors\": 0, \"stopped\": false}\n{\"started\": \"a\", \"ended\"");
    const std::vector<ScanRecord> records = load();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].targets, std::vector<std::string>{"/x"});
}

TEST(ScanHistoryRecord, TellsTheScanWithLocalTimesAndAtMostTheFirstTargets) {
    scanner::FolderScanResult result;
    result.files_checked = 12;
    result.threats = 1;
    result.access_errors = {{"/a", "x"}, {"/b", "y"}};
    result.unchecked = {{"quota atteint", 2}, {"VirusTotal injoignable", 1}};
    result.stopped = true;
    std::vector<std::string> targets;
    for (std::size_t i = 0; i < MAX_TARGETS_KEPT + 3; ++i)
        targets.push_back("/t" + std::to_string(i));
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 16;
    local.tm_hour = 14;
    local.tm_min = 5;
    local.tm_sec = 9;
    local.tm_isdst = -1;
    const std::time_t started = std::mktime(&local);
    const ScanRecord record = make_record(result, targets, started, started + 61);
    EXPECT_EQ(record.started, "2026-12-16T14:05:09");
    EXPECT_EQ(record.ended, "2026-12-16T14:06:10");
    EXPECT_EQ(record.targets.size(), MAX_TARGETS_KEPT);
    EXPECT_EQ(record.targets_given, static_cast<int>(MAX_TARGETS_KEPT) + 3);
    EXPECT_EQ(record.files, 12);
    EXPECT_EQ(record.threats, 1);
    EXPECT_EQ(record.unchecked, 3);
    EXPECT_EQ(record.access_errors, 2);
    EXPECT_TRUE(record.stopped);
}

}  // namespace
}  // namespace korvane::scan_history
