#pragma once
// SHA-256 through OpenSSL's EVP interface (SHA-NI where the processor has it). libcrypto
// is opened at the first digest, not at start: it is large, and `list` or `restore`
// never need it.
//
// Thread safety: each Sha256 is used by one thread; creating them is safe on any thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::crypto {

class Sha256 {
public:
    // A fresh digest, or nothing (with the reason in `error`) when libcrypto cannot be
    // opened or initialised.
    static std::optional<Sha256> create(std::string& error);
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    bool update(const void* data, std::size_t size);
    // The digest as 64 lower-case hex digits; the object is finished afterwards.
    std::optional<std::string> final_hex();

private:
    struct Context;
    explicit Sha256(std::unique_ptr<Context> context);
    std::unique_ptr<Context> context_;
};

// Whether `text` has the form final_hex gives, 64 lower-case hex digits: a digest read
// back from a file or about to go into a request URL is taken only in that form.
bool is_sha256_hex(std::string_view text);

}  // namespace korvane::crypto
