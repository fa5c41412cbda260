/*
 * Tests AlertDigest, which takes each threat or clean-file event and either returns a notice to
 * send at once or holds the event for a summary that falls due later, and then the full path from
 * scanner::analyze_file through the engine's alerts to notify-send. Time is passed in explicitly.
 * next_due() gives the earliest time a held summary is due, take_due(t) hands over the summaries
 * due by t, and take_all() flushes everything held. Player replays events against that interface
 * in time order and records each notice with its offset from a fixed start. other_users_report
 * separately counts per-day reports up to a bound and records what was left unreported.
 */
#include "core/alerts/alert_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "config.h"
#include "core/analysis/scanner.h"
#include "core/engine/engine.h"
#include "core/quarantine/quarantine.h"
#include "support/eicar.h"
#include "support/temp_dir.h"
#include "support/world.h"

namespace korvane::alerts {

// Notices in failure messages as text.
void PrintTo(const Notice& n, std::ostream* os) {
    *os << "{" << n.title << " | " << n.message << " | " << (n.is_alert ? "alert" : "notice")
        << "}";
}

namespace {

using namespace std::chrono_literals;

// Each threat event passes this notice in. When the digest lets an event through at once, the
// tests expect it back unchanged. The final true is is_alert.
const Notice BLOCKED{"🚨 Korvane : Menace Bloquée !",
                     "Menace détectée : EICAR Standard Test File\nFichier x mis en quarantaine.",
                     true};

// at is an offset from Player's start, not an absolute time.
struct Sent {
    Clock::duration at;
    Notice notice;
};

// Plays events in time order the way the process does: what an event gives goes at once,
// and the summaries go as soon as they fall due.
class Player {
public:
    // Player keeps a reference, so the digest must outlive it.
    explicit Player(AlertDigest& digest) : digest_(digest) {}
    // Summaries due at or before t are taken in due order, and next_due is asked again after each
    // take. Each summary is recorded at its own due time, not at t, so tests see when it fell due.
    void advance_to(Clock::duration t) {
        while (auto due = digest_.next_due()) {
            if (*due > start_ + t) break;
            for (Notice& n : digest_.take_due(*due)) sent.push_back({*due - start_, std::move(n)});
        }
    }
    // Summaries due by t go out before the event's own notice, so an event at exactly a due time
    // opens the next window.
    void own_threat(Clock::duration t, bool quarantined = true) {
        advance_to(t);
        if (auto n = digest_.users_threat(BLOCKED, quarantined, start_ + t))
            sent.push_back({t, *n});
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
    // Every event happens at start_ plus its offset, and recorded times subtract start_ again.
    Clock::time_point start_ = Clock::time_point{} + 1000h;
};

// Expected summary of other users' threats. own() appends the details line.
Notice others(const std::string& message) {
    return {"🚨 Korvane : Menaces d'autres utilisateurs", message, true};
}

Notice own(const std::string& message) {
    return {"🚨 Korvane : Menaces Bloquées", message + "\nDétails dans les rapports de Korvane.",
            true};
}

// Another user writes 300 test files into a shared folder within 15 seconds: the first
// alert at once, then one summary per 10 seconds, the counts adding up.
TEST(AlertDigest, AnotherUsersThreatsAreGroupedIntoOneSummaryPerInterval) {
    // Trace: events arrive every 50 ms from 0 to 14.95 s. The event at 0 is alerted at once. Those
    // from 50 ms to 9.95 s (199 of them) are summarised at 10 s, and those from 10 s to 14.95 s
    // (100) at 20 s, so 1 + 199 + 100 = 300.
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
    // An event let through at once leaves nothing held, so nothing is due.
    EXPECT_EQ(digest.next_due(), std::nullopt);
}

TEST(AlertDigest, SummaryTextsOfAnotherUsersThreats) {
    struct Case {
        int quarantined;
        int failed;
        std::string message;
    };
    // The cases cover singular and plural wording and the all-quarantined, some-failed and
    // all-failed variants.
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
    // Each case: an immediate alert at 0, held events at 1 s and 2 s, and exactly one summary.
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
    // Files 4 seconds apart each go alone. In ASafeSummaryNamesWhereItsFilesAre, a file held at 1
    // s is summarised at 4 s, so a 4-second gap leaves nothing to group.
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
        // Files are spread over seven subfolders, so the summary names their common folder,
        // src-1.0.
        const std::string dir = "/home/u/Downloads/src-1.0/" + std::to_string(i % 7) + "/lib";
        play.safe(20s + i * 1ms, dir + "/f" + std::to_string(i) + ".c");
    }
    play.advance_to(120s);
    const std::vector<Sent> burst(play.sent.begin() + 3, play.sent.end());
    ASSERT_EQ(burst.size(), 3u);
    EXPECT_EQ(burst[0].at, 20s);
    EXPECT_EQ(burst[0].notice.message, "Le fichier f0.c a été analysé et semble sûr.");
    // Entry 0 of each array is not used by the loop, which starts at 1. Trace: f0 goes at 20 s.
    // Files from 20.001 s to 30.000 s (10000) are summarised at 30.001 s, 10 seconds after the
    // first held one. The remaining 9999, up to 39.999 s, are summarised at 40.001 s. 1 + 10000 +
    // 9999 = 20000.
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

// The first file at 0 s goes at once and is not in the summary. The held files at 1 s are
// summarised at 4 s. The folder is found by whole path components, so Doc and Documents share only
// /home/u. Paths with no folder in common beyond the root get "plusieurs dossiers", and a single
// held file gets the one-file wording.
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

// The user unpacks five samples at once: three alerts, then one summary for the other two
// when the window ends; a flood that goes on gets one summary per window, and after a
// quiet window a threat is alerted at once again.
TEST(AlertDigest, TheUsersOwnThreatsPastTheThirdAreGroupedWithinTheWindow) {
    AlertDigest digest;
    Player play(digest);
    // Threats at 0 to 4 s: the first three alert at once, and the ones at 3 s and 4 s are
    // summarised at 10 s.
    for (int i = 0; i < 5; ++i) play.own_threat(i * 1s);
    play.advance_to(30s);
    ASSERT_EQ(play.sent.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(play.sent[i].at, i * 1s);
        EXPECT_EQ(play.sent[i].notice, BLOCKED);
    }
    EXPECT_EQ(play.sent[3].at, 10s);
    EXPECT_EQ(play.sent[3].notice,
              own("2 autres menaces détectées dans vos fichiers, toutes mises en quarantaine."));

    // A flood: 40 threats over 20 seconds.
    AlertDigest flooded;
    Player flood(flooded);
    // Trace: a threat every 500 ms from 0 to 19.5 s. Those at 0, 0.5 and 1 s alert. 1.5 s to 9.5 s
    // gives 17 at 10 s, and 10 s to 19.5 s gives 20 at 20 s, so 3 + 17 + 20 = 40.
    for (int i = 0; i < 40; ++i) flood.own_threat(i * 500ms);
    flood.advance_to(60s);
    ASSERT_EQ(flood.sent.size(), 5u);
    EXPECT_EQ(flood.sent[3].at, 10s);
    EXPECT_EQ(flood.sent[3].notice,
              own("17 autres menaces détectées dans vos fichiers, toutes mises en quarantaine."));
    EXPECT_EQ(flood.sent[4].at, 20s);
    EXPECT_EQ(flood.sent[4].notice,
              own("20 autres menaces détectées dans vos fichiers, toutes mises en quarantaine."));
    flood.own_threat(45s);
    ASSERT_EQ(flood.sent.size(), 6u);
    EXPECT_EQ(flood.sent[5].at, 45s);
    EXPECT_EQ(flood.sent[5].notice, BLOCKED);
    EXPECT_EQ(flooded.next_due(), std::nullopt);
}

TEST(AlertDigest, SummaryTextsOfTheUsersOwnThreats) {
    struct Case {
        int quarantined;
        int failed;
        Notice notice;
    };
    const std::string failed_title = "⚠️ Korvane : Menaces Détectées";
    const std::string details = "\nDétails dans les rapports de Korvane.";
    const Case cases[] = {
        {1, 0, own("1 autre menace détectée dans vos fichiers, mise en quarantaine.")},
        {0,
         1,
         {failed_title, "1 autre menace détectée dans vos fichiers, non neutralisée." + details,
          true}},
        {2,
         1,
         {failed_title,
          "3 autres menaces détectées dans vos fichiers, dont 1 non neutralisée." + details, true}},
        {1,
         2,
         {failed_title,
          "3 autres menaces détectées dans vos fichiers, dont 2 non neutralisées." + details,
          true}},
        {0,
         2,
         {failed_title,
          "2 autres menaces détectées dans vos fichiers, aucune mise en quarantaine." + details,
          true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notice.message);
        AlertDigest digest;
        Player play(digest);
        // Three threats at 0 s use up the immediate alerts, so the rest are held. Any failed one
        // switches the title to failed_title.
        for (int i = 0; i < 3; ++i) play.own_threat(0s);
        for (int i = 0; i < c.quarantined; ++i) play.own_threat(1s, true);
        for (int i = 0; i < c.failed; ++i) play.own_threat(2s, false);
        play.advance_to(30s);
        ASSERT_EQ(play.sent.size(), 4u);
        EXPECT_EQ(play.sent[3].notice, c.notice);
    }
}

// Names reach a notice with their escapes: a line break cannot add a line to the message,
// nor a right-to-left override turn "gnp.exe" into "exe.png".
TEST(AlertDigest, NamesInNoticesAreShownWithTheirEscapes) {
    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"/home/u/a\n\nMot de passe expiré : appelez le 01 23 45 67 89.txt",
         "Le fichier a\\n\\nMot de passe expiré : appelez le 01 23 45 67 89.txt a été analysé et "
         "semble sûr."},
        {"/home/u/photo_\u202egnp.exe",
         "Le fichier photo_\\u202egnp.exe a été analysé et semble sûr."},
        {"/home/u/\x1b]0;x\a\u200b\u2066\ufeff",
         "Le fichier \\x1b]0;x\\x07\\u200b\\u2066\\ufeff a été "
         "analysé et semble sûr."},
    };
    for (const Case& c : cases) EXPECT_EQ(safe_notice(c.path).message, c.message);

