// The lookup against a real HTTPS server on 127.0.0.1 with a certificate made for the
// run, and a limiter of its own per test whose quota file lives in a temporary directory.

#include "core/lookup/virustotal.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace korvane::scanner {
namespace {

using korvane::testing::HttpsServer;
using korvane::testing::ScriptedResponse;
using korvane::testing::TempDir;

// A proxy named by the environment must not carry the tests' requests off the machine.
[[maybe_unused]] const bool NO_PROXY_SET = ::setenv("NO_PROXY", "127.0.0.1,localhost", 1) == 0 &&
                                           ::setenv("no_proxy", "127.0.0.1,localhost", 1) == 0;

const std::string DIGEST = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";
const std::string API_KEY = "k3y-0f-the-test-6c1f";

std::string stats_body(const std::string& stats) {
    return R"({"data": {"type": "file", "attributes": {"last_analysis_stats": )" + stats +
           R"(, "names": ["x"]}}})";
}

class VirusTotalTest : public ::testing::Test {
protected:
    VirusTotalTest() : limiter_(dir_ / "quota.json") {}

    VirusTotalEndpoint endpoint() const {
        VirusTotalEndpoint e;
        e.api_key = API_KEY;
        e.base_url = server_.base_url();
        e.ca_bundle = server_.ca_bundle();
        // The full time-out: a slow machine (a sanitizer run) must not turn a handshake
        // into a failure. Only the stall test shortens it.
        e.timeout_seconds = 10;
        return e;
    }

    ScanResult lookup(const VirusTotalEndpoint& e, const std::string& digest = DIGEST) {
        return check_virustotal(digest, false, e, limiter_);
    }

    long long requests_granted() { return limiter_.get_quota_status().daily_used; }

