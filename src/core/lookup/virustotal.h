#pragma once
// The VirusTotal API v3 lookup of a digest. Only the digest leaves the machine; the key
// travels in the x-apikey header to an https address and is never printed or written.
// libcurl is opened at the first request, so a run that makes none never loads it.
//
// Thread safety: keeps no state of its own; the quota limiter guards itself.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/lookup/answer_memo.h"
#include "core/lookup/rate_limiter.h"
#include "core/scan_result.h"

namespace korvane::scanner {

// No answer of the service comes near this; a longer one is cut off unread.
inline constexpr std::size_t MAX_RESPONSE_BYTES = 16 * 1024 * 1024;
// The whole of one request, however steadily its answer trickles in.
inline constexpr long REQUEST_TIME_LIMIT_SECONDS = 60;

struct VirusTotalEndpoint {
    std::string api_key;
    std::string base_url;   // scheme and host, no trailing "/"
    std::string ca_bundle;  // PEM file; empty: the system's store
    // Seconds allowed for connecting and for each wait on the answer.
    long timeout_seconds = 10;
    long total_timeout_seconds = REQUEST_TIME_LIMIT_SECONDS;
};

// The error of a digest that the service does not know (HTTP 404).
inline constexpr std::string_view UNKNOWN_TO_VIRUSTOTAL =
    "Fichier inconnu de VirusTotal (potentiellement sûr ou très nouveau).";

// An answer of the service about the digest (a verdict, or "not known"), as opposed to
// a failure or a quota skip.
bool is_answer(const ScanResult& result);

// The service as the settings name it: the key, the base address, the certificates.
VirusTotalEndpoint endpoint_from_settings();
// A key has been given (not the placeholder of the settings).
bool has_api_key(const VirusTotalEndpoint& endpoint);

// The lookup at `endpoint`, through `limiter`; an answer already given about the digest
// is given again from `memo` without asking (answer_memo.h). Never
// fails: every failure is a result with `error`. A digest that is not 64 lower-case hex digits, a
// key with a line break, or a base address that is not https:// gives an error without a request
// and without taking a slot from the limiter. `share` says whose file it is (the limiter serves
// another user's files from a small share of the quota, never waiting); `users_own` whether
// the file is the user's own, for the memo.
ScanResult check_virustotal(const std::string& file_hash, bool wait_for_quota,
                            ratelimit::Share share, const VirusTotalEndpoint& endpoint,
                            ratelimit::VirusTotalRateLimiter& limiter, AnswerMemo& memo,
                            bool users_own = true);

// What the service's answer says: `status` and `body` as received, `file_link` the
// file's page on the service. A 429 gives a quota skip; telling the limiter is the
// caller's part. Another status gives "Erreur API: {status} - {its meaning in French}.",
// with the service's error code when the body names one: the body itself is the sender's
// text, and never reaches the user. Pure and never fails: a body that is not the expected JSON,
// however long or deeply nested, gives a result with `error`.
ScanResult result_from_answer(long status, std::string_view body, const std::string& file_link);

// The same with everything given, for tests.
ScanResult check_virustotal(const std::string& file_hash, bool wait_for_quota,
                            const VirusTotalEndpoint& endpoint,
                            ratelimit::VirusTotalRateLimiter& limiter,
                            ratelimit::Share share = ratelimit::Share::own);

}  // namespace korvane::scanner