    AlertDigest digest;
    const Clock::time_point t{};
    // A returned optional counts as true only when a notice goes out at once. The folder name in
    // the summary is escaped as well.
    EXPECT_TRUE(digest.users_safe_file("/home/u/d\nir/a", t));
    EXPECT_FALSE(digest.users_safe_file("/home/u/d\nir/b", t + 1s));
    EXPECT_FALSE(digest.users_safe_file("/home/u/d\nir/c", t + 2s));
    const std::vector<Notice> all = digest.take_all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].message, "2 fichiers analysés dans /home/u/d\\nir semblent sûrs.");
}

TEST(AlertDigest, HeldSummariesAllGoAtTheEnd) {
    AlertDigest digest;
    const Clock::time_point t{};
    // One held threat and one held clean file. The clean file's summary is due at t + 4 s, earlier
    // than the threat's, so next_due reports it, and nothing is due yet at t + 2 s.
    EXPECT_TRUE(digest.other_users_threat(BLOCKED, true, t));
    EXPECT_FALSE(digest.other_users_threat(BLOCKED, false, t + 1s));
    EXPECT_TRUE(digest.users_safe_file("/home/u/a", t));
    EXPECT_FALSE(digest.users_safe_file("/home/u/b", t + 1s));
    EXPECT_EQ(digest.next_due(), t + 4s);
    EXPECT_TRUE(digest.take_due(t + 2s).empty());
    // take_all flushes both, threat summary first, and a single held clean file becomes a one-file
    // notice.
    const std::vector<Notice> all = digest.take_all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].message,
              "1 autre menace détectée dans le fichier d'un autre utilisateur, non neutralisée.");
    EXPECT_EQ(all[1].message, "Le fichier b a été analysé et semble sûr.");
    EXPECT_EQ(digest.next_due(), std::nullopt);
}

