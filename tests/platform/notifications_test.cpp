/*
 * Tests send_notification and send_startup_notification by putting a shell script named
 * notify-send on PATH that records the argument words of each run, then comparing the exact word
 * lists. The alert flag chooses the urgency and icon, and the title and message arrive as separate
 * final words. SetUp saves PATH and TearDown restores it, install_fake writes the script and
 * points PATH at it, and clear_log empties the log between cases. calls() reads back every run in
 * sorted order, so one check covers both single and concurrent sends.
 */
#include "platform/notifications.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace korvane::notifications {
namespace {

using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Puts a fake `notify-send` first on PATH. Each run writes its own file "call.{pid}" in
// the log directory: the number of argument words on the first line, then each word
// followed by a NUL byte, so a word holding a line break stays one word.
class NotificationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        // An optional keeps an unset PATH apart from an empty one, so TearDown can unset it rather
        // than leave it set to an empty value.
        saved_path_ = path ? std::optional<std::string>(path) : std::nullopt;
        ::mkdir((dir_ / "bin").c_str(), 0700);
        ::mkdir((dir_ / "log").c_str(), 0700);
        ::mkdir((dir_ / "empty").c_str(), 0700);
    }

    void TearDown() override {
        if (saved_path_)
            ::setenv("PATH", saved_path_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

    // The log file is named by $$, the pid of the script's shell, so concurrent runs write
    // separate files and cannot interleave. The exit status is a parameter so a failing command
    // can be faked.
    void install_fake(int exit_status) {
        std::string script =
            "#!/bin/sh\n"
            "log='" +
            dir_ / "log" +
            "/call.'$$\n"
            "printf '%s\\n' \"$#\" > \"$log\"\n"
            "for word in \"$@\"; do printf '%s\\0' \"$word\" >> \"$log\"; done\n"
            "exit " +
            std::to_string(exit_status) + "\n";
        write_file(dir_ / "bin/notify-send", script);
        ::chmod((dir_ / "bin/notify-send").c_str(), 0755);
        // The script's interpreter is named by an absolute path, so PATH can hold the
        // fake alone.
        ::setenv("PATH", (dir_ / "bin").c_str(), 1);
    }

    // calls() returns every record in the log directory, so a loop over cases must clear it first
    // or later checks would also see earlier runs.
    void clear_log() const {
        DIR* d = ::opendir((dir_ / "log").c_str());
        if (!d) return;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind("call.", 0) == 0) ::unlink((dir_ / "log/" + name).c_str());
        }
        ::closedir(d);
    }

    // The argument words of every run so far, one list per run.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> result;
        DIR* d = ::opendir((dir_ / "log").c_str());
        if (!d) return result;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind("call.", 0) != 0) continue;
            std::string text = read_file(dir_ / "log/" + name);
            std::size_t eol = text.find('\n');
            std::size_t count = std::stoul(text.substr(0, eol));
            std::vector<std::string> words;
            // Words start after the count line and each ends at a NUL, so "2\n\0\0" gives two
            // empty words and "0\n" gives none.
            std::size_t pos = eol + 1;
            while (pos < text.size()) {
                std::size_t end = text.find('\0', pos);
                words.push_back(text.substr(pos, end - pos));
                pos = end + 1;
            }
            // A count that differs from the parsed words means a word was split or the file was
            // cut short.
            EXPECT_EQ(words.size(), count) << name;
            result.push_back(words);
        }
        ::closedir(d);
        // readdir order is unspecified and pids vary, so sorting lets results compare equal
        // whatever order the runs happened in.
        std::sort(result.begin(), result.end());
        return result;
    }

    TempDir dir_;
    std::optional<std::string> saved_path_;
};

using Words = std::vector<std::string>;

