#pragma once
// The answer of one lookup about one file (local signatures or VirusTotal). Every field
// is optional and readers test presence: an absent count differs from a count of 0.

#include <cstdint>
#include <optional>
#include <string>

namespace korvane::scanner {

struct ScanResult {
    std::optional<std::int64_t> malicious;
    std::optional<std::int64_t> total;
    std::optional<std::string> link;
    std::optional<std::string> threat_name;
    std::optional<std::string> error;
    // Only ever true together with `error`: the lookup was not made (or was refused by
    // the service) for reasons of request quota.
    bool skipped_quota = false;
    // Only ever true together with `error`: no answer came from the service (the way to
    // it failed: network, name, certificate, time-out; or it answered with an error
    // status). Neither a verdict nor "not known": the file is to be asked about again.
    bool unreachable = false;

    // A result with an error is uncertain, neither threat nor clean.
    bool is_uncertain() const { return error.has_value(); }
    bool is_threat() const { return !error && malicious.value_or(0) > 0; }
};

}  // namespace korvane::scanner
