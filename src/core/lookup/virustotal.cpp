/*
 * Turns a SHA-256 digest into a ScanResult by asking the VirusTotal v3 files endpoint. The
 * memo-aware check_virustotal first tries AnswerMemo::claim. On a miss it calls the plain
 * overload, which checks the digest, address and key before taking a slot from the limiter, sends
 * the GET through the curl loader, and hands the status and body to result_from_answer. That
 * function reads a 200 body into malicious and total counts, maps 404 to the "unknown" error and
 * 429 to a quota skip, and turns any other status into a French message. Only answers (verdicts or
 * "unknown") are handed back to the memo through finish.
 */
#include "core/lookup/virustotal.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "config.h"
#include "core/detection/sha256.h"
#include "core/lookup/answer_memo.h"
#include "platform/curl_loader.h"

namespace korvane::scanner {

namespace {

// Longest wait, in seconds, handed to limiter.acquire for a slot; the caller's wait_for_quota
// decides whether it waits at all.
constexpr double QUOTA_MAX_WAIT_SECONDS = 15.0;

// The length 3 is needed: built from the plain literal, the view would stop at the NUL and never
// search for it.
bool has_line_break_or_nul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Every failure path builds its result here. `skipped_quota` is set only for a limiter refusal and
// for HTTP 429, and is_answer uses it to keep those results out of the memo.
ScanResult error_result(std::string text, bool skipped_quota = false) {
    ScanResult result;
    result.error = std::move(text);
    result.skipped_quota = skipped_quota;
    return result;
}

// The verdict of a 200 answer: data.attributes.last_analysis_stats, whose "malicious"
// count is the verdict and whose counts, whatever their names, add up to the total.
//
// The body comes from the network, so its nesting is the sender's choice: the iterative
// parser keeps its own stack on the heap instead of one call per level, nothing below
// walks deeper than the three levels named, and the document's values live in its memory
// pool, which is released whole rather than value by value.
ScanResult parse_analysis(std::string_view body, const std::string& file_link) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(body.data(), body.size());
    if (document.HasParseError()) {
        return error_result("Réponse VirusTotal illisible (JSON invalide à l'octet " +
                            std::to_string(document.GetErrorOffset()) + ").");
    }

    // Walks one level per name, and each level must be an object holding the next name. For
    // example, {"data": []} fails at "attributes", because "data" is not an object.
    const rapidjson::Value* node = &document;
    for (const char* name : {"data", "attributes", "last_analysis_stats"}) {
        if (!node->IsObject()) {
            return error_result(std::string("Réponse VirusTotal incomplète : champ « ") + name +
                                " » absent.");
        }
        auto member = node->FindMember(name);
        if (member == node->MemberEnd()) {
            return error_result(std::string("Réponse VirusTotal incomplète : champ « ") + name +
                                " » absent.");
        }
        node = &member->value;
    }
    // The loop only checks that "last_analysis_stats" exists, so this check is what ensures it is
    // an object.
    if (!node->IsObject()) {
        return error_result(
            "Réponse VirusTotal incomplète : « last_analysis_stats » n'est pas un objet.");
    }
    auto malicious = node->FindMember("malicious");
    if (malicious == node->MemberEnd()) {
        return error_result("Réponse VirusTotal incomplète : champ « malicious » absent.");
    }
    // IsInt64 refuses strings and floats, so "malicious": 3.0 is an error rather than a verdict of
    // 3.
    if (!malicious->value.IsInt64()) {
        return error_result(
            "Réponse VirusTotal invalide : « malicious » n'est pas un nombre entier.");
    }

    // Sums every member, not only the known names. For example, {"malicious": 2, "undetected": 60}
    // gives a total of 62. Any member that is not an integer, or a sum past the int64 range
    // (__builtin_add_overflow reports it), fails the whole answer instead of giving a wrong total.
    std::int64_t total = 0;
    for (const auto& member : node->GetObject()) {
        if (!member.value.IsInt64() ||
            __builtin_add_overflow(total, member.value.GetInt64(), &total)) {
            return error_result(
                std::string("Réponse VirusTotal invalide : les valeurs de "
                            "« last_analysis_stats » ne peuvent pas être additionnées (« ") +
                std::string(member.name.GetString(), member.name.GetStringLength()) + " »).");
        }
    }

