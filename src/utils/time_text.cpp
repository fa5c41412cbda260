#include "utils/time_text.h"

namespace korvane::time_text {

double unix_seconds(const timespec& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// The format reaches strftime as a parameter here; the compiler checks it at each call
// instead, through the attribute on the declarations.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

std::string local_time_text(const std::tm& time, const char* format) {
    char buffer[64];
    return std::string(buffer, std::strftime(buffer, sizeof buffer, format, &time));
}

std::string local_time_text(std::time_t time, const char* format) {
    std::tm local{};
    localtime_r(&time, &local);
    return local_time_text(local, format);
}

#pragma GCC diagnostic pop

}  // namespace korvane::time_text
