// What the analysis does differently for another user's files, with no API key (every
// unrecognised file is then judged safe): it reassures the user about their own files
// only, so another user dropping files in a shared folder cannot fill the user's desktop
// with it, and it remembers verdicts for the user's own files only, so a verdict earned
// by another user's harmless file cannot be handed to the user's file at the same path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "config.h"
#include "core/cache.h"
#include "core/quarantine.h"
#include "core/scanner.h"
#include "support/temp_dir.h"

namespace korvane::scanner {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr uid_t OTHER_USER = 65534;

// The settings, the cache and the quarantine are fixed once per process.
struct World {
    TempDir root;
    std::string home = root / "home";
    std::string log = root / "notify.log";

    World() {
        // Records each notification's title (after the urgency and the icon).
        write_file(root / "bin/notify-send", "#!/bin/sh\nprintf '%s\\n' \"$5\" >> " + log + "\n");
        ::chmod((root / "bin/notify-send").c_str(), 0755);
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("PATH", (root.path() + "/bin:/usr/bin:/bin").c_str(), 1);
        ::unsetenv("VIRUSTOTAL_API_KEY");
        if (auto failure = config::initialize({root / "data", true}))
            throw std::runtime_error(*failure);
        quarantine::initialize();
        set_download_settle_seconds_for_testing(0);
    }
};

World& world() {
    static World w;
    return w;
}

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
    World& w = world();
    std::remove(w.log.c_str());

    const std::string theirs = w.home + "/theirs.txt";
    write_file(theirs, "harmless");
    ASSERT_EQ(::chown(theirs.c_str(), OTHER_USER, OTHER_USER), 0);
    std::string out;
    analyse(theirs, &out);
    EXPECT_NE(out.find("[*] Fichier jugé SÛR."), std::string::npos) << out;
    EXPECT_FALSE(testing::exists(w.log));

    const std::string mine = w.home + "/mine.txt";
    write_file(mine, "harmless too");
    analyse(mine);
    EXPECT_EQ(read_file(w.log), "✅ Korvane : Fichier Sûr\n");
}

// Another user has a harmless file judged at a shared path, deletes it, and the user
// later unpacks a malicious file there with the same modification time (archivers keep
// it): the user's file must be analysed, not served the other file's verdict.
TEST(VerdictCache, AnotherUsersVerdictIsNeitherStoredNorServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    World& w = world();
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

}  // namespace
}  // namespace korvane::scanner