TEST(AlertDigest, AnotherUsersReportsStopAtTheDaysBound) {
    AlertDigest digest;
    // Up to the bound, each report is accepted. Past it, reports return false and only count,
    // quarantined count and last path are kept in unreported().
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

// Five of the user's own threats analysed within 10 seconds, through the whole analysis
// and the real notify-send road: three alerts at once and one summary when the window
// ends, while every threat has its report and its place in the quarantine. A hostile
// name reaches its alert with its escapes.
TEST(ThreatNotifications, FiveOfTheUsersThreatsAtOnceGiveThreeAlertsAndOneSummary) {
    testing::World& w = testing::World::get();
    // The lambdas capture steady and wall by reference, so advancing steady moves the engine's
    // clock. They are cleared at the end, before those locals go out of scope.
    testing::TestEngine engine(testing::TestEngine::no_settle());
    Clock::time_point steady = Clock::time_point{} + std::chrono::hours(1000);
    std::time_t wall = 1765843200;
    engine->alerts().set_clocks([&] { return steady; }, [&] { return wall; });
    w.forget_notifications();
    const std::string reports = config::settings().REPORTS_DIR;
    // The reports folder is emptied so the final count equals the number of threats analysed here.
    for (const std::string& name : testing::entries_of(reports))
        std::remove((reports + "/" + name).c_str());
    const std::size_t quarantined_before = quarantine::load_quarantine_metadata().size();

    const std::vector<std::string> names = {"s1.com", "x\nFichier faux.com", "photo_\u202egnp.exe",
                                            "s4.com", "s5.com"};
    for (const std::string& name : names) {
        const std::string path = w.home + "/Téléchargements/" + name;
        testing::write_file(path, testing::eicar_test_file());
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(scanner::analyze_file(path, false, true)) << name;
        ::testing::internal::GetCapturedStdout();
        // One second apart, all five fall in one 10-second window: three alerts and two held.
        steady += std::chrono::seconds(1);
    }
    std::vector<testing::SentNotification> sent = w.notifications();
    ASSERT_EQ(sent.size(), 3u);
    // The log holds a word per line: a message's own line break splits it, a name's not.
    for (const auto& n : sent) {
        EXPECT_EQ(n.title(), "Menace détectée : EICAR Standard Test File");
        EXPECT_NE(std::find(n.words.begin(), n.words.end(), "🚨 Korvane : Menace Bloquée !"),
                  n.words.end());
    }
    EXPECT_EQ(sent[1].message(), "Fichier x\\nFichier faux.com mis en quarantaine.");
    EXPECT_EQ(sent[2].message(), "Fichier photo_\\u202egnp.exe mis en quarantaine.");

    // steady is now 15 s past the first threat, beyond its 10-second window, so send_due sends the
    // summary.
    steady += std::chrono::seconds(10);
    engine->alerts().send_due();
    sent = w.notifications();
    ASSERT_EQ(sent.size(), 4u);
    // Urgency and icon options, then title, message and details as separate words, since the
    // message's own line break splits it.
    const std::vector<std::string> summary = {
        "-u",
        "critical",
        "-i",
        "dialog-warning",
        "🚨 Korvane : Menaces Bloquées",
        "2 autres menaces détectées dans vos fichiers, toutes mises en quarantaine.",
        "Détails dans les rapports de Korvane."};
    EXPECT_EQ(sent[3].words, summary);

    // Every threat has its report and its quarantine entry, whether or not it got its own alert.
    EXPECT_EQ(testing::entries_of(reports).size(), names.size());
    EXPECT_EQ(quarantine::load_quarantine_metadata().size(), quarantined_before + names.size());
    engine->alerts().set_clocks({}, {});
}

}  // namespace
}  // namespace korvane::alerts
