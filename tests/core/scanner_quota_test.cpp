// The pipeline and the request quota, with a key and a local HTTPS stand-in for
// VirusTotal: whose file it is decides how much of the quota it may have.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config.h"
#include "core/analysis/scanner.h"
#include "core/lookup/lookup_retry.h"
#include "core/lookup/rate_limiter.h"
#include "core/lookup/second_look.h"
#include "core/quarantine/quarantine.h"
#include "support/fake_clock.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/world.h"

namespace korvane::scanner {
namespace {

using testing::HttpsServer;
using testing::ScriptedResponse;
using testing::TempDir;
using testing::write_file;

ScriptedResponse stats(int malicious) {
    ScriptedResponse response;
    response.status = 200;
    response.body = R"({"data":{"attributes":{"last_analysis_stats":{"malicious":)" +
                    std::to_string(malicious) + R"(,"undetected":60}}}})";
    return response;
}

// The settings and the stand-in are fixed once per process; each test has an engine of
// its own, whose downloads need no settle time, and starts with a stand-in that finds
// every file clean.
testing::World& world() {
    testing::World& w = testing::World::get({.with_server = true});
    w.server->set_default_response(stats(0));
    return w;
}

bool analyse_download(const std::string& path) {
    ::testing::internal::CaptureStdout();
    const bool verdict = analyze_file(path, false, true);
    ::testing::internal::GetCapturedStdout();
    return verdict;
}

// Another user's dozen small files in a shared folder take one request, not the
// minute's four: the user's malicious download that follows is looked up and
// quarantined at once.
TEST(QuotaShare, AnotherUsersFilesLeaveTheUsersDownloadItsSlot) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    testing::World& w = world();
    testing::TestEngine engine(testing::TestEngine::no_settle());
    const std::size_t before = w.server->request_count();
    for (int i = 0; i < 12; ++i) {
        const std::string theirs = w.shared + "/drop-" + std::to_string(i);
        write_file(theirs, "their unique file " + std::to_string(i));
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(analyse_download(theirs));
    }
    EXPECT_EQ(w.server->request_count(), before + 1);

