// The analysis pipeline end to end inside one process: real files, the real cache,
// quarantine and reports in a temporary data directory, a local HTTPS stand-in for
// VirusTotal and a recording notify-send.
#include "core/analysis/scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "core/detection/cache.h"
#include "core/detection/signatures.h"
#include "core/lookup/rate_limiter.h"
#include "core/lookup/virustotal.h"
#include "core/quarantine/allow_list.h"
#include "core/quarantine/quarantine.h"
#include "support/eicar.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/world.h"
#include "utils/time_text.h"

namespace korvane::scanner {
namespace {

using testing::HttpsServer;
using testing::read_file;
using testing::ScriptedResponse;
using testing::TempDir;
using testing::write_file;

const std::string EICAR = testing::eicar_test_file();

// The settings and the stand-in server are fixed once per process; each test has an
// engine of its own.
testing::World& world() { return testing::World::get({.with_server = true}); }

engine::EngineOptions settle_briefly() {
    engine::EngineOptions options;
    options.download_settle = std::chrono::milliseconds(50);
    return options;
}

class AnalyzeFile : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        engine = std::make_unique<testing::TestEngine>(settle_briefly());
        dir = std::make_unique<TempDir>(world().home);
        world().forget_notifications();
    }
    void TearDown() override { engine.reset(); }

    std::string make(const std::string& name, const std::string& content) {
        std::string path = *dir / name;
        write_file(path, content);
        return path;
    }

    // Runs the analysis and gives what it printed.
    std::string analyse(const std::string& path, bool full = false, bool download = false,
                        bool* verdict = nullptr) {
        ::testing::internal::CaptureStdout();
        bool result = analyze_file(path, full, download);
        std::string out = ::testing::internal::GetCapturedStdout();
        if (verdict) *verdict = result;
        return out;
    }

    std::string notifications() { return read_file(world().notify_log); }

    engine::AnalysisHooks& hooks() { return (*engine)->hooks(); }

    std::unique_ptr<testing::TestEngine> engine;
    std::unique_ptr<TempDir> dir;
};

