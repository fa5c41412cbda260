#pragma once
// Times as the program writes them: a kernel time as fractional Unix seconds, and a
// local date or time as text.
//
// Thread safety: pure functions (localtime_r, strftime).

#include <ctime>
#include <string>

namespace korvane::time_text {

// `tv_sec + tv_nsec / 1e9`, for a file's st_mtim as for a clock's reading. Cached verdicts
// compare modification times to the last bit, so every such time is made by this one sum.
double unix_seconds(const timespec& time);

// `time` written with strftime's `format`; empty when the text would not fit 63 bytes.
// The attribute lets the compiler check each format written at a call.
std::string local_time_text(const std::tm& time, const char* format)
    __attribute__((format(strftime, 2, 0)));
// The same for a moment, read in the local time zone.
std::string local_time_text(std::time_t time, const char* format)
    __attribute__((format(strftime, 2, 0)));

}  // namespace korvane::time_text
