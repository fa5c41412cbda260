#pragma once
// libcurl opened with dlopen on first use: linking it would cost every start of the
// program about 20 ms, and most runs never make a request.

#include <cstddef>
#include <optional>
#include <string>

namespace korvane::curl {

struct HttpResponse {
    long status = 0;
    std::string body;
};

struct HttpRequest {
    std::string url;
    std::string api_key;
    std::string ca_bundle;            // empty: the system's store
    long timeout_seconds = 10;        // connecting, and each stall of the transfer
    long total_timeout_seconds = 60;  // the whole request
    std::size_t max_body_bytes = 16 * 1024 * 1024;
};

// One GET with the headers "accept: application/json" and "x-apikey: {key}", TLS peer
// and host verification on, no redirect followed, connect and transfer stalls bounded by
// the time-out and the whole request by the total time-out. A body longer than
// `max_body_bytes` is not read on: the transfer is aborted and the request fails. Gives
// the response, or the failure's description in `error`; `answered` (when given) tells
// whether the server did answer before the request failed (an answer too long).
std::optional<HttpResponse> http_get(const HttpRequest& request, std::string& error,
                                     bool* answered = nullptr);

}  // namespace korvane::curl