    const std::string mine = w.home + "/Downloads/invoice.pdf.exe";
    write_file(mine, "the user's malicious download");
    w.server->set_default_response(stats(7));
    EXPECT_TRUE(analyse_download(mine));
    EXPECT_FALSE(testing::exists(mine));
    EXPECT_EQ(w.server->request_count(), before + 2);
}

// The same content under many names (the empty file above all) is asked about once.
TEST(QuotaShare, ADigestIsAskedOnceWhateverItsName) {
    testing::World& w = world();
    testing::TestEngine engine(testing::TestEngine::no_settle());
    const std::size_t before = w.server->request_count();
    for (const char* name :
         {"a/__init__.py", "b/__init__.py", "c/.keep", "d/empty", "e/x", "f/y"}) {
        const std::string path = w.home + "/proj/" + name;
        write_file(path, "");
        EXPECT_FALSE(analyse_download(path)) << name;
    }
    EXPECT_EQ(w.server->request_count(), before + 1);
}

// A download turned away for quota is kept for a lookup later; a scan's file is not (a
// scan never waits, and its next run asks again).
TEST(QuotaShare, ADownloadTurnedAwayIsKeptForLater) {
    testing::World& w = world();
    testing::TestEngine engine(testing::TestEngine::no_settle());
    int granted = 0;
    for (int i = 0; granted < ratelimit::VirusTotalRateLimiter::MAX_PER_MINUTE; ++i) {
        const std::string path = w.home + "/fill-" + std::to_string(i);
        write_file(path, "filler " + std::to_string(i));
        const std::size_t before = w.server->request_count();
        analyse_download(path);
        granted += static_cast<int>(w.server->request_count() - before);
        ASSERT_LT(i, 10);
    }
    const std::string scanned = w.home + "/scanned.bin";
    write_file(scanned, "scanned");
    ::testing::internal::CaptureStdout();
    analyze_file(scanned);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(retry::skipped_lookups().empty());

    const std::string download = w.home + "/Downloads/late.bin";
    write_file(download, "late");
    analyse_download(download);
    ASSERT_EQ(retry::skipped_lookups().size(), 1u);
    double wait = 0;
    EXPECT_FALSE(retry::skipped_lookups().take_due(ratelimit::vt_limiter(), wait));
    EXPECT_GT(wait, 0);
}

// The minute's last slots are kept for the home and media where downloads arrive, not in
// a scan that the user asks for: its files have the whole minute, whoever owns them.
TEST(QuotaShare, AScanHasTheWholeMinute) {
    testing::World& w = world();
    testing::TestEngine engine(testing::TestEngine::no_settle());
    const std::size_t before = w.server->request_count();
    for (int i = 0; i < ratelimit::VirusTotalRateLimiter::MAX_PER_MINUTE; ++i) {
        const std::string path = w.shared + "/scanned-" + std::to_string(i);
        write_file(path, "scanned in the shared folder " + std::to_string(i));
        ::testing::internal::CaptureStdout();
        analyze_file(path, true);
        ::testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(w.server->request_count(), before + ratelimit::VirusTotalRateLimiter::MAX_PER_MINUTE);
}

// A download whose lookup got no answer waits for VirusTotal, like one turned away by
// the quota; the monitor says once that VirusTotal cannot be reached, and once that it
// answers again.
TEST(QuotaShare, ADownloadWithoutAnAnswerWaitsForTheService) {
    testing::World& w = world();
    testing::TestEngine engine(testing::TestEngine::no_settle());
    ScriptedResponse failing;
    failing.status = 503;
    failing.body = "{}";
    w.server->set_default_response(failing);
    std::vector<std::string> outs;
    for (const char* name : {"a.bin", "b.bin"}) {
        const std::string path = w.home + "/Downloads/" + name;
        write_file(path, std::string("unanswered ") + name);
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(analyze_file(path, false, true));
        outs.push_back(::testing::internal::GetCapturedStdout());
    }
    EXPECT_NE(outs[0].find("[!] VirusTotal est injoignable (Erreur API: 503 - service VirusTotal "
                           "momentanément indisponible)"),
              std::string::npos)
        << outs[0];
    EXPECT_EQ(outs[1].find("injoignable"), std::string::npos) << outs[1];
    EXPECT_EQ(engine->retries().size(), 2u);

    w.server->set_default_response(stats(0));
    const std::string path = w.home + "/Downloads/c.bin";
    write_file(path, "answered");
    ::testing::internal::CaptureStdout();
    analyze_file(path, false, true);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[*] VirusTotal répond de nouveau"), std::string::npos) << out;
}

// The user's download that VirusTotal did not know yet is looked at again later: known
// as malware by then, it is quarantined like any threat. Another user's file, or one of
// a scan, is not kept for that.
TEST(SecondLook, AnUnknownDownloadKnownLaterIsQuarantined) {
    testing::World& w = world();
    testing::TestEngine engine(testing::TestEngine::no_settle());
    ScriptedResponse unknown;
    unknown.status = 404;
    unknown.body = "{}";
    w.server->set_default_response(unknown);
    const std::string fresh = w.home + "/Downloads/fresh.exe";
    const std::string changed = w.home + "/Downloads/changed.exe";
    // One content, so that one request answers all three and the minute keeps its spare
    // slots.
    write_file(fresh, "brand new malware");
    write_file(changed, "brand new malware");
    EXPECT_FALSE(analyse_download(fresh));
    EXPECT_FALSE(analyse_download(changed));
    const std::string scanned = w.home + "/scanned.exe";
    write_file(scanned, "brand new malware");
    ::testing::internal::CaptureStdout();
    analyze_file(scanned, true);
    ::testing::internal::GetCapturedStdout();

    auto& list = second_look::second_looks();
    auto entries = list.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, fresh);
    struct stat st;
    ASSERT_EQ(::stat(engine.second_look_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Remembered as not a threat meanwhile; VirusTotal now knows it.
    EXPECT_FALSE(analyse_download(fresh));
    w.server->set_default_response(stats(12));
    const std::size_t before = w.server->request_count();
    auto analyse_again = [](const std::string& path) {
        ::testing::internal::CaptureStdout();
        analyze_file(path, false, true, true, true);
        ::testing::internal::GetCapturedStdout();
    };
    ASSERT_TRUE(second_look::look_again(list, entries[0], analyse_again, engine->lookup(),
                                        engine->limiter(), engine->answers()));
    EXPECT_FALSE(testing::exists(fresh));
    EXPECT_EQ(w.server->request_count(), before + 1);

    // A file changed since is no longer the one judged: dropped without a request.
    write_file(changed, "brand new, and changed");
    ASSERT_TRUE(second_look::look_again(list, entries[1], analyse_again, engine->lookup(),
                                        engine->limiter(), engine->answers()));
    EXPECT_EQ(w.server->request_count(), before + 1);
    EXPECT_TRUE(list.entries().empty());
}

// An engine whose clock moves only when told: another user's lookups have one slot a
// minute.
struct SteppedEngine {
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>(1.7e9);
    testing::TestEngine engine{[this] {
        engine::EngineOptions options = testing::TestEngine::no_settle();
        options.clock = clock;
        return options;
    }()};
    void next_minute() { clock->advance(61); }
};

ScriptedResponse not_known() {
    ScriptedResponse response;
    response.status = 404;
    response.body = "{}";
    return response;
}

// Another user's two hundred copies of one unknown file, in a folder of the home that he
// may write into, leave the user's own pending look in the list: it holds the user's own
// files only.
TEST(SecondLook, AnotherUsersCopiesNeverPushTheUsersOwnOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    testing::World& w = world();
    SteppedEngine stepped;
    w.server->set_default_response(not_known());
    TempDir home(w.home);
    const std::string mine = home / "Downloads/fresh.exe";
    write_file(mine, "a sample of the user's");
    EXPECT_FALSE(analyse_download(mine));
    stepped.next_minute();
    for (std::size_t i = 0; i < second_look::SecondLookList::MAX_ENTRIES; ++i) {
        const std::string theirs = home / ("team/copy" + std::to_string(i) + ".exe");
        write_file(theirs, "a sample of another user's");
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(analyse_download(theirs));
    }
    const auto entries = second_look::second_looks().entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, mine);
}

// Another user has his copy of a fresh sample asked about while VirusTotal does not know
// it yet; VirusTotal learns, and the user downloads the same content: the user's file
// gets a lookup of its own, and is quarantined. A threat learnt for another user's file
// is served to the user's at once.
TEST(AnswerMemo, AnAnswerLearntForAnotherUsersFileIsNotServedToTheUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    testing::World& w = world();
    SteppedEngine stepped;
    TempDir shared(w.shared);
    TempDir home(w.home);
    struct Case {
        const char* content;
        ScriptedResponse first;  // the answer for the other user's copy
    } cases[] = {{"fresh sample, unknown at first", not_known()},
                 {"fresh sample, clean at first", stats(0)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string theirs = shared / "sample";
        write_file(theirs, c.content);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        stepped.next_minute();
        w.server->set_default_response(c.first);
        const std::size_t asked = w.server->request_count();
        EXPECT_FALSE(analyse_download(theirs));
        ASSERT_EQ(w.server->request_count(), asked + 1) << "another user's copy was asked about";
        w.server->set_default_response(stats(12));
        const std::size_t before = w.server->request_count();
        const std::string mine = home / "Downloads/sample.exe";
        write_file(mine, c.content);
        EXPECT_TRUE(analyse_download(mine));
        EXPECT_FALSE(testing::exists(mine));
        EXPECT_EQ(w.server->request_count(), before + 1);
        ASSERT_EQ(::unlink(theirs.c_str()), 0);
    }
    // The other way round: a threat, whoever it was learnt for, needs no new request.
    stepped.next_minute();
    const std::string theirs = shared / "known";
    write_file(theirs, "known malware");
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(analyse_download(theirs));
    const std::size_t before = w.server->request_count();
    const std::string mine = home / "Downloads/known.exe";
    write_file(mine, "known malware");
    EXPECT_TRUE(analyse_download(mine));
    EXPECT_EQ(w.server->request_count(), before);
}

}  // namespace
}  // namespace korvane::scanner