ScriptedResponse answer(int status, std::string body) {
    ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

std::string sha256_of(const std::string& content) {
    TempDir t;
    write_file(t / "f", content);
    return *get_file_hash(t / "f");
}

TEST_F(AnalyzeFile, NoiseIsDroppedSilentlyInEveryMode) {
    const std::string eicar_like[] = {"a.part", "b.crdownload", "c.tmp"};
    for (const auto& name : eicar_like) {
        std::string path = make(name, EICAR);
        for (bool full : {false, true}) {
            for (bool download : {false, true}) {
                bool verdict = true;
                EXPECT_EQ(analyse(path, full, download, &verdict), "") << name;
                EXPECT_FALSE(verdict);
            }
        }
        EXPECT_TRUE(testing::exists(path));
    }
    std::filesystem::create_directories(*dir / "d");
    ASSERT_EQ(::symlink(make("target.com", EICAR).c_str(), (*dir / "link.com").c_str()), 0);
    bool verdict = true;
    EXPECT_EQ(analyse(*dir / "link.com", false, false, &verdict), "");
    EXPECT_FALSE(verdict);
    EXPECT_EQ(analyse(*dir / "d"), "");
    EXPECT_EQ(analyse(*dir / "missing"), "");
    EXPECT_EQ(analyse(world().home + "/.cache/x.com"), "");
}

TEST_F(AnalyzeFile, EicarDownloadIsQuarantinedReportedAndAlerted) {
    const std::size_t before = world().server->request_count();
    std::string path = make("test.bin", EICAR);
    bool verdict = false;
    std::string out = analyse(path, false, true, &verdict);
    EXPECT_TRUE(verdict);
    std::regex expected(
        "\n\\[\\*\\] Analyse de test\\.bin\\.\\.\\.\n"
        "\\[\\*\\] Hash SHA-256: 275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f\n"
        "\\[!\\] Menace détectée localement : EICAR Standard Test File\n"
        "\\[!\\] Fichier jugé DANGEREUX \\(60 détections - EICAR Standard Test File\\)\\.\n"
        "\\[\\*\\] Fichier mis en quarantaine sous le nom: "
        "[0-9]{10}_[0-9a-f]{8}_test\\.bin\\.quarantine\n"
        "Rapport généré: .*/reports/report_test\\.bin_[0-9]{8}_[0-9]{6}\\.txt\n");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
    EXPECT_FALSE(testing::exists(path));
    EXPECT_EQ(world().server->request_count(), before) << "VirusTotal must not be asked";
    EXPECT_EQ(
        notifications(),
        "-u\ncritical\n-i\ndialog-warning\n🚨 Korvane : Menace Bloquée !\n"
        "Menace détectée : EICAR Standard Test File\nFichier test.bin mis en quarantaine.\n--\n");
}

TEST_F(AnalyzeFile, VirusTotalVerdictsAndTheCache) {
    std::string clean = make("clean.txt", "clean content\n");
    world().server->set_response_for_digest(
        sha256_of("clean content\n"),
        answer(200,
               R"({"data":{"attributes":{"last_analysis_stats":{"malicious":0,"harmless":70}}}})"));

    bool verdict = true;
    std::string out = analyse(clean, false, false, &verdict);
    EXPECT_FALSE(verdict);
    EXPECT_NE(out.find("[*] Fichier jugé SÛR.\n"), std::string::npos) << out;
    EXPECT_EQ(notifications(),
              "-u\nnormal\n-i\nsecurity-high\n✅ Korvane : Fichier Sûr\n"
              "Le fichier clean.txt a été analysé et semble sûr.\n--\n");

    // Unchanged: answered from the cache, silently, without a request.
    const std::size_t requests = world().server->request_count();
    EXPECT_EQ(analyse(clean), "");
    EXPECT_EQ(world().server->request_count(), requests);

    // Changed modification time: analysed afresh. A full scan sends no safe notice.
    world().forget_notifications();
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
    ::utimensat(AT_FDCWD, clean.c_str(), times, 0);
    // Its content, and so its digest, is the same: the answer given in this process is
    // used again instead of a request.
    EXPECT_NE(analyse(clean, true, false).find("Fichier jugé SÛR"), std::string::npos);
    EXPECT_EQ(world().server->request_count(), requests);
    EXPECT_EQ(notifications(), "");

    // Unknown to VirusTotal: uncertain, not a threat, and cached as not dangerous.
    std::string unknown = make("unknown.bin", "never seen\n");
    out = analyse(unknown, false, false, &verdict);
    EXPECT_FALSE(verdict);
    EXPECT_NE(out.find("[*] Statut d'analyse incertain (Fichier inconnu de VirusTotal "
                       "(potentiellement sûr ou très nouveau)).\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(analyse(unknown), "");
}

// A lookup that got no answer (the service failing, or out of reach) is no verdict: it is
// not remembered, so the next analysis asks again and judges the file once VirusTotal
// answers. The same for a server that cannot be reached at all.
TEST_F(AnalyzeFile, ALookupWithoutAnAnswerIsAskedAgainNextTime) {
    struct Case {
        const char* name;
        int status;
    } cases[] = {{"service unavailable", 503}, {"key refused", 401}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = std::string("not judged yet: ") + c.name + "\n";
        std::string path = make(std::string(c.name) + ".bin", content);
        world().server->set_response_for_digest(sha256_of(content), answer(c.status, "{}"));
        std::string out = analyse(path);
        EXPECT_NE(
            out.find("[*] Statut d'analyse incertain (Erreur API: " + std::to_string(c.status)),
            std::string::npos)
            << out;
        EXPECT_EQ(out.find("SÛR"), std::string::npos) << out;
        // The service answers again: asked, and judged.
        world().server->set_response_for_digest(
            sha256_of(content),
            answer(200, R"({"data":{"attributes":{"last_analysis_stats":{"malicious":2}}}})"));
        const std::size_t before = world().server->request_count();
        bool verdict = false;
        out = analyse(path, false, false, &verdict);
        EXPECT_EQ(world().server->request_count(), before + 1);
        EXPECT_TRUE(verdict) << out;
    }
}

// An address where nothing listens: no answer either, and nothing remembered.
TEST_F(AnalyzeFile, AServerOutOfReachLeavesTheFileToBeAskedAgain) {
    engine::EngineOptions options = settle_briefly();
    scanner::VirusTotalEndpoint nowhere = scanner::endpoint_from_settings();
    nowhere.base_url = "https://127.0.0.1:1";
    options.lookup = nowhere;
    testing::TestEngine unreachable(options);
    std::string path = make("far.bin", "far away\n");
    const std::string out = analyse(path);
    EXPECT_NE(out.find("[*] Statut d'analyse incertain ("), std::string::npos) << out;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(unreachable->cache().get_result(path, time_text::unix_seconds(st.st_mtim)),
              std::nullopt);
    // Asked again at the next analysis, not answered from memory.
    EXPECT_NE(analyse(path).find("[*] Analyse de far.bin..."), std::string::npos);
}

TEST_F(AnalyzeFile, VirusTotalThreatWithoutNameUsesTheGenericLabel) {
    std::string path = make("evil.sh", "evil\n");
    world().server->set_response_for_digest(
        sha256_of("evil\n"),
        answer(
            200,
            R"({"data":{"attributes":{"last_analysis_stats":{"malicious":3,"undetected":60}}}})"));
    bool verdict = false;
    std::string out = analyse(path, true, false, &verdict);
    EXPECT_TRUE(verdict);
    EXPECT_NE(out.find("[!] Fichier jugé DANGEREUX (3 détections - Attaque / Malware).\n"),
              std::string::npos)
        << out;
    EXPECT_NE(notifications().find("Menace détectée : Attaque / Malware\n"), std::string::npos);
}

TEST_F(AnalyzeFile, FailedQuarantineStillCountsAsThreatAndIsRemembered) {
    std::string path = make("eicar_test_keep.bin", "");
    engine::EngineOptions full_disk = settle_briefly();
    full_disk.quarantine.failing_metadata_writes = "disque plein (test)";
    engine.reset();
    engine = std::make_unique<testing::TestEngine>(full_disk);
    bool verdict = false;
    std::string out = analyse(path, false, false, &verdict);
    EXPECT_TRUE(verdict);
    EXPECT_NE(out.find("[!] ATTENTION : Échec de la mise en quarantaine de " + path +
                       " : Échec de l'écriture des métadonnées de quarantaine\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(testing::exists(path)) << "the file must be back in place";
    EXPECT_NE(
        notifications().find("⚠️ Korvane : Échec Quarantaine\nMenace détectée (Simulation "
                             "de test (Nom de fichier test EICAR)) mais impossible de "
                             "mettre en quarantaine le fichier eicar_test_keep.bin.\n"),
        std::string::npos)
        << notifications();
    // Remembered as a threat: no new attempt, no output.
    EXPECT_EQ(analyse(path, false, false, &verdict), "");
    EXPECT_TRUE(verdict);
    EXPECT_TRUE(testing::exists(path));
}

// The user's word on a digest holds while the digest stays on the allow-list, and only
// then: the remembered verdict is the threat that was found.
TEST_F(AnalyzeFile, AnAllowedThreatStaysAllowedUntilItsDigestLeavesTheList) {
    TempDir lists;
    engine::EngineOptions options = settle_briefly();
    options.quarantine.allow_list_file = lists / "allow.json";
    engine.reset();
    engine = std::make_unique<testing::TestEngine>(options);
    const std::string path = make("faux-positif.com", testing::eicar_test_file());
    const std::optional<std::string> digest = get_file_hash(path);
    ASSERT_TRUE(digest);
    ASSERT_TRUE(allow_list::add(*digest, "faux-positif.com"));

    bool verdict = true;
    EXPECT_NE(analyse(path, false, false, &verdict)
                  .find("[*] Fichier autorisé par l'utilisateur : " + path + "\n"),
              std::string::npos);
    EXPECT_FALSE(verdict);
    EXPECT_EQ(analyse(path, false, false, &verdict), "");
    EXPECT_FALSE(verdict);

    ASSERT_TRUE(allow_list::remove(*digest));
    EXPECT_EQ(analyse(path, false, false, &verdict), "");
    EXPECT_TRUE(verdict) << "a digest taken off the list must not leave a clean verdict";
    EXPECT_TRUE(testing::exists(path));
}

// Without a key only the local signature is looked for: once a key is set, the files
// judged clean then are looked up, not answered from memory. Without one they stay fast.
TEST_F(AnalyzeFile, CleanVerdictsReachedWithoutAKeyAreAskedAgainOnceAKeyIsSet) {
    TempDir state;
    engine::EngineOptions keyless = settle_briefly();
    keyless.cache_file = state / ".scan_cache.json";
    scanner::VirusTotalEndpoint no_key = scanner::endpoint_from_settings();
    no_key.api_key = config::API_KEY_PLACEHOLDER;
    keyless.lookup = no_key;
    const std::string path = make("notes.txt", "mes notes\n");
    for (int start = 0; start < 2; ++start) {
        engine.reset();
        engine = std::make_unique<testing::TestEngine>(keyless);
        EXPECT_EQ(analyse(path).find("[*] Analyse de notes.txt...") != std::string::npos,
                  start == 0);
        EXPECT_EQ(analyse(path), "");
    }

    engine::EngineOptions keyed = settle_briefly();
    keyed.cache_file = keyless.cache_file;
    engine.reset();
    engine = std::make_unique<testing::TestEngine>(keyed);
    const std::size_t before = world().server->request_count();
    EXPECT_NE(analyse(path).find("[*] Analyse de notes.txt..."), std::string::npos);
    EXPECT_EQ(world().server->request_count(), before + 1);
    // Answered now: remembered again, and kept across the next start.
    engine.reset();
    engine = std::make_unique<testing::TestEngine>(keyed);
    EXPECT_EQ(analyse(path), "");
    EXPECT_EQ(world().server->request_count(), before + 1);
}

TEST_F(AnalyzeFile, ReportFailureReachesTheCallerAndStoresNothing) {
    const std::string reports = config::settings().REPORTS_DIR;
    std::filesystem::rename(reports, reports + ".away");
    write_file(reports, "a file where the reports directory should be");
    std::string path = make("eicar.com", "");
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(analyze_file(path, false, false), ReportWriteError);
    ::testing::internal::GetCapturedStdout();
    std::filesystem::remove(reports);
    std::filesystem::rename(reports + ".away", reports);
    EXPECT_FALSE(testing::exists(path)) << "the quarantine happens before the report";
}

// With every descriptor in use, a file cannot be opened: it is not analysed, and the line
// says so rather than dropping it in silence.
TEST_F(AnalyzeFile, AFileLeftForWantOfDescriptorsIsTold) {
    const std::string path = make("busy.com", EICAR);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 256;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
    const bool verdict = analyze_file(path, false, false);
    for (int fd : held) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[!] Fichier non analysé, trop de fichiers ouverts : " + path + "\n");
    EXPECT_FALSE(verdict);
    EXPECT_TRUE(testing::exists(path));
}

TEST_F(AnalyzeFile, DownloadDeletedDuringTheSettleWaitIsDroppedSilently) {
    std::string path = make("gone.txt", "x");
    hooks().before_settle = [&] { std::remove(path.c_str()); };
    EXPECT_EQ(analyse(path, false, true), "");
    hooks().before_settle = {};
}

// Someone swaps the bait's directory for a link to the user's own folder between the
// verdict and the move: the path now names the user's file, which must stay untouched.
TEST_F(AnalyzeFile, ADirectorySwappedAfterTheVerdictMovesNothing) {
    const std::string documents = *dir / "Documents";
    write_file(documents + "/thesis.pdf", "my thesis");
    write_file(*dir / "x/d/thesis.pdf", EICAR);
    ASSERT_EQ(::symlink(documents.c_str(), (*dir / "x/l").c_str()), 0);
    hooks().before_quarantine = [&] {
        ASSERT_EQ(::renameat2(AT_FDCWD, (*dir / "x/d").c_str(), AT_FDCWD, (*dir / "x/l").c_str(),
                              RENAME_EXCHANGE),
                  0);
    };
    bool verdict = false;
    const std::string path = *dir / "x/d/thesis.pdf";
    const std::string out = analyse(path, false, false, &verdict);
    hooks().before_quarantine = {};
    EXPECT_TRUE(verdict);
    EXPECT_NE(out.find("[!] ATTENTION : Échec de la mise en quarantaine de " + path),
              std::string::npos)
        << out;
    EXPECT_EQ(read_file(documents + "/thesis.pdf"), "my thesis");
    struct stat st;
    ASSERT_EQ(::stat((documents + "/thesis.pdf").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0777, 0u);
    EXPECT_EQ(read_file(*dir / "x/l/thesis.pdf"), EICAR);  // the bait, where it now lies
    EXPECT_NE(notifications().find("⚠️ Korvane : Échec Quarantaine"), std::string::npos);
}

// A file that goes on growing (another user's that never stops, or a download still being
// written) is judged on what it held when it was opened: the bytes added afterwards, here
// the test string, are neither hashed nor searched, and the reading ends.
TEST_F(AnalyzeFile, AGrowingFileIsJudgedOnItsSizeWhenOpened) {
    const std::string start(200000, 'a');
    std::string path = make("growing.log", start);
    hooks().after_pin = [&] {
        std::FILE* f = std::fopen(path.c_str(), "ab");
        ASSERT_TRUE(f);
        const std::string more = std::string(300000, 'b') + EICAR;
        std::fwrite(more.data(), 1, more.size(), f);
        std::fclose(f);
    };
    bool verdict = true;
    const std::string out = analyse(path, true, false, &verdict);
    hooks().after_pin = {};
    EXPECT_FALSE(verdict) << out;
    EXPECT_NE(out.find("[*] Hash SHA-256: " + sha256_of(start) + "\n"), std::string::npos) << out;
}

TEST_F(AnalyzeFile, QuotaSkipsAreNeitherJudgedNorCached) {
    std::string path = make("busy.bin", "busy\n");
    world().server->set_response_for_digest(sha256_of("busy\n"), answer(429, "{}"));
    std::string out = analyse(path);
    EXPECT_NE(out.find("[*] Quota VirusTotal : Quota VirusTotal atteint (HTTP 429). Pause de "
                       "débit appliquée. Analyse locale par défaut.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Fichier jugé"), std::string::npos);
    EXPECT_EQ(out.find("incertain"), std::string::npos);
    // Not cached: the next analysis tries again (and is now refused by the limiter).
    out = analyse(path);
    EXPECT_NE(out.find("[*] Quota VirusTotal : Limite de débit atteinte (4 requêtes/minute). "
                       "Prochain créneau dans "),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace korvane::scanner
