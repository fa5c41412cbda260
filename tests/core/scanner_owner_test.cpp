// The safe notification of the analysis, with no API key (every unrecognised file is
// then judged safe): it reassures the user about their own files only, so another user
// dropping files in a shared folder cannot fill the user's desktop with it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "config.h"
#include "core/quarantine.h"
#include "core/scanner.h"
#include "support/temp_dir.h"

namespace korvane::scanner {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(SafeNotification, OnlyForTheUsersOwnFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    TempDir root;
    const std::string home = root / "home";
    const std::string log = root / "notify.log";
    // Records each notification's title (after the urgency and the icon).
    write_file(root / "bin/notify-send", "#!/bin/sh\nprintf '%s\\n' \"$5\" >> " + log + "\n");
    ::chmod((root / "bin/notify-send").c_str(), 0755);
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATH", (root.path() + "/bin:/usr/bin:/bin").c_str(), 1);
    ::unsetenv("VIRUSTOTAL_API_KEY");
    if (auto failure = config::initialize({root / "data", true})) FAIL() << *failure;
    quarantine::initialize();
    set_download_settle_seconds_for_testing(0);

    const std::string theirs = home + "/theirs.txt";
    write_file(theirs, "harmless");
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    ::testing::internal::CaptureStdout();
    analyze_file(theirs, false, true);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[*] Fichier jugé SÛR."), std::string::npos) << out;
    EXPECT_FALSE(testing::exists(log));

    const std::string mine = home + "/mine.txt";
    write_file(mine, "harmless too");
    ::testing::internal::CaptureStdout();
    analyze_file(mine, false, true);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(log), "✅ Korvane : Fichier Sûr\n");
}

}  // namespace
}  // namespace korvane::scanner
