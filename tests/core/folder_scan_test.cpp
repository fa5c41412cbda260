// The folder scan over real temporary trees, through the real analysis pipeline: no API
// key, so ordinary files are judged safe without the network and the EICAR test file is
// caught by the local signatures.
#include "core/scan/folder_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config.h"
#include "core/quarantine/quarantine.h"
#include "support/temp_dir.h"
#include "support/world.h"
#include "utils/fs.h"

namespace korvane::scanner {
namespace {

using testing::TempDir;
using testing::write_file;

const std::string EICAR = testing::eicar_test_file();

// The settings are fixed once per process, without a key; each test has an engine of its
// own.
testing::World& world() { return testing::World::get(); }

// What the hooks saw, in order.
struct Seen {
    std::vector<std::string> events;
    std::vector<std::string> started;
    int pauses = 0;
};

class FolderScan : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        engine = std::make_unique<testing::TestEngine>();
        tree = std::make_unique<TempDir>(world().home);
    }

    std::string make(const std::string& name, const std::string& content = "plain text\n") {
        write_file(*tree / name, content);
        return *tree / name;
    }

    // Hooks that record every call into `seen`; the analyses print their lines, which
    // are not what these tests look at.
    FolderScanHooks recording_hooks() {
        FolderScanHooks hooks;
        hooks.on_file_start = [this](const std::string& path, const FolderScanResult& so_far) {
            seen.started.push_back(path);
            seen.events.push_back("start " + fs::base_name(path) + " " +
                                  std::to_string(so_far.files_checked) + "/" +
                                  std::to_string(so_far.threats));
        };
        hooks.pause = [this](std::chrono::milliseconds pause) {
            EXPECT_EQ(pause, PAUSE_AFTER_FILE);
            ++seen.pauses;
            seen.events.push_back("pause");
            return false;
        };
        hooks.on_directory_error = [this](const AccessError& error) {
            seen.events.push_back("directory error " + error.path);
        };
        hooks.on_file_error = [this](const AccessError& error) {
            seen.events.push_back("file error " + error.path);
        };
        hooks.on_failure = [this](const std::string& path, const std::string& what) {
            EXPECT_FALSE(what.empty());
            seen.events.push_back("failure " + fs::base_name(path));
        };
        return hooks;
    }

    std::unique_ptr<testing::TestEngine> engine;
    std::unique_ptr<TempDir> tree;
    Seen seen;
};

TEST_F(FolderScan, AnalysesEveryEligibleFileOnceWithAPauseAfterEach) {
    const std::string real = make("real.txt");
    const std::string inside = make("dir/inside.txt");
    const std::string threat = make("dir/eicar.com", EICAR);
    ASSERT_EQ(::symlink(real.c_str(), (*tree / "link_to_file").c_str()), 0);
    ASSERT_EQ(::symlink((*tree / "dir").c_str(), (*tree / "link_to_dir").c_str()), 0);
    ASSERT_EQ(::mkfifo((*tree / "fifo").c_str(), 0600), 0);
    make("repo/.git/config");
    make("journal.db-wal");

    const FolderScanResult result = scan_folder(tree->path(), recording_hooks());

    EXPECT_EQ(result.files_checked, 3);
    EXPECT_EQ(result.threats, 1);
    EXPECT_TRUE(result.access_errors.empty());
    EXPECT_FALSE(result.stopped);
    EXPECT_EQ(seen.pauses, 3);
    auto started = seen.started;
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::string>{threat, inside, real}));
    // The root's file first, each start followed by its pause; the threat raises the
    // count of the file after it, whichever of the two comes first in the listing.
    ASSERT_EQ(seen.events.size(), 6u);
    EXPECT_EQ(seen.events[0], "start real.txt 0/0");
    for (std::size_t i = 1; i < seen.events.size(); i += 2) EXPECT_EQ(seen.events[i], "pause");
    const bool threat_first = seen.started[1] == threat;
    EXPECT_EQ(seen.events[4], threat_first ? "start inside.txt 2/1" : "start eicar.com 2/0");
    EXPECT_FALSE(testing::exists(threat)) << "the threat is quarantined";
}

