#pragma once
// A real HTTPS server on 127.0.0.1 for the lookup's tests and the stand-in VirusTotal.
// Each server makes its own self-signed certificate (EC P-256, subjectAltName IP:127.0.0.1
// and DNS:localhost) into PEM files of a temporary directory; a client that is given
// `ca_bundle()` trusts it, a client that is not given it must refuse it.
//
// Answers are scripted per path, per digest (the path /api/v3/files/{digest}) or by a
// default; every request is recorded with its path and headers. Besides ordinary answers
// the server can play a hostile service: a body far larger than it holds, a chunked body
// that never ends, a body that trickles in a byte at a time.
//
// Thread safety: scripting and reading the record may happen from any thread while the
// server answers on its own threads.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace httplib {
class SSLServer;
}

namespace korvane::testing {

// How the body of an answer travels.
enum class BodyDelivery {
    whole,     // `body` at once, its length announced
    repeated,  // `body` `repeat_count` times over, the total length announced
    chunked,   // `body` `repeat_count` times over in chunks, no length announced: as far
               // as the client can tell, an answer without end
    trickle,   // `body` one byte at a time, `trickle_interval_seconds` apart
};

struct ScriptedResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // extra, e.g. Location
    double delay_seconds = 0;  // before answering; cut short when the server stops
    BodyDelivery delivery = BodyDelivery::whole;
    std::size_t repeat_count = 1;
    double trickle_interval_seconds = 0.1;  // cut short when the server stops
};

struct RecordedRequest {
    std::string method;
    std::string path;
    // Names in lower case, sorted by name; the server's own pseudo-headers
    // (REMOTE_ADDR...) are left out.
    std::vector<std::pair<std::string, std::string>> headers;

    // The values of the header `name` (any case).
    std::vector<std::string> header_values(const std::string& name) const;
};

class HttpsServer {
public:
    // Makes the certificate, binds a free port of 127.0.0.1 and starts answering.
    // Throws std::runtime_error when any of that fails.
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:{port}"
    std::string base_url() const;
    // The server's certificate, the only one a client needs to trust.
    const std::string& ca_bundle() const { return cert_path_; }

    void set_response_for_path(const std::string& path, ScriptedResponse response);
    void set_response_for_digest(const std::string& digest, ScriptedResponse response);
    // For every path without a script; at first a 404 with a JSON error body.
    void set_default_response(ScriptedResponse response);

    // Called on the server's thread for each request, once it is recorded.
    void set_request_observer(std::function<void(const RecordedRequest&)> observer);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;

    // Body bytes that the socket took for answers other than `whole`, over all
    // requests: how much of a huge or endless answer the client let through.
    std::size_t streamed_bytes() const;
    // Waits until no streamed answer is still being sent.
    void wait_until_streams_end() const;

private:
    void handle_(const RecordedRequest& request, ScriptedResponse& answer);
    // Sends `piece` through `sink`; false once the client is gone.
    bool stream_(const std::string& piece, void* sink);
    // Sleeps `seconds`, or less if the server stops; false when it stops.
    bool pause_(double seconds);

    TempDir dir_;
    std::string cert_path_;
    std::string key_path_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex lock_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::size_t streamed_bytes_ = 0;
    int open_streams_ = 0;
    mutable std::condition_variable streams_cv_;
    std::map<std::string, ScriptedResponse> by_path_;
    ScriptedResponse default_response_;
    std::vector<RecordedRequest> requests_;
    std::function<void(const RecordedRequest&)> observer_;
};

}  // namespace korvane::testing
