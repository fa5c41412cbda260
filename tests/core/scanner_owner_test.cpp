// What the analysis does differently for another user's files, with no API key (every
// unrecognised file is then judged safe): it reassures the user about their own files
// only, so another user dropping files in a shared folder cannot fill the user's desktop
// with it, and it remembers verdicts for the user's own files only, so a verdict earned
// by another user's harmless file cannot be handed to the user's file at the same path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "config.h"
#include "core/alerts/alert_digest.h"
#include "core/analysis/scanner.h"
#include "core/detection/cache.h"
#include "core/quarantine/quarantine.h"
#include "support/temp_dir.h"
#include "support/world.h"

namespace korvane::scanner {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string EICAR = testing::eicar_test_file();
constexpr uid_t OTHER_USER = 65534;

// The settings are fixed once per process; each test has an engine of its own.
testing::World& world() { return testing::World::get(); }

bool analyse(const std::string& path, std::string* out = nullptr) {
    ::testing::internal::CaptureStdout();
    const bool verdict = analyze_file(path, false, true);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    return verdict;
}

void set_mtime(const std::string& path, const timespec& when) {
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(SafeNotification, OnlyForTheUsersOwnFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    testing::World& w = world();
    testing::TestEngine engine(testing::TestEngine::no_settle());
    w.forget_notifications();

    const std::string theirs = w.home + "/theirs.txt";
    write_file(theirs, "harmless");
    ASSERT_EQ(::chown(theirs.c_str(), OTHER_USER, OTHER_USER), 0);
    std::string out;
    analyse(theirs, &out);
    EXPECT_NE(out.find("[*] Fichier jugé SÛR."), std::string::npos) << out;
    EXPECT_FALSE(testing::exists(w.titles_log));

    const std::string mine = w.home + "/mine.txt";
    write_file(mine, "harmless too");
    analyse(mine);
    EXPECT_EQ(read_file(w.titles_log), "✅ Korvane : Fichier Sûr\n");
}

// Another user has a harmless file judged at a shared path, deletes it, and the user
// later unpacks a malicious file there with the same modification time (archivers keep
// it): the user's file must be analysed, not served the other file's verdict.
TEST(VerdictCache, AnotherUsersVerdictIsNeitherStoredNorServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    testing::World& w = world();
    testing::TestEngine engine(testing::TestEngine::no_settle());
    const std::string path = w.home + "/pkg/x";
    const timespec when{1700000000, 123456789};
    const double when_seconds = 1700000000.0 + 123456789 / 1e9;

    write_file(path, "harmless");
    ASSERT_EQ(::chown(path.c_str(), OTHER_USER, OTHER_USER), 0);
    set_mtime(path, when);
    EXPECT_FALSE(analyse(path));
    EXPECT_EQ(cache::scan_cache().get_result(path, when_seconds), std::nullopt);
    // Not remembered, so judged again in full.
    std::string out;
    EXPECT_FALSE(analyse(path, &out));
    EXPECT_NE(out.find("[*] Analyse de x..."), std::string::npos) << out;

    ASSERT_EQ(::unlink(path.c_str()), 0);
    write_file(path, EICAR);
    set_mtime(path, when);
    EXPECT_TRUE(analyse(path, &out)) << out;
    EXPECT_FALSE(testing::exists(path)) << "quarantined";
    EXPECT_EQ(cache::scan_cache().get_result(path, when_seconds), true);
}

std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    const std::string text = testing::exists(path) ? read_file(path) : "";
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// A clock that moves only when the test says.
struct FrozenClocks {
    alerts::Clock::time_point steady = alerts::Clock::time_point{} + std::chrono::hours(1000);
    std::time_t wall = 1765843200;  // one fixed second of one day
    FrozenClocks() {
        engine::current().alerts().set_clocks([this] { return steady; }, [this] { return wall; });
    }
    ~FrozenClocks() { engine::current().alerts().set_clocks({}, {}); }
};

// Another user writes test files by the hundred into a shared folder: one alert, then one
// summary per interval, and their reports stop at the day's bound with one summary report;
// the user's own threat among them still gets its alert and report at once.
TEST(ThreatAlerts, AnotherUsersThreatsAreGroupedAndTheUsersOwnAreNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    testing::World& w = world();
    testing::TestEngine engine(testing::TestEngine::no_settle());
    FrozenClocks clocks;
    w.forget_notifications();
    const std::string reports = config::settings().REPORTS_DIR;
    for (const std::string& name : testing::entries_of(reports))
        std::remove((reports + "/" + name).c_str());

    const std::string shared = w.root / "shared";
    constexpr int THEIRS = 105;
    for (int i = 0; i < THEIRS; ++i) {
        const std::string path = shared + "/eicar" + std::to_string(i) + ".com";
        write_file(path, EICAR);
        ASSERT_EQ(::chown(path.c_str(), OTHER_USER, OTHER_USER), 0);
        EXPECT_TRUE(analyse(path));
        if (i == 50) {
            const std::string mine = w.home + "/mine.com";
            write_file(mine, EICAR);
            EXPECT_TRUE(analyse(mine));
        }
    }
    // Another user's file is never moved: its quarantine fails, and says so.
    EXPECT_EQ(lines_of(w.titles_log),
              (std::vector<std::string>{"⚠️ Korvane : Échec Quarantaine",
                                        "🚨 Korvane : Menace Bloquée !"}));
    EXPECT_EQ(count_of(lines_of(w.messages_log), "Fichier mine.com mis en quarantaine."), 1u);

    // 100 reports of theirs, the user's own, and one summary for the 5 beyond the bound.
    const std::vector<std::string> names = testing::entries_of(reports);
    ASSERT_EQ(names.size(), 102u);
    std::size_t mine_reports = 0;
    std::string summary;
    for (const std::string& name : names) {
        if (name.starts_with("report_mine.com_")) ++mine_reports;
        if (name.starts_with("report_autres_utilisateurs_")) summary = reports + "/" + name;
    }
    EXPECT_EQ(mine_reports, 1u);
    ASSERT_FALSE(summary.empty());
    const std::string text = read_file(summary);
    EXPECT_NE(text.find("\nMenaces sans rapport individuel: 5\nMises en quarantaine: 0\n"
                        "Non neutralisées: 5\nDernier fichier: " +
                        shared + "/eicar104.com\n"),
              std::string::npos)
        << text;

    // The summary comes once the interval is up.
    clocks.steady += alerts::AlertDigest::OTHERS_SUMMARY_INTERVAL;
    engine->alerts().send_due();
    const std::vector<std::string> titles = lines_of(w.titles_log);
    ASSERT_EQ(titles.size(), 3u);
    EXPECT_EQ(titles[2], "🚨 Korvane : Menaces d'autres utilisateurs");
    EXPECT_EQ(lines_of(w.messages_log).back(),
              "104 autres menaces détectées dans des fichiers d'autres utilisateurs, dont 104 non "
              "neutralisées.");
}

// The user's own clean files copied in a burst: the first one's notice at once, then one
// for the rest of the burst.
TEST(SafeNotification, ABurstOfTheUsersOwnCleanFilesGetsOneSummary) {
    testing::World& w = world();
    testing::TestEngine engine(testing::TestEngine::no_settle());
    FrozenClocks clocks;
    w.forget_notifications();
    const std::string dir = w.home + "/Downloads/unpacked";
    for (int i = 0; i < 6; ++i) {
        const std::string path = dir + "/sub" + std::to_string(i % 2) + "/f" + std::to_string(i);
        write_file(path, "clean " + std::to_string(i));
        EXPECT_FALSE(analyse(path));
    }
    EXPECT_EQ(lines_of(w.messages_log),
              std::vector<std::string>{"Le fichier f0 a été analysé et semble sûr."});
    clocks.steady += alerts::AlertDigest::SAFE_BURST_GAP;
    engine->alerts().send_due();
    EXPECT_EQ(lines_of(w.titles_log),
              (std::vector<std::string>{"✅ Korvane : Fichier Sûr", "✅ Korvane : Fichiers Sûrs"}));
    EXPECT_EQ(lines_of(w.messages_log).back(),
              "5 fichiers analysés dans " + dir + " semblent sûrs.");
}
// Another user's threat left in place is judged once: unchanged, later scans and events
// count it without a new report or alert. Changed, it is judged afresh.
TEST(OthersThreats, AnUnchangedThreatOfAnotherUserIsReportedOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    testing::World& w = world();
    testing::TestEngine engine(testing::TestEngine::no_settle());
    TempDir shared(w.shared);
    const std::string theirs = shared / "eicar.com";
    write_file(theirs, EICAR);
    ASSERT_EQ(::chown(theirs.c_str(), OTHER_USER, OTHER_USER), 0);
    w.forget_notifications();
    const std::string reports = config::settings().REPORTS_DIR;
    const std::size_t reports_before = testing::entries_of(reports).size();
    std::string out;
    EXPECT_TRUE(analyse(theirs, &out));
    EXPECT_TRUE(testing::exists(theirs)) << "another user's file is not moved";
    const std::size_t alerts = lines_of(w.titles_log).size();
    EXPECT_EQ(testing::entries_of(reports).size(), reports_before + 1);
    EXPECT_TRUE(analyse(theirs, &out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(lines_of(w.titles_log).size(), alerts);
    EXPECT_EQ(testing::entries_of(reports).size(), reports_before + 1);
    // Changed: judged again.
    std::FILE* f = std::fopen(theirs.c_str(), "ab");
    ASSERT_TRUE(f);
    std::fputs("more\n", f);
    std::fclose(f);
    EXPECT_TRUE(analyse(theirs, &out));
    EXPECT_NE(out.find("[*] Analyse de eicar.com..."), std::string::npos) << out;
}

}  // namespace
}  // namespace korvane::scanner
