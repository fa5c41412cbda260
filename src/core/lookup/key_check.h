#pragma once
// Whether VirusTotal takes a key: one lookup of a digest that the service knows well (the
// EICAR test file's), sent as any lookup is (the limiter's slot first, then one GET to the
// configured address), so that trying a key spends one request of the user's quota in
// plain view, counted like the others, and never more.
//
// Thread safety: keeps no state; the limiter guards itself. It blocks for up to the
// endpoint's time-outs: call it off a window's thread.

#include <string>

#include "core/lookup/rate_limiter.h"
#include "core/lookup/virustotal.h"

namespace korvane::virustotal {

// The SHA-256 of the EICAR test file, which every anti-malware service knows.
inline constexpr const char* KNOWN_DIGEST =
    "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

enum class KeyStatus {
    valid,        // the service answered the lookup with this key
    refused,      // the service refused the key (HTTP 401 or 403)
    unreachable,  // no answer of the service: network, name, certificate, time-out, an
                  // unexpected status
    quota,        // no request sent (the limiter refused) or the service's 429
    not_sent,     // no key, or one that could not travel in a header
};

struct KeyCheck {
    KeyStatus status = KeyStatus::not_sent;
    std::string message;  // one French sentence for the user, the reason included
};

// Tries `key` (in place of the endpoint's own) at `endpoint`, through `limiter`, without
// waiting for a slot. The key is never part of the message.
KeyCheck check_key(const std::string& key, ratelimit::VirusTotalRateLimiter& limiter,
                   const scanner::VirusTotalEndpoint& endpoint);

}  // namespace korvane::virustotal
