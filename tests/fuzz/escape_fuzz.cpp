// The escapers on arbitrary bytes. Whatever the input, the terminal, window and file-name
// texts hold no control character at all (C0, DEL, C1), the notification text has no
// markup character left raw and no control but tab and line breaks, none of them holds a
// character that reorders or hides text, the file name is one path component, and all are
// valid UTF-8; a second pass of each but the notification's changes nothing, and text that
// needs nothing reaches the notification unchanged.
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

bool is_hidden_format(std::uint32_t c) {
    return c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF;
}

bool holds_hidden_format(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto [code_point, length] = korvane::utf8::decode(text, i);
        if (length == 0) return false;
        if (is_hidden_format(code_point)) return true;
        i += length;
    }
    return false;
}

bool needs_notification_escape(unsigned char c) {
    return c == '&' || c == '<' || c == '>' || (c < 0x20 && c != '\t' && c != '\n' && c != '\r');
}

// What a person reads as plain text: the terminal, a window, a file name.
void check_visible(std::string_view input, std::string (*escaper)(std::string_view)) {
    const std::string out = escaper(input);
    if (!korvane::utf8::is_valid(out)) fail("visible text is valid UTF-8");
    for (std::size_t i = 0; i < out.size();) {
        const auto [code_point, length] = korvane::utf8::decode(out, i);
        if (code_point < 0x20 || code_point == 0x7F || is_c1_control(code_point))
            fail("visible text holds no control character");
        if (is_hidden_format(code_point)) fail("visible text holds no reordering character");
        i += length;
    }
    if (escaper(out) != out) fail("a second pass changes nothing");
}

void check_file_name(std::string_view input) {
    const std::string out = korvane::escape::for_file_name(input);
    if (out.empty() || out == "." || out == ".." || out.find('/') != std::string::npos)
        fail("a file name is one path component");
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
    if (holds_hidden_format(out)) fail("notification text holds no reordering character");
    bool plain = korvane::utf8::is_valid(input);
    for (unsigned char c : input) plain = plain && !needs_notification_escape(c);
    plain = plain && !holds_hidden_format(input);
    if (plain && out != input) fail("plain text reaches the notification unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_visible(input, korvane::escape::for_terminal);
    check_visible(input, korvane::escape::for_display);
    check_visible(input, korvane::escape::for_file_name);
    check_file_name(input);
    check_notification(input);
    return 0;
}
