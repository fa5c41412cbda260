#include "core/alerts/alert_digest.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace korvane::alerts {

// Notices in failure messages as text.
void PrintTo(const Notice& n, std::ostream* os) {
    *os << "{" << n.title << " | " << n.message << " | " << (n.is_alert ? "alert" : "notice")
        << "}";
}

namespace {

using namespace std::chrono_literals;

const Notice BLOCKED{"🚨 Korvane : Menace Bloquée !",
                     "Menace détectée : EICAR Standard Test File\nFichier x mis en quarantaine.",
                     true};

struct Sent {
    Clock::duration at;
    Notice notice;
};

// Plays events in time order the way the process does: what an event gives goes at once,
// and the summaries go as soon as they fall due.
class Player {
public:
    explicit Player(AlertDigest& digest) : digest_(digest) {}
    void advance_to(Clock::duration t) {
        while (auto due = digest_.next_due()) {
            if (*due > start_ + t) break;
            for (Notice& n : digest_.take_due(*due)) sent.push_back({*due - start_, std::move(n)});
        }
    }
    void other_threat(Clock::duration t, bool quarantined = true) {
        advance_to(t);
        if (auto n = digest_.other_users_threat(BLOCKED, quarantined, start_ + t))
            sent.push_back({t, *n});
    }
    void safe(Clock::duration t, const std::string& path) {
        advance_to(t);
        if (auto n = digest_.users_safe_file(path, start_ + t)) sent.push_back({t, *n});
    }
    std::vector<Sent> sent;

private:
    AlertDigest& digest_;
    Clock::time_point start_ = Clock::time_point{} + 1000h;
};

Notice others(const std::string& message) {
    return {"🚨 Korvane : Menaces d'autres utilisateurs", message, true};
}

// Another user writes 300 test files into a shared folder within 15 seconds: the first
// alert at once, then one summary per 10 seconds, the counts adding up.
TEST(AlertDigest, AnotherUsersThreatsAreGroupedIntoOneSummaryPerInterval) {
    AlertDigest digest;
    Player play(digest);
    for (int i = 0; i < 300; ++i) play.other_threat(i * 50ms);
    play.advance_to(60s);

    ASSERT_EQ(play.sent.size(), 3u);
    EXPECT_EQ(play.sent[0].at, 0s);
    EXPECT_EQ(play.sent[0].notice, BLOCKED);
    EXPECT_EQ(play.sent[1].at, 10s);
    EXPECT_EQ(play.sent[1].notice,
              others("199 autres menaces détectées dans des fichiers d'autres utilisateurs, "
                     "toutes mises en quarantaine."));
    EXPECT_EQ(play.sent[2].at, 20s);
    EXPECT_EQ(play.sent[2].notice,
              others("100 autres menaces détectées dans des fichiers d'autres utilisateurs, "
                     "toutes mises en quarantaine."));

    // Once quiet for an interval, the next one is alerted at once again.
    play.other_threat(100s);
    ASSERT_EQ(play.sent.size(), 4u);
    EXPECT_EQ(play.sent[3].notice, BLOCKED);
    EXPECT_EQ(digest.next_due(), std::nullopt);
}

TEST(AlertDigest, SummaryTextsOfAnotherUsersThreats) {
    struct Case {
        int quarantined;
        int failed;
        std::string message;
    };
    const Case cases[] = {
        {1, 0,
         "1 autre menace détectée dans le fichier d'un autre utilisateur, mise en quarantaine."},
        {0, 1, "1 autre menace détectée dans le fichier d'un autre utilisateur, non neutralisée."},
        {3, 0,
         "3 autres menaces détectées dans des fichiers d'autres utilisateurs, toutes mises en "
         "quarantaine."},
        {2, 1,
         "3 autres menaces détectées dans des fichiers d'autres utilisateurs, dont 1 non "
         "neutralisée."},
        {0, 4,
         "4 autres menaces détectées dans des fichiers d'autres utilisateurs, dont 4 non "
         "neutralisées."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        AlertDigest digest;
        Player play(digest);
        play.other_threat(0s);
        for (int i = 0; i < c.quarantined; ++i) play.other_threat(1s, true);
        for (int i = 0; i < c.failed; ++i) play.other_threat(2s, false);
        play.advance_to(30s);
        ASSERT_EQ(play.sent.size(), 2u);
        EXPECT_EQ(play.sent[1].notice, others(c.message));
    }
}

// Clean files one at a time each get their own notice at once; a burst (a big unpack)
// gets its first notice, then one summary for the rest when it ends, or every 10 seconds
// while it lasts, naming the folder that holds them all.
TEST(AlertDigest, SafeNoticesComeOneAtATimeOrOnePerBurst) {
    AlertDigest digest;
    Player play(digest);
    play.safe(0s, "/home/u/Downloads/a.pdf");
    play.safe(4s, "/home/u/Downloads/b.pdf");
    play.safe(8s, "/home/u/c.txt");
    ASSERT_EQ(play.sent.size(), 3u);
    EXPECT_EQ(play.sent[2].at, 8s);
    EXPECT_EQ(play.sent[2].notice,
              (Notice{"✅ Korvane : Fichier Sûr", "Le fichier c.txt a été analysé et semble sûr.",
                      false}));

    // 20,000 files unpacked within 20 seconds.
    for (int i = 0; i < 20000; ++i) {
        const std::string dir = "/home/u/Downloads/src-1.0/" + std::to_string(i % 7) + "/lib";
        play.safe(20s + i * 1ms, dir + "/f" + std::to_string(i) + ".c");
    }
    play.advance_to(120s);
    const std::vector<Sent> burst(play.sent.begin() + 3, play.sent.end());
    ASSERT_EQ(burst.size(), 3u);
    EXPECT_EQ(burst[0].at, 20s);
    EXPECT_EQ(burst[0].notice.message, "Le fichier f0.c a été analysé et semble sûr.");
    const Clock::duration times[] = {20s, 30001ms, 40001ms};
    const int counts[] = {1, 10000, 9999};
    int total = 1;
    for (std::size_t i = 1; i < burst.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(burst[i].at, times[i]);
        EXPECT_EQ(burst[i].notice,
                  (Notice{"✅ Korvane : Fichiers Sûrs",
                          std::to_string(counts[i]) +
                              " fichiers analysés dans /home/u/Downloads/src-1.0 semblent sûrs.",
                          false}));
        total += counts[i];
    }
    EXPECT_EQ(total, 20000);
}

TEST(AlertDigest, ASafeSummaryNamesWhereItsFilesAre) {
    struct Case {
        std::vector<std::string> held;
        Notice expected;
    };
    const Case cases[] = {
        {{"/home/u/Downloads/x.iso"},
         {"✅ Korvane : Fichier Sûr", "Le fichier x.iso a été analysé et semble sûr.", false}},
        {{"/home/u/Downloads/a", "/home/u/Downloads/b"},
         {"✅ Korvane : Fichiers Sûrs", "2 fichiers analysés dans /home/u/Downloads semblent sûrs.",
          false}},
        {{"/home/u/Downloads/p/a", "/home/u/Downloads/a"},
         {"✅ Korvane : Fichiers Sûrs", "2 fichiers analysés dans /home/u/Downloads semblent sûrs.",
          false}},
        {{"/home/u/Downloads/a", "/home/u/Documents/b", "/home/u/Doc/c"},
         {"✅ Korvane : Fichiers Sûrs", "3 fichiers analysés dans /home/u semblent sûrs.", false}},
        {{"/home/u/a", "/tmp/b"},
         {"✅ Korvane : Fichiers Sûrs", "2 fichiers analysés dans plusieurs dossiers semblent sûrs.",
          false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.message);
        AlertDigest digest;
        Player play(digest);
        play.safe(0s, "/home/u/first");
        for (const std::string& path : c.held) play.safe(1s, path);
        play.advance_to(60s);
        ASSERT_EQ(play.sent.size(), 2u);
        EXPECT_EQ(play.sent[1].at, 4s);
        EXPECT_EQ(play.sent[1].notice, c.expected);
    }
}

TEST(AlertDigest, HeldSummariesAllGoAtTheEnd) {
    AlertDigest digest;
    const Clock::time_point t{};
    EXPECT_TRUE(digest.other_users_threat(BLOCKED, true, t));
    EXPECT_FALSE(digest.other_users_threat(BLOCKED, false, t + 1s));
    EXPECT_TRUE(digest.users_safe_file("/home/u/a", t));
    EXPECT_FALSE(digest.users_safe_file("/home/u/b", t + 1s));
    EXPECT_EQ(digest.next_due(), t + 4s);
    EXPECT_TRUE(digest.take_due(t + 2s).empty());
    const std::vector<Notice> all = digest.take_all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].message,
              "1 autre menace détectée dans le fichier d'un autre utilisateur, non neutralisée.");
    EXPECT_EQ(all[1].message, "Le fichier b a été analysé et semble sûr.");
    EXPECT_EQ(digest.next_due(), std::nullopt);
}

TEST(AlertDigest, AnotherUsersReportsStopAtTheDaysBound) {
    AlertDigest digest;
    for (std::uint64_t i = 0; i < AlertDigest::OTHERS_REPORTS_PER_DAY; ++i)
        EXPECT_TRUE(digest.other_users_report("2026-12-16", "/tmp/f" + std::to_string(i), true));
    EXPECT_FALSE(digest.other_users_report("2026-12-16", "/tmp/g1", true));
    EXPECT_FALSE(digest.other_users_report("2026-12-16", "/tmp/g2", false));
    EXPECT_FALSE(digest.other_users_report("2026-12-16", "/tmp/g3", true));
    const UnreportedThreats& unreported = digest.unreported();
    EXPECT_EQ(unreported.day, "2026-12-16");
    EXPECT_EQ(unreported.count, 3u);
    EXPECT_EQ(unreported.quarantined, 2u);
    EXPECT_EQ(unreported.last_path, "/tmp/g3");
    // A new day, a new bound.
    EXPECT_TRUE(digest.other_users_report("2026-12-17", "/tmp/h", true));
    EXPECT_EQ(digest.unreported().count, 0u);
}

}  // namespace
}  // namespace korvane::alerts
