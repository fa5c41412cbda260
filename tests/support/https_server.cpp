#include "support/https_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>

namespace korvane::testing {

namespace {

// Deleter that calls the matching OpenSSL free function, so every object made below is released on
// each exit, including the exceptions thrown by must_.
template <typename T, void (*Free)(T*)>
struct OpenSslFree {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree<BIGNUM, BN_free>>;

// Turns a failed OpenSSL step into std::runtime_error naming that step; the owning pointers free
// whatever was made so far.
void must_(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

// Builds the extension from its text form within ctx and appends it at the end (index -1); the
// extension is freed before must_ runs, so it does not leak when adding fails.
void add_extension_(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    must_(ext != nullptr, value);
    bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    must_(added, "X509_add_ext");
}

// O_EXCL with O_NOFOLLOW makes the open fail when anything, a symlink included, already exists at
// path, so the key only ever goes into a file created here. If fdopen fails, the descriptor is
// closed here because nothing else owns it yet.
FILE* create_file_(const std::string& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    must_(fd >= 0, "open");
    FILE* file = ::fdopen(fd, "w");
    if (!file) ::close(fd);
    must_(file != nullptr, "fdopen");
    return file;
}

// A self-signed certificate valid from an hour ago for a day, for 127.0.0.1 and
// localhost. It is its own trust anchor, hence CA:TRUE with keyCertSign.
void make_certificate_(const std::string& cert_path, const std::string& key_path) {
    PkeyPtr key(EVP_EC_gen("P-256"));
    must_(key != nullptr, "EVP_EC_gen");

    X509Ptr cert(X509_new());
    must_(cert != nullptr, "X509_new");
    // The value 2 means an X.509 v3 certificate, which the extensions below need.
    must_(X509_set_version(cert.get(), 2) == 1, "X509_set_version");

    // 16 random bytes give a 128-bit serial, which BN_bin2bn reads big-endian.
    unsigned char serial_bytes[16];
    must_(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "RAND_bytes");
    serial_bytes[0] &= 0x7f;  // a positive serial
    BignumPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
    must_(serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())), "serial");

    // X509_gmtime_adj sets each time to now plus the offset in seconds, so 24 * 3600 is 86400
    // seconds ahead.
    must_(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
    must_(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr, "notAfter");
    must_(X509_set_pubkey(cert.get(), key.get()) == 1, "X509_set_pubkey");

    X509_NAME* name = X509_get_subject_name(cert.get());
    must_(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("Korvane tests"), -1,
                                     -1, 0) == 1,
          "subject O");
    must_(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                                     0) == 1,
          "subject CN");
    // The subject name doubles as the issuer name, which makes the certificate self-signed.
    must_(X509_set_issuer_name(cert.get(), name) == 1, "X509_set_issuer_name");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Both issuer and subject are cert itself, so the "hash" subject key identifier comes from its
    // own public key.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    add_extension_(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension_(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_extension_(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    add_extension_(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    add_extension_(cert.get(), &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Signing comes last because any change to a field or extension after it would void the
    // signature.
    must_(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

    FILE* key_file = create_file_(key_path, 0600);
    bool key_ok =
        PEM_write_PrivateKey(key_file, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose runs even when writing failed, so the FILE is always closed; a failing close counts
    // as a failed write.
    key_ok = (std::fclose(key_file) == 0) && key_ok;
    must_(key_ok, "writing the key");

    FILE* cert_file = create_file_(cert_path, 0644);
    bool cert_ok = PEM_write_X509(cert_file, cert.get()) == 1;
    cert_ok = (std::fclose(cert_file) == 0) && cert_ok;
    must_(cert_ok, "writing the certificate");
}

// Names starting with REMOTE_ or LOCAL_ are the server's own entries, not headers the client sent;
// rfind at position 0 only tests the prefix.
bool is_pseudo_header_(const std::string& name) {
    return name.rfind("REMOTE_", 0) == 0 || name.rfind("LOCAL_", 0) == 0;
}

// Lowers ASCII letters only; every other byte, UTF-8 included, passes through unchanged.
std::string lower_(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

// A linear scan with a case-insensitive compare; returns every match in stored order, and an empty
// vector when none matches.
std::vector<std::string> RecordedRequest::header_values(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (::strcasecmp(key.c_str(), name.c_str()) == 0) values.push_back(value);
    }
    return values;
}

// dir_ is declared before cert_path_ and key_path_, so the directory exists when these
// initializers build paths in it.
HttpsServer::HttpsServer() : cert_path_(dir_ / "cert.pem"), key_path_(dir_ / "key.pem") {
    make_certificate_(cert_path_, key_path_);
    default_response_.status = 404;
    default_response_.body =
        R"({"error": {"code": "NotFoundError", "message": "Resource not found"}})";

    // The SSL server reads both PEM files here, so make_certificate_ must have written them first.
    server_ = std::make_unique<httplib::SSLServer>(cert_path_.c_str(), key_path_.c_str());
    if (!server_->is_valid()) throw std::runtime_error("test HTTPS server: invalid setup");

    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest record;
        record.method = req.method;
        record.path = req.path;
        for (const auto& [name, value] : req.headers) {
            if (!is_pseudo_header_(name)) record.headers.emplace_back(lower_(name), value);
        }
        ScriptedResponse answer;
        handle_(record, answer);
        res.status = answer.status;
        for (const auto& [name, value] : answer.headers) res.set_header(name, value);
        // An empty body is always sent whole, which keeps the repeated provider from taking offset
        // % 0.
        if (answer.delivery == BodyDelivery::whole || answer.body.empty()) {
            res.set_content(answer.body, answer.content_type.c_str());
            return;
        }

        // Shared so the body outlives this call: the providers run later, while the connection
        // sends, and each copy they capture keeps it alive.
        auto body = std::make_shared<const std::string>(answer.body);
        const std::size_t repeats = answer.repeat_count;
        const double interval = answer.trickle_interval_seconds;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Counted before a provider is installed; released, which httplib calls once it is
            // done with the provider, whether or not the send succeeded, takes it back and wakes
            // wait_until_streams_end.
            ++open_streams_;
        }
        auto released = [this](bool) {
            std::lock_guard<std::mutex> guard(lock_);
            --open_streams_;
            streams_cv_.notify_all();
        };
        switch (answer.delivery) {
            case BodyDelivery::repeated:
                res.set_content_provider(
                    body->size() * repeats, answer.content_type.c_str(),
                    [this, body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        // For example, body "abc" with 4 repeats announces 12 bytes; a call at
                        // offset 7 with length 5 gives start 1 and n 2, sending "bc", and httplib
                        // asks again from offset 9.
                        const std::size_t start = offset % body->size();
                        const std::size_t n = std::min(length, body->size() - start);
                        return stream_(body->substr(start, n), &sink);
                    },
                    released);
                break;
            case BodyDelivery::chunked:
                res.set_chunked_content_provider(
                    answer.content_type.c_str(),
                    [this, body, repeats](std::size_t offset, httplib::DataSink& sink) {
                        // offset counts bytes already sent and each call sends the whole body, so
                        // a 10-byte body with 3 repeats is sent at offsets 0, 10 and 20 and ended
                        // at 30.
                        if (offset >= body->size() * repeats) {
                            sink.done();
                            return true;
                        }
                        return stream_(*body, &sink);
                    },
                    released);
                break;
            case BodyDelivery::trickle:
                res.set_content_provider(
                    body->size(), answer.content_type.c_str(),
                    [this, body, interval](std::size_t offset, std::size_t,
                                           httplib::DataSink& sink) {
                        // One byte per call after the pause; a stop makes pause_ return false,
                        // which ends the stream without writing.
                        return pause_(interval) && stream_(body->substr(offset, 1), &sink);
                    },
                    released);
                break;
            case BodyDelivery::whole:
                break;
        }
    };
    // The pattern ".*" matches every path, so every GET and POST reaches the same handler.
    server_->Get(".*", handler);
    server_->Post(".*", handler);

