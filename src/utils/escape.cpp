#include "utils/escape.h"

#include <cstdint>

#include "utils/utf8.h"

namespace korvane::escape {

namespace {

// Indexed by one nibble, 0 to 15, so every escape uses lower-case hex digits.
constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr std::uint32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Always four characters per byte: ESC, 0x1b, has high nibble 1 and low nibble b, giving "\x1b".
void append_hex_byte(std::string& out, unsigned char byte) {
    out += "\\x";
    out += HEX_DIGITS[byte >> 4];
    out += HEX_DIGITS[byte & 0xF];
}

void append_code_point_escape(std::string& out, std::uint32_t code_point) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX_DIGITS[(code_point >> shift) & 0xF];
}

void append_ascii_visibly(std::string& out, unsigned char c) {
    switch (c) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            if (c < 0x20 || c == 0x7F)
                append_hex_byte(out, c);
            else
                out += static_cast<char>(c);
    }
}

// As decoded code points, these come from the two-byte sequences C2 80 to C2 9F.
bool is_c1_control(std::uint32_t code_point) { return code_point >= 0x80 && code_point <= 0x9F; }

// Characters that change the order or the look of the text around them without being
// seen themselves, and the Unicode line and paragraph separators.
bool is_hidden_format(std::uint32_t c) {
    return c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF;
}

// The escapes every reader of a name gets; `slash_too` for a path component.
std::string visible(std::string_view text, bool slash_too) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // A run of printable ASCII, most of any name, is taken whole.
        std::size_t run_end = i;
        while (run_end < text.size()) {
            const auto b = static_cast<unsigned char>(text[run_end]);
            // With slash_too a '/' ends the run, so it reaches the hex escape below instead of
            // being copied.
            if (b < 0x20 || b >= 0x7F || (slash_too && b == '/')) break;
            ++run_end;
        }
        if (run_end > i) {
            out.append(text.substr(i, run_end - i));
            i = run_end;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (slash_too && c == '/')
                append_hex_byte(out, c);
            else
                append_ascii_visibly(out, c);
            ++i;
            continue;
        }
        const utf8::Sequence sequence = utf8::decode(text, i);
        // A length of 0 means the bytes at i are not valid UTF-8; only the first byte is escaped
        // and the scan goes on at the next byte, so a valid sequence after a stray byte still
        // comes out unchanged.
        if (sequence.length == 0) {
            append_hex_byte(out, c);
            ++i;
            continue;
        }
        if (is_c1_control(sequence.code_point)) {
            // Each byte of the sequence is written in hex, so U+009B shows as "\xc2\x9b".
            for (std::size_t k = 0; k < sequence.length; ++k)
                append_hex_byte(out, static_cast<unsigned char>(text[i + k]));
        } else if (is_hidden_format(sequence.code_point)) {
            append_code_point_escape(out, sequence.code_point);
        } else {
            out.append(text.substr(i, sequence.length));
        }
        i += sequence.length;
    }
    return out;
}

}  // namespace

std::string for_terminal(std::string_view text) { return visible(text, /*slash_too=*/false); }

std::string for_display(std::string_view text) { return visible(text, /*slash_too=*/false); }

std::string for_file_name(std::string_view text) {
    // visible leaves dots and empty text as they are, so without these fixed answers the component
    // could be empty or name the directory itself or its parent.
    if (text.empty()) return "_";
    if (text == ".") return "\\x2e";
    if (text == "..") return "\\x2e\\x2e";
    return visible(text, /*slash_too=*/true);
}

// Uses no backslash escapes for controls or invalid bytes; markup-safe characters take their
// place.
std::string for_notification(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // The entities start with "&", which is why a second pass turns "&amp;" into
            // "&amp;amp;".
            if (c == '&')
                out += "&amp;";
            else if (c == '<')
                out += "&lt;";
            else if (c == '>')
                out += "&gt;";
            else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                utf8::append(out, REPLACEMENT_CHARACTER);
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        const utf8::Sequence sequence = utf8::decode(text, i);
        if (sequence.length == 0) {
            // One U+FFFD per invalid byte, after which the scan resumes at the next byte.
            utf8::append(out, REPLACEMENT_CHARACTER);
            ++i;
            continue;
        }
        if (is_hidden_format(sequence.code_point))
            append_code_point_escape(out, sequence.code_point);
        else
            out.append(text.substr(i, sequence.length));
        i += sequence.length;
    }
    return out;
}

}  // namespace korvane::escape
