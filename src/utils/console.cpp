#include "utils/console.h"

#include <cstdio>

namespace korvane::console {

namespace {

void write_line(std::FILE* stream, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

void say(std::string_view line) { write_line(stdout, line); }

void say_error(std::string_view line) { write_line(stderr, line); }

}  // namespace korvane::console
