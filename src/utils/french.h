#pragma once
// Counts in French sentences: the singular goes with 0 and 1 ("0 menace détectée",
// "1 fichier vérifié"), the plural from 2 on.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::french {

inline bool takes_singular(std::int64_t count) { return count <= 1; }

// "{count} {one}" or "{count} {many}".
inline std::string counted(std::int64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(takes_singular(count) ? one : many);
}

}  // namespace korvane::french
