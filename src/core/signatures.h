#pragma once
// The digest of a file and the local recognition of the EICAR test file, by digest, by
// content and by name. Nothing here touches the network.
//
// Thread safety: stateless; safe on any number of threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/scan_result.h"

namespace korvane::scanner {

inline constexpr const char* EICAR_HOME_PAGE = "https://www.eicar.org/";

// SHA-256 of the file's bytes as 64 lower-case hex digits, read in 64 KiB pieces.
// On failure prints "Erreur lors du hashage de {filepath}: {e}" and gives nothing.
std::optional<std::string> get_file_hash(const std::string& filepath);
// The same for the file open on `fd` (read from its start; its offset is not moved),
// at most its first `max_bytes`. Both print their failures with print_hash_failure.
std::optional<std::string> get_file_hash(int fd, const std::string& filepath,
                                         std::uint64_t max_bytes = UINT64_MAX);

// "Erreur lors du hashage de {filepath}: {why}".
void print_hash_failure(const std::string& filepath, std::string_view why);

// The first matching check among digest, content (with a 1024-byte overlap between
// pieces) and name; nothing when none matches. Never fails, prints nothing.
std::optional<ScanResult> check_local_signatures(const std::string& filepath,
                                                 const std::string& file_hash);
// The same, reading the content (at most its first `max_bytes`) from the file open on
// `fd`.
std::optional<ScanResult> check_local_signatures(int fd, const std::string& filepath,
                                                 const std::string& file_hash,
                                                 std::uint64_t max_bytes = UINT64_MAX);

}  // namespace korvane::scanner
