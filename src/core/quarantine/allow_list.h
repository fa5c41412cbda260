#pragma once
// The files the user restored on purpose and wants left alone: their SHA-256 digests, kept
// in a private file of the data directory. A file whose digest is listed is still
// analysed and its verdict still told, but a threat verdict no longer moves it into the
// quarantine. The list names digests, not paths: a copy of the same content elsewhere is
// allowed too, and a changed file is not.
//
// An allowed file's verdict is remembered as a clean one by the verdict cache: taking its
// digest out of the list counts for files analysed anew (changed, or at another path).
//
// The file is a JSON object whose "entries" member is an array of
// {"sha256", "name", "added"}, at mode 0600, replaced whole, read without following a
// link and only when it is ours and of bounded size; an entry that is not of that shape is
// dropped. At most MAX_ENTRIES are kept, the oldest going first.
//
// Thread safety: every function may be called from any thread; changes within one process
// are serialised. Between processes the last one to write wins, as for the other state
// files.

#include <cstddef>
#include <string>
#include <vector>

namespace korvane::allow_list {

inline constexpr std::size_t MAX_ENTRIES = 10000;

struct AllowedFile {
    std::string sha256;  // 64 lower-case hex digits
    std::string name;    // the file's name when it was allowed, for the user to recognise
    std::string added;   // local ISO 8601 time
};

// The list, oldest first; empty when there is no list or it cannot be read.
std::vector<AllowedFile> entries();
// Adds (or renews) `sha256`; false when it is not a digest or the list cannot be written.
bool add(const std::string& sha256, const std::string& name);
// Takes `sha256` out; false when it was not listed or the list cannot be written.
bool remove(const std::string& sha256);
bool contains(const std::string& sha256);

}  // namespace korvane::allow_list
