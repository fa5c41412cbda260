#pragma once
// The digest of a file and the local recognition of the EICAR test file, by digest, by
// content and by name. Nothing here touches the network.
//
// Thread safety: stateless; safe on any number of threads.

#include <cstdint>
#include <functional>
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

// What one read of a file tells the checks: its digest, and whether its content holds a
// test signature.
struct FileReading {
    std::string hash;
    bool holds_signature = false;
    // The reading was stopped between two pieces before the end: no digest.
    bool stopped = false;
};

// Asked between two pieces with the bytes read so far: false stops the reading there. A
// long read (a giant or sparse file, a slow medium) is thus never out of its reader's
// reach.
using PieceGate = std::function<bool(std::uint64_t bytes_read)>;

// Reads the file open on `fd` once, from its start (its offset is not moved), and feeds
// each piece both to the digest and, until a signature is found, to the content matcher:
// the match ends only the matcher's part, the digest takes the whole file. On failure
// prints like get_file_hash and gives nothing.
// At most the first `max_bytes` are read; `between_pieces`, when given, may stop it.
std::optional<FileReading> read_for_checks(int fd, const std::string& filepath,
                                           std::uint64_t max_bytes = UINT64_MAX,
                                           const PieceGate& between_pieces = {});

// The local verdict from a reading: a known digest first, then the content, then the
// name. Prints nothing.
std::optional<ScanResult> check_local_signatures(const std::string& filepath,
                                                 const FileReading& reading);

// The first matching check among digest, content (with a 1024-byte overlap between
// pieces) and name; nothing when none matches. Never fails, prints nothing.
std::optional<ScanResult> check_local_signatures(const std::string& filepath,
                                                 const std::string& file_hash);
// The same, reading the content from the file open on `fd`.
// At most the first `max_bytes` of the content are read.
std::optional<ScanResult> check_local_signatures(int fd, const std::string& filepath,
                                                 const std::string& file_hash,
                                                 std::uint64_t max_bytes = UINT64_MAX);

}  // namespace korvane::scanner