    TempDir dir_;
    HttpsServer server_;
    ratelimit::VirusTotalRateLimiter limiter_;
};

ScriptedResponse answer(int status, std::string body) {
    ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

struct Expected {
    std::optional<std::int64_t> malicious;
    std::optional<std::int64_t> total;
    std::optional<std::string> error;           // the exact text
    std::optional<std::string> error_contains;  // or a part of it
    bool skipped_quota = false;
};

Expected verdict(std::int64_t malicious, std::int64_t total) {
    Expected e;
    e.malicious = malicious;
    e.total = total;
    return e;
}

Expected error_is(std::string text, bool skipped_quota = false) {
    Expected e;
    e.error = std::move(text);
    e.skipped_quota = skipped_quota;
    return e;
}

Expected error_has(std::string part) {
    Expected e;
    e.error_contains = std::move(part);
    return e;
}

// What the server answers and what the lookup must make of it.
struct AnswerCase {
    const char* name;
    int status;
    std::string body;
    Expected expected;
};

// `depth` arrays, each inside the next.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST_F(VirusTotalTest, AnswersBecomeResults) {
    const std::string long_body(200 * 1024, 'z');
    // Deeper than any stack could follow one call per level.
    const std::size_t deep = 1'000'000;
    const std::vector<AnswerCase> cases = {
        {"verdict", 200,
         stats_body(R"({"malicious": 2, "suspicious": 1, "undetected": 65, "harmless": 0})"),
         verdict(2, 68)},
        {"all zero", 200,
         stats_body(R"({"malicious": 0, "suspicious": 0, "undetected": 0, "harmless": 0})"),
         verdict(0, 0)},
        {"unknown keys are added", 200,
         stats_body(R"({"timeout": 3, "malicious": 1, "type-unsupported": 4})"), verdict(1, 8)},
        {"unknown digest", 404, R"({"error": {"code": "NotFoundError"}})",
         error_is("Fichier inconnu de VirusTotal (potentiellement sûr ou très nouveau).")},
        {"quota answer", 429, R"({"error": {"code": "QuotaExceededError"}})",
         error_is("Quota VirusTotal atteint (HTTP 429). Pause de débit appliquée.", true)},
        // The body is the sender's: summed up in French, never shown.
        {"server error, long body", 500, "begin-" + long_body + "-end",
         error_is("Erreur API: 500 - erreur interne du service VirusTotal.")},
        {"server error, JSON body", 500,
         R"({"error": {"code": "InternalError", "message": "\u001b]0;pwned\u0007 oops"}})",
         error_is("Erreur API: 500 - erreur interne du service VirusTotal (code InternalError).")},
        {"bad key", 401, R"({"error": {"code": "WrongCredentialsError"}})",
         error_is("Erreur API: 401 - clé d'API VirusTotal refusée (code WrongCredentialsError).")},
        {"a code that is no name", 403, R"({"error": {"code": "a\nb <i>"}})",
         error_is("Erreur API: 403 - accès refusé par VirusTotal (clé sans droit sur ce "
                  "service).")},
        {"service down", 503, "<html>\x1b[2J</html>",
         error_is("Erreur API: 503 - service VirusTotal momentanément indisponible.")},
        {"odd status", 418, "teapot",
         error_is("Erreur API: 418 - requête refusée par VirusTotal.")},
        {"not JSON", 200, "<html>maintenance</html>", error_has("JSON invalide")},
        {"trailing garbage", 200, stats_body(R"({"malicious": 1})") + " }",
         error_has("JSON invalide")},
        {"empty body", 200, "", error_has("JSON invalide")},
        {"no data", 200, R"({"error": null})", error_has("« data » absent")},
        {"data not an object", 200, R"({"data": [1, 2]})", error_has("« attributes » absent")},
        {"no attributes", 200, R"({"data": {"id": "x"}})", error_has("« attributes » absent")},
        {"no stats", 200, R"({"data": {"attributes": {"names": []}}})",
         error_has("« last_analysis_stats » absent")},
        {"stats not an object", 200, stats_body("7"), error_has("n'est pas un objet")},
        {"no malicious count", 200, stats_body(R"({"harmless": 3, "undetected": 60})"),
         error_has("« malicious » absent")},
        {"malicious not a number", 200, stats_body(R"({"malicious": "2", "harmless": 3})"),
         error_has("« malicious » n'est pas un nombre entier")},
        {"a value that cannot be added", 200, stats_body(R"({"malicious": 2, "harmless": "many"})"),
         error_has("ne peuvent pas être additionnées (« harmless »)")},
        {"a real number", 200, stats_body(R"({"malicious": 2, "harmless": 1.5})"),
         error_has("ne peuvent pas être additionnées")},
        {"a sum too large", 200, stats_body(R"({"malicious": 9223372036854775807, "harmless": 1})"),
         error_has("ne peuvent pas être additionnées")},
        {"a million open brackets", 200, std::string(deep, '['), error_has("JSON invalide")},
        {"a million nested objects", 200, std::string(deep, '{'), error_has("JSON invalide")},
        {"deep but well-formed", 200, nested_arrays(deep), error_has("« data » absent")},
        {"deep inside the stats", 200,
         stats_body(R"({"malicious": 1, "deep": )" + nested_arrays(deep) + "}"),
         error_has("ne peuvent pas être additionnées (« deep »)")},
    };

    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh limiter per case: the 429 case fills the minute window.
        TempDir quota_dir;
        ratelimit::VirusTotalRateLimiter limiter(quota_dir / "quota.json");
        server_.set_response_for_digest(DIGEST, answer(c.status, c.body));
        const Expected& x = c.expected;

        ScanResult result = check_virustotal(DIGEST, false, endpoint(), limiter);