    // The file's page link is set only on a successful verdict; error results carry none.
    ScanResult result;
    result.malicious = malicious->value.GetInt64();
    result.total = total;
    result.link = file_link;
    return result;
}

// What a status other than 200, 404 and 429 means, for the user.
std::string_view status_meaning(long status) {
    // Exact codes come first, then ranges. For example, 418 gives "requête refusée par
    // VirusTotal", 302 the redirect text, and 0 or 600 "réponse inattendue de VirusTotal".
    switch (status) {
        case 400:
            return "requête refusée par VirusTotal";
        case 401:
            return "clé d'API VirusTotal refusée";
        case 403:
            return "accès refusé par VirusTotal (clé sans droit sur ce service)";
        case 408:
            return "VirusTotal n'a pas répondu à temps";
        case 500:
            return "erreur interne du service VirusTotal";
        case 502:
            return "passerelle de VirusTotal en erreur";
        case 503:
            return "service VirusTotal momentanément indisponible";
        case 504:
            return "VirusTotal n'a pas répondu à temps (passerelle)";
        default:
            break;
    }
    if (status >= 300 && status < 400) return "redirection inattendue de VirusTotal";
    if (status >= 400 && status < 500) return "requête refusée par VirusTotal";
    if (status >= 500 && status < 600) return "erreur du service VirusTotal";
    return "réponse inattendue de VirusTotal";
}

// The service's own name for the failure ({"error": {"code": "..."}}) when the body
// gives one that reads as a name; the rest of the body is the sender's text, which never
// reaches the user.
std::optional<std::string> error_code_of(std::string_view body) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(body.data(), body.size());
    if (document.HasParseError() || !document.IsObject()) return std::nullopt;
    const auto error = document.FindMember("error");
    if (error == document.MemberEnd() || !error->value.IsObject()) return std::nullopt;
    const auto code = error->value.FindMember("code");
    if (code == error->value.MemberEnd() || !code->value.IsString()) return std::nullopt;
    const std::string_view text(code->value.GetString(), code->value.GetStringLength());
    // The size cap and the character test keep what is copied to at most 64 bytes of letters,
    // digits, '_' and '-'. "NotFoundError" passes; "Not Found" fails at the space.
    if (text.empty() || text.size() > 64) return std::nullopt;
    // ASCII by hand: the locale's classes would let a Latin-1 byte through.
    for (char c : text) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!word) return std::nullopt;
    }
    return std::string(text);
}

}  // namespace

// 404 gives exactly UNKNOWN_TO_VIRUSTOTAL as its error, which is_answer counts as an answer. 429
// only marks a quota skip.
ScanResult result_from_answer(long status, std::string_view body, const std::string& file_link) {
    switch (status) {
        case 200:
            // Anything derived from std::exception that escapes parsing, such as an allocation
            // failure on a large body, becomes a plain error result.
            try {
                return parse_analysis(body, file_link);
            } catch (const std::exception&) {
                // The library's own text is English and says nothing more to the user.
                return error_result("Réponse VirusTotal illisible.");
            }
        case 404:
            return error_result(std::string(UNKNOWN_TO_VIRUSTOTAL));
        case 429:
            return error_result("Quota VirusTotal atteint (HTTP 429). Pause de débit appliquée.",
                                true);
        // For example, 503 with the body {"error":{"code":"TransientError"}} gives "Erreur API:
        // 503 - service VirusTotal momentanément indisponible (code TransientError)." Only this
        // branch marks the result unreachable.
        default: {
            std::string text = "Erreur API: " + std::to_string(status) + " - " +
                               std::string(status_meaning(status));
            if (auto code = error_code_of(body)) text += " (code " + *code + ")";
            ScanResult failed = error_result(text + ".");
            failed.unreachable = true;
            return failed;
        }
    }
}