    // A value of 0 or below means binding failed.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test HTTPS server: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });

    // stop() is only heard once the accept loop runs: wait for it, so that a server
    // destroyed at once still ends.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::terminate();  // the thread is joinable and cannot be stopped
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// stopping_ is set and announced before stop() and join, so delays in handle_ and pauses in
// trickling providers wake at once; otherwise join would wait out the longest delay or trickle
// still running.
HttpsServer::~HttpsServer() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string HttpsServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Replaces any earlier script for the same path; handle_ matches paths exactly.
void HttpsServer::set_response_for_path(const std::string& path, ScriptedResponse response) {
    std::lock_guard<std::mutex> guard(lock_);
    by_path_[path] = std::move(response);
}

void HttpsServer::set_response_for_digest(const std::string& digest, ScriptedResponse response) {
    set_response_for_path("/api/v3/files/" + digest, std::move(response));
}

void HttpsServer::set_default_response(ScriptedResponse response) {
    std::lock_guard<std::mutex> guard(lock_);
    default_response_ = std::move(response);
}

void HttpsServer::set_request_observer(std::function<void(const RecordedRequest&)> observer) {
    std::lock_guard<std::mutex> guard(lock_);
    observer_ = std::move(observer);
}

// Returns a copy, so the caller reads it without the lock while the server keeps appending.
std::vector<RecordedRequest> HttpsServer::requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

std::size_t HttpsServer::request_count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_.size();
}

std::size_t HttpsServer::streamed_bytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return streamed_bytes_;
}

void HttpsServer::wait_until_streams_end() const {
    std::unique_lock<std::mutex> guard(lock_);
    // Returns at once when no stream is open; otherwise wakes on each released callback and checks
    // the count again.
    streams_cv_.wait(guard, [this] { return open_streams_ == 0; });
}

// The sink arrives as void* because the header does not include httplib. Bytes are counted only
// after the write succeeds, so a refused piece is not counted.
bool HttpsServer::stream_(const std::string& piece, void* sink) {
    if (!static_cast<httplib::DataSink*>(sink)->write(piece.data(), piece.size())) return false;
    std::lock_guard<std::mutex> guard(lock_);
    streamed_bytes_ += piece.size();
    return true;
}

// wait_for returns true when stopping_ became true, so the negation is true only when the full
// time passed without a stop; if the server is already stopping it returns false at once.
bool HttpsServer::pause_(double seconds) {
    std::unique_lock<std::mutex> guard(lock_);
    return !stopping_cv_.wait_for(guard, std::chrono::duration<double>(seconds),
                                  [this] { return stopping_; });
}

// The observer is copied under the lock but called outside it, so it can call requests() or script
// answers without deadlocking. A delay is cut short by a stop, and the answer is still sent
// afterwards.
void HttpsServer::handle_(const RecordedRequest& request, ScriptedResponse& answer) {
    std::function<void(const RecordedRequest&)> observer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(request);
        auto it = by_path_.find(request.path);
        answer = it != by_path_.end() ? it->second : default_response_;
        observer = observer_;
    }
    if (observer) observer(request);
    if (answer.delay_seconds > 0) {
        std::unique_lock<std::mutex> guard(lock_);
        stopping_cv_.wait_for(guard, std::chrono::duration<double>(answer.delay_seconds),
                              [this] { return stopping_; });
    }
}

}  // namespace korvane::testing
