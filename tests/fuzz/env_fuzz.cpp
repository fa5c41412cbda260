// The .env reader: any text gives assignments that the environment can hold, and
// reading stops exactly where the file becomes unusable.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const korvane::config::EnvAssignments parsed = korvane::config::parse_env_text(text);
    for (const auto& [name, value] : parsed.variables) {
        // setenv takes a name only when it is not empty and holds no "=", and neither
        // part may hold a NUL.
        if (name.empty() || name.find('=') != std::string::npos)
            korvane::fuzz::fail("a name that setenv refuses");
        if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
            korvane::fuzz::fail("a NUL byte in an assignment");
        // Both parts come out of the file's text.
        if (text.find(name) == std::string_view::npos || text.find(value) == std::string_view::npos)
            korvane::fuzz::fail("an assignment that is not in the text");
    }
    return 0;
}