// An alert gives critical urgency and the dialog-warning icon, and anything else gives normal and
// security-high. The third case puts command substitution, backquotes, quotes and a glob in both
// fields and expects them back word for word. The final check that no pwned file exists shows no
// shell read them. Empty title and message still arrive as two empty words.
TEST_F(NotificationsTest, EachKindAndMessageArrivesUnchanged) {
    install_fake(0);
    struct Case {
        std::string title;
        std::string message;
        bool is_alert;
        Words expected;
    };
    const std::vector<Case> cases = {
        {"Fichier sûr",
         "photo.jpg est sain",
         false,
         {"-u", "normal", "-i", "security-high", "Fichier sûr", "photo.jpg est sain"}},
        {"🚨 Menace bloquée",
         "Fichier : eicar.com\nID : 1700000000_eicar.com",
         true,
         {"-u", "critical", "-i", "dialog-warning", "🚨 Menace bloquée",
          "Fichier : eicar.com\nID : 1700000000_eicar.com"}},
        {"$(touch " + dir_ / "pwned" + ") 'quoted' \"x\"",
         "; touch `echo " + dir_ / "pwned" + "` *",
         true,
         {"-u", "critical", "-i", "dialog-warning",
          "$(touch " + dir_ / "pwned" + ") 'quoted' \"x\"",
          "; touch `echo " + dir_ / "pwned" + "` *"}},
        {"", "", false, {"-u", "normal", "-i", "security-high", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        clear_log();
        send_notification(c.title, c.message, c.is_alert);
        EXPECT_EQ(calls(), (std::vector<Words>{c.expected}));
    }
    EXPECT_FALSE(korvane::testing::exists(dir_ / "pwned"));
}

// A name's markup stays text, and what is not UTF-8 no longer makes the service refuse
// the whole notification.
TEST_F(NotificationsTest, NamesCannotBecomeMarkupOrInvalidText) {
    install_fake(0);
    struct Case {
        std::string title;
        std::string message;
        std::string expected_title;
        std::string expected_message;
    };
    const std::vector<Case> cases = {
        {"🚨 Korvane : Menace Bloquée !",
         "Menace détectée : EICAR\nFichier <a href=\"http://x/\">clic</a> & co mis en quarantaine.",
         "🚨 Korvane : Menace Bloquée !",
         "Menace détectée : EICAR\nFichier &lt;a href=\"http://x/\"&gt;clic&lt;/a&gt; &amp; co mis "
         "en quarantaine."},
        {"t<i>", "Le fichier bad\xff\xfe.txt a été analysé et semble sûr.", "t&lt;i&gt;",
         "Le fichier bad\xef\xbf\xbd\xef\xbf\xbd.txt a été analysé et semble sûr."},
        {"titre", "esc\x1b[2J", "titre", "esc\xef\xbf\xbd[2J"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        clear_log();
        send_notification(c.title, c.message, true);
        EXPECT_EQ(calls(), (std::vector<Words>{{"-u", "critical", "-i", "dialog-warning",
                                                c.expected_title, c.expected_message}}));
    }
}

// The startup notice uses normal urgency with a fixed title and text.
TEST_F(NotificationsTest, StartupNotice) {
    install_fake(0);
    send_startup_notification();
    EXPECT_EQ(calls(),
              (std::vector<Words>{{"-u", "normal", "-i", "security-high", "🛡️ Korvane",
                                   "Protection active. Surveillance des nouveaux fichiers "
                                   "uniquement (aucun scan au démarrage)."}}));
}

// Even-numbered threads send alerts. The size check shows no run overwrote another's log. Each
// expected list is searched for rather than indexed, because calls() returns the runs sorted by
// content, not by thread.
TEST_F(NotificationsTest, ConcurrentCallsEachRunTheirOwnCommand) {
    install_fake(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([i] { send_notification("t" + std::to_string(i), "m", i % 2 == 0); });
    for (std::thread& t : threads) t.join();
    std::vector<Words> got = calls();
    ASSERT_EQ(got.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        Words expected = {"-u",
                          i % 2 == 0 ? "critical" : "normal",
                          "-i",
                          i % 2 == 0 ? "dialog-warning" : "security-high",
                          "t" + std::to_string(i),
                          "m"};
        EXPECT_NE(std::find(got.begin(), got.end(), expected), got.end()) << i;
    }
}

TEST_F(NotificationsTest, FailuresAreSwallowed) {
    // The command is nowhere on PATH.
    ::setenv("PATH", (dir_ / "empty").c_str(), 1);
    EXPECT_NO_THROW(send_notification("titre", "message", true));
    EXPECT_NO_THROW(send_startup_notification());

    // The command runs but fails.
    install_fake(1);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(send_notification("titre", "message"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(calls().size(), 1u);
}

}  // namespace
}  // namespace korvane::notifications