        EXPECT_EQ(result.malicious, x.malicious);
        EXPECT_EQ(result.total, x.total);
        EXPECT_EQ(result.skipped_quota, x.skipped_quota);
        EXPECT_FALSE(result.threat_name.has_value());
        if (x.error) {
            EXPECT_EQ(result.error, x.error);
        } else if (x.error_contains) {
            ASSERT_TRUE(result.error.has_value());
            EXPECT_NE(result.error->find(*x.error_contains), std::string::npos) << *result.error;
        } else {
            EXPECT_FALSE(result.error.has_value()) << *result.error;
        }
        if (result.error) {
            EXPECT_FALSE(result.link.has_value());
            EXPECT_TRUE(result.is_uncertain());
            EXPECT_FALSE(result.is_threat());
        } else {
            EXPECT_EQ(result.link, server_.base_url() + "/gui/file/" + DIGEST);
            EXPECT_EQ(result.is_threat(), result.malicious.value_or(0) > 0);
        }
        // One request, one slot, whatever the answer.
        EXPECT_EQ(limiter.get_quota_status().daily_used, 1);
    }
    EXPECT_EQ(server_.request_count(), cases.size());
}

// A service that sends more than any real answer holds: the transfer is cut at the cap,
// the verdict is uncertain, and most of what was offered never crossed the socket.
TEST_F(VirusTotalTest, AnAnswerBeyondTheCapIsCutShort) {
    const std::string piece(1024 * 1024, 'x');
    const std::size_t offered_pieces = 200;
    struct Case {
        const char* name;
        int status;
        korvane::testing::BodyDelivery delivery;
    };
    const std::vector<Case> cases = {
        {"huge server error with its length", 500, korvane::testing::BodyDelivery::repeated},
        {"endless chunked verdict", 200, korvane::testing::BodyDelivery::chunked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedResponse huge = answer(c.status, piece);
        huge.delivery = c.delivery;
        huge.repeat_count = offered_pieces;
        server_.set_response_for_digest(DIGEST, huge);
        const std::size_t streamed_before = server_.streamed_bytes();

        ScanResult result = lookup(endpoint());

        EXPECT_EQ(result.error, "Réponse trop volumineuse (plus de 16 Mo), transfert interrompu.");
        EXPECT_FALSE(result.malicious.has_value());
        EXPECT_FALSE(result.skipped_quota);
        EXPECT_TRUE(result.is_uncertain());
        server_.wait_until_streams_end();
        EXPECT_LT(server_.streamed_bytes() - streamed_before, piece.size() * offered_pieces / 4);
    }
    EXPECT_EQ(requests_granted(), static_cast<long long>(cases.size()));
}

// A body that trickles in, a byte well within each wait's time-out, is still ended by
// the limit on the whole request.
TEST_F(VirusTotalTest, ATricklingAnswerEndsAtTheOverallLimit) {
    ScriptedResponse slow = answer(200, stats_body(R"({"malicious": 5})"));
    slow.delivery = korvane::testing::BodyDelivery::trickle;
    slow.trickle_interval_seconds = 0.1;  // the whole body would take about 10 s
    server_.set_response_for_digest(DIGEST, slow);

    VirusTotalEndpoint e = endpoint();
    e.total_timeout_seconds = 1;
    ScanResult result = lookup(e);

    ASSERT_TRUE(result.error.has_value());
    EXPECT_NE(result.error->find("Échec de la requête HTTPS"), std::string::npos) << *result.error;
    EXPECT_FALSE(result.malicious.has_value());
    EXPECT_EQ(requests_granted(), 1);
}

TEST_F(VirusTotalTest, SendsOnlyTheDigestPathAndTheTwoHeaders) {
    server_.set_response_for_digest(DIGEST, answer(200, stats_body(R"({"malicious": 0})")));
    ASSERT_FALSE(lookup(endpoint()).error.has_value());

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/v3/files/" + DIGEST);
    // Host is what HTTP/1.1 itself demands; nothing else may travel (no user agent, no
    // encodings, no curl "Accept: */*").
    std::vector<std::pair<std::string, std::string>> expected = {
        {"accept", "application/json"},
        {"host", "127.0.0.1:" + std::to_string(server_.port())},
        {"x-apikey", API_KEY},
    };
    EXPECT_EQ(requests[0].headers, expected);
}

// An empty key is a key like any other (only the placeholder means none): the request is
// made, with "x-apikey:" and nothing after it, and the service's refusal is the answer.
// (The test server drops headers with empty values, so only the request itself is seen.)
TEST_F(VirusTotalTest, EmptyKeyStillMakesTheRequest) {
    server_.set_response_for_digest(DIGEST, answer(401, "no key"));
    VirusTotalEndpoint e = endpoint();
    e.api_key.clear();
    EXPECT_EQ(lookup(e).error, "Erreur API: 401 - clé d'API VirusTotal refusée.");
    EXPECT_EQ(server_.request_count(), 1u);
    EXPECT_EQ(requests_granted(), 1);
}

TEST_F(VirusTotalTest, PlaceholderKeyGivesCleanResultWithoutRequestOrQuota) {
    VirusTotalEndpoint e = endpoint();
    e.api_key = std::string(config::API_KEY_PLACEHOLDER);
    for (int i = 0; i < 6; ++i) {  // more than a minute's quota
        ScanResult result = lookup(e);
        EXPECT_EQ(result.malicious, 0);
        EXPECT_EQ(result.total, 60);
        EXPECT_EQ(result.link, server_.base_url() + "/");
        EXPECT_FALSE(result.error.has_value());
        EXPECT_FALSE(result.skipped_quota);
    }
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_EQ(requests_granted(), 0);
    EXPECT_FALSE(korvane::testing::exists(dir_ / "quota.json"));
}

TEST_F(VirusTotalTest, After429NoSlotIsGivenForAMinute) {
    server_.set_response_for_digest(DIGEST, answer(429, "{}"));
    ScanResult result = lookup(endpoint());
    EXPECT_TRUE(result.skipped_quota);

    auto [granted, reason] = limiter_.acquire(false);
    EXPECT_FALSE(granted);
    EXPECT_NE(reason.find("Limite de débit atteinte"), std::string::npos) << reason;

    // The next lookup is refused by the limiter and sends nothing.
    ScanResult next = lookup(endpoint());
    EXPECT_TRUE(next.skipped_quota);
    ASSERT_TRUE(next.error.has_value());
    EXPECT_EQ(next.error->rfind("Limite de débit atteinte", 0), 0u) << *next.error;
    EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(VirusTotalTest, LimiterRefusalSendsNothing) {
    for (int i = 0; i < ratelimit::VirusTotalRateLimiter::MAX_PER_MINUTE; ++i) {
        ASSERT_TRUE(limiter_.acquire(false).first);
    }
    ScanResult result = lookup(endpoint());
    EXPECT_TRUE(result.skipped_quota);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->rfind("Limite de débit atteinte (4 requêtes/minute).", 0), 0u)
        << *result.error;
    EXPECT_FALSE(result.malicious.has_value());
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_EQ(requests_granted(), 4);
}

TEST_F(VirusTotalTest, StalledAnswerTimesOutAndCountsAgainstTheQuota) {
    ScriptedResponse slow = answer(200, stats_body(R"({"malicious": 5})"));
    slow.delay_seconds = 30;  // cut short when the server stops
    server_.set_response_for_digest(DIGEST, slow);

    VirusTotalEndpoint e = endpoint();
    e.timeout_seconds = 1;
    ScanResult result = lookup(e);

    EXPECT_EQ(result.error, "Échec de la requête HTTPS : délai d'attente dépassé.");
    EXPECT_FALSE(result.malicious.has_value());
    EXPECT_FALSE(result.skipped_quota);
    EXPECT_EQ(server_.request_count(), 1u);
    EXPECT_EQ(requests_granted(), 1);
}

TEST_F(VirusTotalTest, ConnectionRefusedCountsAgainstTheQuota) {
    VirusTotalEndpoint e = endpoint();
    int port = 0;
    {
        HttpsServer gone;  // a port that was just free: nothing listens there any more
        port = gone.port();
    }
    e.base_url = "https://127.0.0.1:" + std::to_string(port);
    ScanResult result = lookup(e);
    // In French, and without libcurl's English detail.
    EXPECT_EQ(result.error, "Échec de la requête HTTPS : connexion au serveur impossible.");
    EXPECT_FALSE(result.skipped_quota);
    EXPECT_EQ(requests_granted(), 1);
}

TEST_F(VirusTotalTest, UntrustedCertificateGivesNoVerdict) {
    HttpsServer other;
    struct Case {
        const char* name;
        std::string ca_bundle;
    };
    const std::vector<Case> cases = {
        {"system store only", ""},
        {"another server's certificate", other.ca_bundle()},
    };
    server_.set_response_for_digest(DIGEST, answer(200, stats_body(R"({"malicious": 0})")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirusTotalEndpoint e = endpoint();
        e.ca_bundle = c.ca_bundle;
        ScanResult result = lookup(e);
        ASSERT_TRUE(result.error.has_value());
        EXPECT_EQ(result.error,
                  "Échec de la requête HTTPS : certificat du serveur non reconnu (connexion "
                  "refusée par sécurité).");
        EXPECT_FALSE(result.malicious.has_value());
        EXPECT_FALSE(result.link.has_value());
    }
    // The key never reached the server: the handshake failed before any request.
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_EQ(requests_granted(), 2);
}

TEST_F(VirusTotalTest, RedirectIsNotFollowed) {
    ScriptedResponse redirect = answer(302, "moved");
    redirect.content_type = "text/plain";
    redirect.headers = {{"Location", "/elsewhere"}};
    server_.set_response_for_digest(DIGEST, redirect);
    server_.set_response_for_path("/elsewhere", answer(200, stats_body(R"({"malicious": 0})")));

    ScanResult result = lookup(endpoint());

    EXPECT_EQ(result.error, "Erreur API: 302 - redirection inattendue de VirusTotal.");
    ASSERT_EQ(server_.request_count(), 1u);
    EXPECT_EQ(server_.requests()[0].path, "/api/v3/files/" + DIGEST);
}

// Requests that could never be sent are refused before the limiter: no slot, no traffic.
TEST_F(VirusTotalTest, InputsRefusedBeforeAnyRequest) {
    struct Case {
        const char* name;
        std::string base_url;
        std::string digest;
        std::string api_key;
        std::string error_prefix;
    };
    const std::string http_base = "http://127.0.0.1:" + std::to_string(server_.port());
    const std::vector<Case> cases = {
        {"plain http", http_base, DIGEST, API_KEY,
         "Adresse VirusTotal refusée (HTTPS obligatoire) : " + http_base},
        {"no scheme", "127.0.0.1:" + std::to_string(server_.port()), DIGEST, API_KEY,
         "Adresse VirusTotal refusée (HTTPS obligatoire) : 127.0.0.1:"},
        {"other scheme", "ftp://127.0.0.1", DIGEST, API_KEY,
         "Adresse VirusTotal refusée (HTTPS obligatoire) : ftp://127.0.0.1"},
        {"upper-case digest", server_.base_url(),
         [] {
             std::string d = DIGEST;
             std::transform(d.begin(), d.end(), d.begin(), ::toupper);
             return d;
         }(),
         API_KEY, "Empreinte SHA-256 invalide"},
        {"short digest", server_.base_url(), DIGEST.substr(1), API_KEY,
         "Empreinte SHA-256 invalide"},
        {"digest with a path", server_.base_url(), "../../gui/" + DIGEST.substr(10), API_KEY,
         "Empreinte SHA-256 invalide"},
        {"key with a line break", server_.base_url(), DIGEST, API_KEY + "\r\nx-extra: 1",
         "Clé API VirusTotal invalide"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirusTotalEndpoint e = endpoint();
        e.base_url = c.base_url;
        e.api_key = c.api_key;
        ScanResult result = lookup(e, c.digest);
        ASSERT_TRUE(result.error.has_value());
        EXPECT_EQ(result.error->rfind(c.error_prefix, 0), 0u) << *result.error;
        EXPECT_FALSE(result.skipped_quota);
        EXPECT_FALSE(result.malicious.has_value());
    }
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_EQ(requests_granted(), 0);
}

TEST_F(VirusTotalTest, ParallelFirstLookupsAllSucceed) {
    // Each test runs in a process of its own under CTest, so this is the first use of
    // libcurl there: the threads race to load it.
    std::vector<std::string> digests;
    for (char c : std::string("0123")) digests.push_back(std::string(64, c));
    for (std::size_t i = 0; i < digests.size(); ++i) {
        server_.set_response_for_digest(
            digests[i], answer(200, stats_body(R"({"malicious": )" + std::to_string(i) + "}")));
    }
    std::vector<ScanResult> results(digests.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < digests.size(); ++i) {
        threads.emplace_back([&, i] { results[i] = lookup(endpoint(), digests[i]); });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < digests.size(); ++i) {
        EXPECT_FALSE(results[i].error.has_value()) << *results[i].error;
        EXPECT_EQ(results[i].malicious, static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(requests_granted(), 4);
}

bool curl_is_loaded() {
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

// Exits 0 when libcurl stays unmapped until a request is really sent.
[[noreturn]] void check_lazy_loading() {
    if (curl_is_loaded()) std::exit(1);
    TempDir dir;
    ratelimit::VirusTotalRateLimiter limiter(dir / "quota.json");
    HttpsServer server;
    VirusTotalEndpoint e;
    e.api_key = std::string(config::API_KEY_PLACEHOLDER);
    e.base_url = server.base_url();
    e.ca_bundle = server.ca_bundle();
    check_virustotal(DIGEST, false, e, limiter);
    if (curl_is_loaded()) std::exit(2);
    e.api_key = API_KEY;
    check_virustotal(DIGEST, false, e, limiter);
    std::exit(curl_is_loaded() ? 0 : 3);
}

// The "threadsafe" style runs the check in a freshly started copy of this program, which
// has not loaded libcurl through an earlier test.
TEST(VirusTotalLoading, LibcurlIsOpenedAtTheFirstRequestOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_lazy_loading(), ::testing::ExitedWithCode(0), "");
}

// Exits 0 when the lookup turns a libcurl that cannot be opened into an error result.
[[noreturn]] void check_unloadable_libcurl() {
    TempDir dir;
    ratelimit::VirusTotalRateLimiter limiter(dir / "quota.json");
    VirusTotalEndpoint e;
    e.api_key = API_KEY;
    e.base_url = "https://127.0.0.1:1";
    ScanResult result = check_virustotal(DIGEST, false, e, limiter);
    std::fprintf(stderr, "%s\n", result.error.value_or("(no error)").c_str());
    std::exit(result.error && !result.malicious && !result.skipped_quota ? 0 : 1);
}

TEST(VirusTotalLoading, UnloadableLibcurlGivesAnErrorResult) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The copy of this program that runs the check starts with a search path whose first
    // directory holds a "libcurl.so.4" that is no library.
    TempDir libs;
    korvane::testing::write_file(libs / "libcurl.so.4", "not a library");
    const char* previous = std::getenv("LD_LIBRARY_PATH");
    std::optional<std::string> saved;
    if (previous) saved = previous;
    ::setenv("LD_LIBRARY_PATH", libs.path().c_str(), 1);
    EXPECT_EXIT(check_unloadable_libcurl(), ::testing::ExitedWithCode(0),
                "Impossible de charger libcurl \\(libcurl\\.so\\.4\\) : .*libcurl\\.so\\.4");
    if (saved) {
        ::setenv("LD_LIBRARY_PATH", saved->c_str(), 1);
    } else {
        ::unsetenv("LD_LIBRARY_PATH");
    }
}

}  // namespace
}  // namespace korvane::scanner