ScanResult check_virustotal(const std::string& file_hash, bool wait_for_quota,
                            const VirusTotalEndpoint& endpoint,
                            ratelimit::VirusTotalRateLimiter& limiter, ratelimit::Share share) {
    // With the placeholder key, nothing is sent: a fixed result of 0 malicious out of 60 with the
    // site's root link is returned. This happens before any check, so even a malformed digest gets
    // it.
    if (endpoint.api_key == config::API_KEY_PLACEHOLDER) {
        ScanResult result;
        result.malicious = 0;
        result.total = 60;
        result.link = endpoint.base_url + "/";
        return result;
    }

    // Checks that need no answer come before the limiter, so that a request that could
    // never be sent takes no slot of the quota.
    if (!crypto::is_sha256_hex(file_hash)) {
        return error_result("Empreinte SHA-256 invalide, requête VirusTotal non envoyée.");
    }
    if (!endpoint.base_url.starts_with("https://")) {
        return error_result("Adresse VirusTotal refusée (HTTPS obligatoire) : " +
                            endpoint.base_url);
    }
    if (has_line_break_or_nul(endpoint.api_key)) {
        return error_result(
            "Clé API VirusTotal invalide (saut de ligne ou caractère nul), requête non "
            "envoyée.");
    }

    // A refusal becomes a quota skip that carries the limiter's own reason.
    auto [granted, reason] = limiter.acquire(wait_for_quota, QUOTA_MAX_WAIT_SECONDS, share);
    if (!granted) return error_result(std::move(reason), true);

    curl::HttpRequest request;
    request.url = endpoint.base_url + "/api/v3/files/" + file_hash;
    request.api_key = endpoint.api_key;
    request.ca_bundle = endpoint.ca_bundle;
    request.timeout_seconds = endpoint.timeout_seconds;
    request.total_timeout_seconds = endpoint.total_timeout_seconds;
    request.max_body_bytes = MAX_RESPONSE_BYTES;

    std::string failure;
    bool answered = false;
    // When no response comes back, `answered` tells whether the server replied at all. Only a
    // failure without any reply is marked unreachable.
    std::optional<curl::HttpResponse> response = curl::http_get(request, failure, &answered);
    if (!response) {
        ScanResult failed = error_result(std::move(failure));
        failed.unreachable = !answered;
        return failed;
    }

    // The limiter is told of a 429 here, because result_from_answer leaves that to its caller.
    if (response->status == 429) limiter.record_429_backoff();
    return result_from_answer(response->status, response->body,
                              endpoint.base_url + "/gui/file/" + file_hash);
}

// For example, a verdict or the 404 result is an answer; a quota skip or any other error is not.
bool is_answer(const ScanResult& result) {
    return !result.skipped_quota && (!result.error || *result.error == UNKNOWN_TO_VIRUSTOTAL);
}

VirusTotalEndpoint endpoint_from_settings() {
    const config::Settings& settings = config::settings();
    VirusTotalEndpoint endpoint;
    endpoint.api_key = settings.VIRUSTOTAL_API_KEY;
    endpoint.base_url = settings.VIRUSTOTAL_BASE_URL;
    endpoint.ca_bundle = settings.VIRUSTOTAL_CA_BUNDLE;
    return endpoint;
}

bool has_api_key(const VirusTotalEndpoint& endpoint) {
    return endpoint.api_key != config::API_KEY_PLACEHOLDER;
}

ScanResult check_virustotal(const std::string& file_hash, bool wait_for_quota,
                            ratelimit::Share share, const VirusTotalEndpoint& endpoint,
                            ratelimit::VirusTotalRateLimiter& limiter, AnswerMemo& memo,
                            bool users_own) {
    // Without a key the memo is bypassed entirely, so the fixed placeholder result is never
    // stored.
    if (!has_api_key(endpoint))
        return check_virustotal(file_hash, wait_for_quota, endpoint, limiter, share);

    // After a miss, every path reaches memo.finish. On an exception, finish is called with nothing
    // before the exception goes on.
    if (std::optional<ScanResult> known = memo.claim(file_hash, users_own)) return *known;
    ScanResult result;
    try {
        result = check_virustotal(file_hash, wait_for_quota, endpoint, limiter, share);
    } catch (...) {
        memo.finish(file_hash, std::nullopt, users_own);
        throw;
    }
    // Failures and quota skips are finished with nothing; only answers are handed to the memo.
    memo.finish(file_hash, is_answer(result) ? std::optional<ScanResult>(result) : std::nullopt,
                users_own);
    return result;
}

}  // namespace korvane::scanner
