/*
 * Tries a key with one lookup of a fixed digest. Local tests come first (no usable key, a value
 * unfit for a header, a non-HTTPS address), then a limiter slot taken without waiting, then one
 * GET. The HTTP status maps to a KeyStatus with a French message for the user. No state is kept
 * between calls.
 */
#include "core/lookup/key_check.h"

#include <string_view>

#include "config.h"
#include "platform/curl_loader.h"

namespace korvane::virustotal {

namespace {

KeyCheck outcome(KeyStatus status, std::string message) { return {status, std::move(message)}; }

// A key with CR, LF or NUL could not go out as a single header value, so it is refused before a
// slot is taken.
bool fits_header(std::string_view key) {
    for (const char c : key) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

}  // namespace

KeyCheck check_key(const std::string& key, ratelimit::VirusTotalRateLimiter& limiter,
                   const scanner::VirusTotalEndpoint& endpoint) {
    // These checks come before the limiter, so a key refused here spends none of the quota.
    if (key.empty() || key == config::API_KEY_PLACEHOLDER)
        return outcome(KeyStatus::not_sent, "Aucune clé à vérifier.");
    if (!fits_header(key))
        return outcome(KeyStatus::not_sent,
                       "Clé invalide (saut de ligne ou caractère nul) : aucune requête envoyée.");
    if (!endpoint.base_url.starts_with("https://"))
        return outcome(KeyStatus::unreachable,
                       "Adresse VirusTotal refusée (HTTPS obligatoire) : " + endpoint.base_url);

    // A check is a request like any other: it takes its slot, and is refused rather than
    // made to wait when the minute's slots are taken.
    auto [granted, reason] = limiter.acquire(false, 0.0, ratelimit::Share::own);
    // A refused slot returns `quota` with the limiter's reason, and nothing is sent.
    if (!granted)
        return outcome(KeyStatus::quota, "Vérification impossible pour l'instant : " + reason);

    curl::HttpRequest request;
    request.url = endpoint.base_url + "/api/v3/files/" + KNOWN_DIGEST;
    request.api_key = key;
    request.ca_bundle = endpoint.ca_bundle;
    request.timeout_seconds = endpoint.timeout_seconds;
    request.total_timeout_seconds = endpoint.total_timeout_seconds;
    // The answer's content does not matter, only that there is one.
    request.max_body_bytes = scanner::MAX_RESPONSE_BYTES;

    std::string failure;
    const std::optional<curl::HttpResponse> response = curl::http_get(request, failure);
    if (!response) return outcome(KeyStatus::unreachable, "VirusTotal injoignable : " + failure);

    switch (response->status) {
        case 200:
        // A 404 means the key was accepted and the digest merely unknown; either status proves the
        // key works.
        case 404:  // an answer about the digest: the key opened the door
            return outcome(KeyStatus::valid, "Clé valide : VirusTotal a répondu.");
        case 401:
        case 403:
            return outcome(KeyStatus::refused, "Clé refusée par VirusTotal (HTTP " +
                                                   std::to_string(response->status) + ").");
        case 429:
            // The 429 reaches the limiter as well as the user, so lookups made after this check
            // are governed by it too.
            limiter.record_429_backoff();
            return outcome(KeyStatus::quota,
                           "Quota VirusTotal atteint (HTTP 429) : la clé n'a pas pu être "
                           "vérifiée, réessayez plus tard.");
        default:
            // Any other status, a 500 for instance, says nothing about the key, so it counts as
            // unreachable, not refused.
            return outcome(KeyStatus::unreachable,
                           "VirusTotal injoignable : réponse inattendue (HTTP " +
                               std::to_string(response->status) + ").");
    }
}

}  // namespace korvane::virustotal
