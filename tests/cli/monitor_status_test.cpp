// What the monitor's status item tells: what protects the user now, and no more.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include "cli/cli.h"
#include "support/fake_clock.h"
#include "support/world.h"

namespace korvane::cli {
namespace {

using korvane::testing::TestEngine;

// The status text is checked in three states: no API key, a key with the service answering, and a
// key after a lookup went unanswered.
TEST(MonitorStatus, SaysWhatProtectsTheUser) {
    korvane::testing::World::get();
    {
        TestEngine without_key;
        EXPECT_EQ(protection_status_text(*without_key),
                  "Protection locale seulement : aucune clé d'API VirusTotal");
    }

    auto clock = std::make_shared<korvane::testing::FakeClock>(1.0);
    engine::EngineOptions options;
    scanner::VirusTotalEndpoint endpoint;
    endpoint.api_key = "k";
    endpoint.base_url = "https://127.0.0.1:9";
    options.lookup = endpoint;
    options.clock = clock;
    TestEngine with_key(options);
    EXPECT_EQ(protection_status_text(*with_key),
              "Le système est protégé et la surveillance est active.");

    // From the first lookup left without an answer, until one comes again.
    std::tm at{};
    // tm_mon counts from 0, and tm_isdst -1 lets mktime decide on daylight saving, so the local
    // 09:05 set here is what the status later shows.
    at.tm_year = 2026 - 1900;
    at.tm_mon = 11;
    at.tm_mday = 16;
    at.tm_hour = 9;
    at.tm_min = 5;
    at.tm_isdst = -1;
    clock->set(static_cast<double>(std::mktime(&at)));
    EXPECT_TRUE(with_key->retries().service_unreachable());
    clock->advance(600);
    EXPECT_FALSE(with_key->retries().service_unreachable());
    // The time shown is the one set before the 600-second advance, not the clock's current
    // reading.
    EXPECT_EQ(protection_status_text(*with_key), "VirusTotal injoignable depuis 09:05");
    // Once service_answered gives true, the status goes back to the protected text.
    EXPECT_TRUE(with_key->retries().service_answered());
    EXPECT_EQ(protection_status_text(*with_key),
              "Le système est protégé et la surveillance est active.");
}

}  // namespace
}  // namespace korvane::cli
