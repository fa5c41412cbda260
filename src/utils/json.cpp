// JSON text of the state files: ASCII only, numbers in their shortest exact form.
//
// Strings are read as UTF-8 one sequence at a time. A well-formed sequence (no overlong
// forms, no encoded surrogates, nothing above U+10FFFF) becomes one code point; any other
// byte becomes the lone surrogate U+DC00 + byte, the way a Python program decoding file
// names with "surrogateescape" sees it. Since a continuation byte can never begin a
// sequence, escaping the bytes one at a time marks exactly the bytes that belong to no
// valid sequence.
//
// Numbers follow Python's repr(): the shortest digits that read back to the same double,
// written in fixed notation when the decimal exponent lies in [-5, 16), in scientific
// notation with a signed two-digit (or longer) exponent otherwise.

#include "utils/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "utils/utf8.h"

namespace korvane::json {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    out += HEX_DIGITS[(unit >> 12) & 0xF];
    out += HEX_DIGITS[(unit >> 8) & 0xF];
    out += HEX_DIGITS[(unit >> 4) & 0xF];
    out += HEX_DIGITS[unit & 0xF];
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    // DEL is outside the printable range too.
                    if (c < 0x20 || c == 0x7F) {
                        append_u_escape(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const auto [code_point, length] = utf8::decode(text, i);
        if (length == 0) {
            append_u_escape(out, 0xDC00u + c);
            ++i;
            continue;
        }
        if (code_point < 0x10000) {
            append_u_escape(out, code_point);
        } else {
            const std::uint32_t v = code_point - 0x10000;
            append_u_escape(out, 0xD800u + (v >> 10));
            append_u_escape(out, 0xDC00u + (v & 0x3FF));
        }
        i += length;
    }
    out += '"';
}

std::string quote(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

void append_double(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
        return;
    }
    // The shortest round-trip digits, in scientific form: "d.ddde[+-]xx".
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));

    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    const std::string_view mantissa = sci.substr(0, e_pos);
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    std::string digits;
    for (char ch : mantissa)
        if (ch != '.') digits += ch;

    if (negative) out += '-';
    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
        return;
    }
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return;
    }
    const std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integer_digits) {
        out += digits;
        out.append(integer_digits - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, integer_digits);
        out += '.';
        out.append(digits, integer_digits, std::string::npos);
    }
}

std::string format_double(double value) {
    std::string out;
    append_double(out, value);
    return out;
}

bool is_ascii(std::string_view text) {
    // Eight bytes at a time: the files we write are ASCII, and this runs on every load.
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t block;
        std::memcpy(&block, text.data() + i, 8);
        if (block & 0x8080808080808080ULL) return false;
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) & 0x80) return false;
    }
    return true;
}

std::string decode_surrogate_escapes(std::string_view parsed) {
    if (std::memchr(parsed.data(), 0xED, parsed.size()) == nullptr) return std::string(parsed);
    std::string out;
    out.reserve(parsed.size());
    std::size_t i = 0;
    while (i < parsed.size()) {
        const unsigned char c = static_cast<unsigned char>(parsed[i]);
        if (c == 0xED && i + 2 < parsed.size()) {
            const unsigned char second = static_cast<unsigned char>(parsed[i + 1]);
            const unsigned char third = static_cast<unsigned char>(parsed[i + 2]);
            // U+DC80..U+DCFF: ED B2 80..BF and ED B3 80..BF.
            if ((second == 0xB2 || second == 0xB3) && is_continuation(third)) {
                const unsigned value = (second & 0x0Fu) << 6 | (third & 0x3Fu);
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += static_cast<char>(c);
        ++i;
    }
    return out;
}

}  // namespace korvane::json
