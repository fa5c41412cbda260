// The key check against a real HTTPS server on 127.0.0.1, with a limiter of its own whose
// quota file lives in a temporary directory.

#include "core/lookup/key_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/https_server.h"
#include "support/temp_dir.h"

namespace korvane::virustotal {
namespace {

using korvane::testing::HttpsServer;
using korvane::testing::ScriptedResponse;
using korvane::testing::TempDir;

// Runs at static initialisation, before any test, so an HTTP client that honours these variables
// goes straight to the local server instead of a proxy taken from the environment; both spellings
// are set because either may be read, and the flag is kept only so the calls happen.
[[maybe_unused]] const bool NO_PROXY_SET = ::setenv("NO_PROXY", "127.0.0.1,localhost", 1) == 0 &&
                                           ::setenv("no_proxy", "127.0.0.1,localhost", 1) == 0;

// Differs from the settings' key in endpoint(), so the header check below can tell which of the
// two was sent.
const std::string KEY = "a-key-typed-in-the-window-77";

class KeyCheckTest : public ::testing::Test {
protected:
    // Built fresh on each call, pointing at the local server and trusting its own CA bundle; tests
    // copy it and alter one field.
    scanner::VirusTotalEndpoint endpoint() const {
        scanner::VirusTotalEndpoint e;
        e.api_key = "the-key-of-the-settings";
        e.base_url = server_.base_url();
        e.ca_bundle = server_.ca_bundle();
        return e;
    }
    // Scripts the server's reply for KNOWN_DIGEST, the digest each check asks about, as the
    // request path check below confirms.
    void answer(int status, std::string body = "{}") {
        ScriptedResponse response;
        response.status = status;
        response.body = std::move(body);
        server_.set_response_for_digest(KNOWN_DIGEST, response);
    }
    // Read from the fixture's limiter, whose count lives in quota.json under dir_.
    long long spent() { return limiter_.get_quota_status().daily_used; }

    TempDir dir_;
    HttpsServer server_;
    // Declared after dir_ so the temporary directory exists when the limiter is built; members are
    // initialised in declaration order.
    ratelimit::VirusTotalRateLimiter limiter_{dir_ / "quota.json"};
};

// Any answer other than a credential refusal proves the key works, so 200 and 404 are both valid;
// 401 and 403 are refusals and 500 is an unexpected answer.
TEST_F(KeyCheckTest, TheServiceAnswerDecidesAndEachCheckSpendsOneRequest) {
    struct Case {
        int status;
        KeyStatus expected;
        std::string message;
    };
    const std::vector<Case> cases = {
        {200, KeyStatus::valid, "Clé valide : VirusTotal a répondu."},
        {404, KeyStatus::valid, "Clé valide : VirusTotal a répondu."},
        {401, KeyStatus::refused, "Clé refusée par VirusTotal (HTTP 401)."},
        {403, KeyStatus::refused, "Clé refusée par VirusTotal (HTTP 403)."},
        {500, KeyStatus::unreachable, "VirusTotal injoignable : réponse inattendue (HTTP 500)."},
    };
    long long requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Fresh minute windows: only the day's count carries from one case to the next.
        ratelimit::VirusTotalRateLimiter limiter(dir_ / "quota.json");
        // The same error body for every status, so only the status decides the outcome.
        answer(c.status, R"({"error": {"code": "WrongCredentialsError"}})");
        const KeyCheck check = check_key(KEY, limiter, endpoint());
        EXPECT_EQ(check.status, c.expected);
        EXPECT_EQ(check.message, c.message);
        // The limiters share quota.json, so the day's count rises by one per case: 1, 2, …, 5.
        EXPECT_EQ(limiter.get_quota_status().daily_used, ++requests);
    }
    // Each check asked about the known digest once, with the key given, not the
    // settings' own.
    const auto requests_seen = server_.requests();
    // One request per check: no case is retried.
    ASSERT_EQ(requests_seen.size(), cases.size());
    for (const auto& request : requests_seen) {
        EXPECT_EQ(request.path, std::string("/api/v3/files/") + KNOWN_DIGEST);
        EXPECT_EQ(request.header_values("x-apikey"), std::vector<std::string>{KEY});
    }
}

// Besides the message, a 429 leaves the shared limiter refusing, seen through the next acquire.
TEST_F(KeyCheckTest, A429IsTheQuotaAndHoldsTheNextLookups) {
    answer(429, R"({"error": {"code": "QuotaExceededError"}})");
    const KeyCheck check = check_key(KEY, limiter_, endpoint());
    EXPECT_EQ(check.status, KeyStatus::quota);
    EXPECT_EQ(check.message,
              "Quota VirusTotal atteint (HTTP 429) : la clé n'a pas pu être vérifiée, réessayez "
              "plus tard.");
    EXPECT_FALSE(limiter_.acquire(false).first);
}

// The minute window is filled by hand, so the check is refused locally: no request reaches the
// server and the day's count stays at MAX_PER_MINUTE.
TEST_F(KeyCheckTest, AFullMinuteRefusesWithoutARequest) {
    for (int i = 0; i < ratelimit::VirusTotalRateLimiter::MAX_PER_MINUTE; ++i)
        ASSERT_TRUE(limiter_.acquire(false).first);
    const KeyCheck check = check_key(KEY, limiter_, endpoint());
    EXPECT_EQ(check.status, KeyStatus::quota);
    EXPECT_EQ(check.message.rfind("Vérification impossible pour l'instant : Limite de débit", 0),
              0u)
        << check.message;
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_EQ(spent(), ratelimit::VirusTotalRateLimiter::MAX_PER_MINUTE);
}

TEST_F(KeyCheckTest, UnreachableServiceGivesTheReason) {
    // A certificate that nothing vouches for, and a port where nobody listens.
    scanner::VirusTotalEndpoint untrusted = endpoint();
    untrusted.ca_bundle.clear();  // the system's store, which has never heard of it
    scanner::VirusTotalEndpoint closed = endpoint();
    closed.base_url = "https://127.0.0.1:1";
    for (const auto& e : {untrusted, closed}) {
        SCOPED_TRACE(e.base_url);
        const KeyCheck check = check_key(KEY, limiter_, e);
        EXPECT_EQ(check.status, KeyStatus::unreachable);
        EXPECT_EQ(check.message.rfind("VirusTotal injoignable : ", 0), 0u) << check.message;
        EXPECT_GT(check.message.size(), std::string("VirusTotal injoignable : ").size());
        // The failure text never echoes the key.
        EXPECT_EQ(check.message.find(KEY), std::string::npos);
    }
    EXPECT_EQ(server_.request_count(), 0u);
}

// An empty key, the placeholder and a key with a line break are never sent; a plain-HTTP URL is
// refused as unreachable, and the zero request count and spent() of 0 show nothing went out or was
// charged.
TEST_F(KeyCheckTest, NothingIsSentWithoutAKeyThatCanTravel) {
    for (const std::string& key :
         {std::string(), std::string("VOTRE_CLE_API_ICI"), std::string("two\nlines")}) {
        EXPECT_EQ(check_key(key, limiter_, endpoint()).status, KeyStatus::not_sent);
    }
    scanner::VirusTotalEndpoint plain = endpoint();
    plain.base_url = "http://127.0.0.1:1";
    EXPECT_EQ(check_key(KEY, limiter_, plain).status, KeyStatus::unreachable);
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_EQ(spent(), 0);
}

}  // namespace
}  // namespace korvane::virustotal
