// Both escapers on arbitrary bytes. Whatever the input, the terminal text holds no control
// byte at all and no C1 control, the notification text has no markup character left raw,
// and both are valid UTF-8; a second terminal pass changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/escape.h"
#include "utils/utf8.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool is_c1_control(std::uint32_t code_point) { return code_point >= 0x80 && code_point <= 0x9F; }

void check_terminal(std::string_view input) {
    const std::string out = korvane::escape::for_terminal(input);
    require(korvane::utf8::is_valid(out));
    for (std::size_t i = 0; i < out.size();) {
        const auto [code_point, length] = korvane::utf8::decode(out, i);
        require(code_point >= 0x20 && code_point != 0x7F && !is_c1_control(code_point));
        i += length;
    }
    require(korvane::escape::for_terminal(out) == out);
}

void check_notification(std::string_view input) {
    const std::string out = korvane::escape::for_notification(input);
    require(korvane::utf8::is_valid(out));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        require(c != '<' && c != '>');
        require(c >= 0x20 || c == '\t' || c == '\n' || c == '\r');
        // Every "&" begins one of the three entities written for it.
        if (c == '&') {
            const std::string_view rest = std::string_view(out).substr(i);
            require(rest.starts_with("&amp;") || rest.starts_with("&lt;") ||
                    rest.starts_with("&gt;"));
        }
    }
    // Text that needs nothing arrives unchanged.
    if (korvane::utf8::is_valid(input) &&
        input.find_first_of(std::string_view("&<>\0\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c"
                                             "\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19"
                                             "\x1a\x1b\x1c\x1d\x1e\x1f",
                                             32)) == std::string_view::npos)
        require(out == input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_terminal(input);
    check_notification(input);
    return 0;
}
