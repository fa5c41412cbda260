// Both escapers on arbitrary bytes. Whatever the input, the terminal text holds no control
// character at all (C0, DEL, C1), the notification text has no markup character left raw
// and no control but tab and line breaks, and both are valid UTF-8; a second terminal
// pass changes nothing, and text that needs nothing reaches the notification unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "utils/escape.h"
#include "utils/utf8.h"

namespace {

using korvane::fuzz::fail;

bool is_c1_control(std::uint32_t code_point) { return code_point >= 0x80 && code_point <= 0x9F; }

bool needs_notification_escape(unsigned char c) {
    return c == '&' || c == '<' || c == '>' || (c < 0x20 && c != '\t' && c != '\n' && c != '\r');
}

void check_terminal(std::string_view input) {
    const std::string out = korvane::escape::for_terminal(input);
    if (!korvane::utf8::is_valid(out)) fail("terminal text is valid UTF-8");
    for (std::size_t i = 0; i < out.size();) {
        const auto [code_point, length] = korvane::utf8::decode(out, i);
        if (code_point < 0x20 || code_point == 0x7F || is_c1_control(code_point))
            fail("terminal text holds no control character");
        i += length;
    }
    if (korvane::escape::for_terminal(out) != out) fail("a second terminal pass changes nothing");
}

void check_notification(std::string_view input) {
    const std::string out = korvane::escape::for_notification(input);
    if (!korvane::utf8::is_valid(out)) fail("notification text is valid UTF-8");
    for (std::size_t i = 0; i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (c == '<' || c == '>') fail("notification text holds no raw < or >");
        if (needs_notification_escape(c) && c != '&')
            fail("notification text holds no control but tab and line breaks");
        if (c == '&') {
            const std::string_view rest = std::string_view(out).substr(i);
            if (!rest.starts_with("&amp;") && !rest.starts_with("&lt;") &&
                !rest.starts_with("&gt;"))
                fail("every & of the notification text begins an entity");
        }
    }
    bool plain = korvane::utf8::is_valid(input);
    for (unsigned char c : input) plain = plain && !needs_notification_escape(c);
    if (plain && out != input) fail("plain text reaches the notification unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_terminal(input);
    check_notification(input);
    return 0;
}
