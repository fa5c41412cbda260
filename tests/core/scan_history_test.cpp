// The scan history in a file of its own per test: records come back as they were written,
// newest last, across a fresh read (a restart), at most the last MAX_RECORDS; the file is
// private and never read through a link.
#include "core/scan/scan_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    const std::string file_ = dir_ / ".scan_history.json";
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

// A file that holds more than the bound (written by hand, or by another version) reads
// as its newest records; an append keeps the bound.
TEST_F(ScanHistoryTest, KeepsTheLastThousand) {
    std::string text = "{\"entries\": [";
    for (int i = 0; i < static_cast<int>(MAX_RECORDS) + 3; ++i) {
        text += std::string(i == 0 ? "" : ",") +
                "{\"started\": \"a\", \"ended\": \"b\", \"targets\": [], \"files\": " +
                std::to_string(i) +
                ", \"threats\": 0, \"unchecked\": 0, \"access_errors\": 0, \"stopped\": "
                "false}";
    }
    write_file(file_, text + "]}");
    ASSERT_EQ(load().size(), MAX_RECORDS);
    EXPECT_EQ(load().front().files, 3);
    ASSERT_TRUE(append(record_of(2001)));
    ASSERT_TRUE(append(record_of(2002)));
    const std::vector<ScanRecord> records = load();
    ASSERT_EQ(records.size(), MAX_RECORDS);
    EXPECT_EQ(records.front().files, 5);
    expect_same(records.back(), record_of(2002));
}

TEST_F(ScanHistoryTest, ALinkIsNeverFollowedAndDamagedRecordsAreDropped) {
    const std::string elsewhere = dir_ / "elsewhere.json";
    write_file(elsewhere, "{\"entries\": []}");
    ASSERT_EQ(::symlink(elsewhere.c_str(), file_.c_str()), 0);
    ASSERT_TRUE(append(record_of(7)));
    EXPECT_EQ(read_file(elsewhere), "{\"entries\": []}");
    ASSERT_EQ(load().size(), 1u);

    write_file(file_,
               "{\"entries\": [{\"started\": 1}, 3, {\"started\": \"a\", \"ended\": \"b\", "
               "\"targets\": [\"/x\", 4], \"files\": 1, \"threats\": 0, \"unchecked\": 0, "
               "\"access_errors\": 0, \"stopped\": false}]}");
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