// A file met but not analysed is never counted as checked: one that vanishes between the
// listing and its opening, or one reached through another user's link, is an access
// error of its own, told, and the scan is incomplete.
TEST_F(FolderScan, AFileMetButNotAnalysedIsAnAccessError) {
    const std::string kept = make("kept.txt");
    const std::string gone = make("gone.txt");
    FolderScanHooks hooks = recording_hooks();
    auto record = hooks.on_file_start;
    hooks.on_file_start = [&](const std::string& path, const FolderScanResult& so_far) {
        record(path, so_far);
        if (path == gone) std::remove(gone.c_str());
    };
    const FolderScanResult result = scan_folder(tree->path(), hooks);
    EXPECT_EQ(result.files_checked, 1);
    ASSERT_EQ(result.access_errors.size(), 1u);
    EXPECT_EQ(result.access_errors[0].path, gone);
    EXPECT_NE(std::find(seen.events.begin(), seen.events.end(), "file error " + gone),
              seen.events.end());

    if (::geteuid() != 0) return;  // giving a link to another user needs root
    // Another user's link to a folder with a threat: its files are not followed.
    TempDir theirs;
    write_file(theirs / "eicar.com", EICAR);
    const std::string link = *tree / "their-link";
    ASSERT_EQ(::symlink(theirs.path().c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    seen = {};
    const FolderScanResult through = scan_folder(link, recording_hooks());
    EXPECT_EQ(through.files_checked, 0);
    EXPECT_EQ(through.threats, 0);
    ASSERT_EQ(through.access_errors.size(), 1u);
    EXPECT_EQ(through.access_errors[0].path, link + "/eicar.com");
    EXPECT_TRUE(testing::exists(theirs / "eicar.com"));
}

// What a scan could not check is said in one line, singular or plural.
TEST(FolderScanLines, FilesWithoutAVerdictAreToldInOneLine) {
    FolderScanResult result;
    EXPECT_FALSE(unchecked_line(result));
    result.unchecked = {{"quota atteint", 1}};
    EXPECT_EQ(*unchecked_line(result),
              "[!] 1 fichier n'a pas pu être vérifié auprès de VirusTotal (quota atteint) : il le "
              "sera à la prochaine analyse.");
    result.unchecked.push_back({"VirusTotal injoignable", 2});
    EXPECT_EQ(*unchecked_line(result),
              "[!] 3 fichiers n'ont pas pu être vérifiés auprès de VirusTotal (quota atteint, "
              "VirusTotal injoignable) : ils le seront à la prochaine analyse.");
}

TEST_F(FolderScan, AStopEndsTheScanAfterTheFileUnderWay) {
    for (int i = 0; i < 5; ++i) make("many/f" + std::to_string(i));
    struct Case {
        const char* name;
        bool stop_in_pause;  // else through the stop test, asked before the next file name
    };
    for (const Case& c : {Case{"stop test", false}, Case{"pause", true}}) {
        SCOPED_TRACE(c.name);
        seen = {};
        bool stop = false;
        FolderScanHooks hooks = recording_hooks();
        hooks.on_file_start = [&](const std::string&, const FolderScanResult&) { stop = true; };
        hooks.should_stop = [&] { return !c.stop_in_pause && stop; };
        hooks.pause = [&](std::chrono::milliseconds) { return c.stop_in_pause && stop; };

        const FolderScanResult result = scan_folder(tree->path(), hooks);
        EXPECT_TRUE(result.stopped);
        EXPECT_EQ(result.files_checked, 1) << "the file under way counts";
    }
}

TEST_F(FolderScan, AStopDuringTheLastFileLetsTheScanEndWhole) {
    make("only.txt");
    bool stop = false;
    FolderScanHooks hooks = recording_hooks();
    hooks.on_file_start = [&](const std::string&, const FolderScanResult&) { stop = true; };
    hooks.should_stop = [&] { return stop; };

    const FolderScanResult result = scan_folder(tree->path(), hooks);
    EXPECT_FALSE(result.stopped) << "no file name came after it to see the stop";
    EXPECT_EQ(result.files_checked, 1);
}

TEST_F(FolderScan, AThreatWhoseReportFailsStillCountsAndTheFailureIsTold) {
    const std::string threat = make("eicar.com", EICAR);
    make("z/after.txt");
    // A plain file in place of the reports directory: the report cannot be written.
    const std::string reports = config::settings().REPORTS_DIR;
    std::filesystem::rename(reports, reports + ".away");
    write_file(reports, "not a directory");

    const FolderScanResult result = scan_folder(tree->path(), recording_hooks());
    std::filesystem::remove(reports);
    std::filesystem::rename(reports + ".away", reports);

    EXPECT_EQ(result.threats, 1);
    EXPECT_EQ(result.files_checked, 2) << "the walk goes on after the failure";
    EXPECT_EQ(std::count(seen.events.begin(), seen.events.end(), "failure eicar.com"), 1);
    EXPECT_FALSE(testing::exists(threat));
}

TEST_F(FolderScan, ARootThatCannotBeListedIsOneDirectoryError) {
    const std::string missing = *tree / "missing";
    const FolderScanResult result = scan_folder(missing, recording_hooks());
    ASSERT_EQ(result.access_errors.size(), 1u);
    EXPECT_EQ(result.access_errors[0].path, missing);
    EXPECT_EQ(result.access_errors[0].text, fs::error_text(ENOENT));
    EXPECT_EQ(seen.events, (std::vector<std::string>{"directory error " + missing}));
    EXPECT_EQ(result.files_checked, 0);
    EXPECT_FALSE(result.stopped);
}

TEST_F(FolderScan, ClosedDirectoriesAndUnreadableNamesAreAccessErrors) {
    // Modes that keep a directory closed do not hold for root.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
    const std::string readable = make("readable.txt");
    make("closed/secret.txt");
    make("unsearchable/name.txt");
    ::chmod((*tree / "closed").c_str(), 0);
    ::chmod((*tree / "unsearchable").c_str(), 0444);
    const FolderScanResult result = scan_folder(tree->path(), recording_hooks());
    ::chmod((*tree / "closed").c_str(), 0700);
    ::chmod((*tree / "unsearchable").c_str(), 0700);

    EXPECT_EQ(seen.started, (std::vector<std::string>{readable}));
    std::vector<std::string> paths;
    for (const auto& error : result.access_errors) {
        EXPECT_EQ(error.text, fs::error_text(EACCES)) << error.path;
        paths.push_back(error.path);
    }
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{*tree / "closed", *tree / "unsearchable/name.txt"}));
    EXPECT_NE(
        std::find(seen.events.begin(), seen.events.end(), "directory error " + *tree / "closed"),
        seen.events.end());
    EXPECT_NE(std::find(seen.events.begin(), seen.events.end(),
                        "file error " + *tree / "unsearchable/name.txt"),
              seen.events.end());
}

}  // namespace
}  // namespace korvane::scanner
