#include "utils/fs_error.h"

#include <cstring>

namespace korvane::fs {

namespace {

// strerror_r comes in two flavours; either way we want the text.
[[maybe_unused]] const char* pick_error_text(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* pick_error_text(const char* result, const char*) { return result; }

}  // namespace

std::string error_text(int errnum) {
    char buffer[256] = {};
    const char* text = pick_error_text(::strerror_r(errnum, buffer, sizeof buffer), buffer);
    if (!text || !*text) return "Unknown error " + std::to_string(errnum);
    return text;
}

std::string path_error(std::string_view path, int errnum) {
    return std::string(path) + ": " + error_text(errnum);
}

}  // namespace korvane::fs
