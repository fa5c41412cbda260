/*
 * Computes SHA-256 through libcrypto's EVP calls, which are bound at run time on the first call to
 * library() and held in one static Library. create refuses when that binding failed. A Sha256 owns
 * a Context whose destructor frees the EVP context. update feeds bytes, and final_hex ends the
 * digest and turns it into hex.
 */
#include "core/detection/sha256.h"

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/dynamic_library.h"

namespace korvane::crypto {

namespace {

// The few EVP entry points a digest needs, looked up once.
struct Library {
    EVP_MD_CTX* (*ctx_new)() = nullptr;
    void (*ctx_free)(EVP_MD_CTX*) = nullptr;
    const EVP_MD* (*sha256)() = nullptr;
    int (*init)(EVP_MD_CTX*, const EVP_MD*, ENGINE*) = nullptr;
    int (*update)(EVP_MD_CTX*, const void*, size_t) = nullptr;
    int (*final)(EVP_MD_CTX*, unsigned char*, unsigned int*) = nullptr;
    std::string error;
};

const Library& library() {
    static Library lib;
    static std::once_flag once;
    std::call_once(once, [] {
        // The major version comes from the headers built against; for example, 3 gives
        // "libcrypto.so.3".
        const std::string soname = "libcrypto.so." + std::to_string(OPENSSL_VERSION_MAJOR);
        const platform::DynamicLibrary crypto(soname);
        if (!crypto.loaded()) {
            lib.error = "impossible de charger " + soname + " : " + crypto.load_error();
            return;
        }
        if (!crypto.bind("EVP_MD_CTX_new", lib.ctx_new) ||
            !crypto.bind("EVP_MD_CTX_free", lib.ctx_free) ||
            !crypto.bind("EVP_sha256", lib.sha256) || !crypto.bind("EVP_DigestInit_ex", lib.init) ||
            !crypto.bind("EVP_DigestUpdate", lib.update) ||
            !crypto.bind("EVP_DigestFinal_ex", lib.final)) {
            lib.error = soname + " incomplète";
            // ctx_new alone is cleared because it is the one field create tests, so a partly bound
            // library counts as not loaded.
            lib.ctx_new = nullptr;
        }
    });
    return lib;
}

}  // namespace

struct Sha256::Context {
    EVP_MD_CTX* ctx = nullptr;
    ~Context() {
        // ctx is only set when ctx_new was bound, so ctx_free is bound too.
        if (ctx) library().ctx_free(ctx);
    }
};

Sha256::Sha256(std::unique_ptr<Context> context) : context_(std::move(context)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

std::optional<Sha256> Sha256::create(std::string& error) {
    const Library& lib = library();
    if (!lib.ctx_new) {
        error = lib.error;
        return std::nullopt;
    }
    auto context = std::make_unique<Context>();
    context->ctx = lib.ctx_new();
    // On failure the unique_ptr's destructor frees any context already made.
    if (!context->ctx || lib.init(context->ctx, lib.sha256(), nullptr) != 1) {
        error = "initialisation SHA-256 impossible";
        return std::nullopt;
    }
    return Sha256(std::move(context));
}

bool Sha256::update(const void* data, std::size_t size) {
    // Fails once final_hex has run, because the context is gone by then.
    return context_ && library().update(context_->ctx, data, size) == 1;
}

std::optional<std::string> Sha256::final_hex() {
    if (!context_) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const bool ok = library().final(context_->ctx, digest, &size) == 1;
    // The context is dropped even after a failed final, so any later call returns nothing.
    context_.reset();
    if (!ok) return std::nullopt;
    static constexpr char DIGITS[] = "0123456789abcdef";
    // For SHA-256 size is 32, giving 64 digits, high nibble first: the byte 0xa5 becomes "a5".
    std::string hex(size * 2, '\0');
    for (unsigned int i = 0; i < size; ++i) {
        hex[2 * i] = DIGITS[digest[i] >> 4];
        hex[2 * i + 1] = DIGITS[digest[i] & 0x0f];
    }
    return hex;
}

// Upper-case digits are refused.
bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace korvane::crypto
