/*
 * Decodes and encodes strict UTF-8, with decode as the single judge of what a well-formed sequence
 * is. is_valid, character_count and trim_white_space each walk the text through decode and differ
 * only in what they do when it gives length 0: is_valid stops and answers false, character_count
 * steps over that one byte and counts it, and the trim stops there. append goes the other way
 * without checking its input.
 */
#include "utils/utf8.h"

namespace korvane::utf8 {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Sequence decode(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const auto continued = [&](std::size_t count) {
        // Checked before any byte(k) is read, so a sequence cut off by the end of the text is
        // rejected instead of read past: with size 5, i 3 and count 2, 5 - 3 <= 2 gives false.
        if (text.size() - i <= count) return false;
        for (std::size_t k = 1; k <= count; ++k)
            if (!is_continuation(byte(k))) return false;
        return true;
    };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    // C0 and C1 could only begin overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (!continued(1)) return {};
        // For C3 A9: (0x03 << 6) | 0x29 gives U+00E9.
        return {(lead & 0x1Fu) << 6 | (byte(1) & 0x3Fu), 2};
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continued(2)) return {};
        // E0 must not be overlong; ED must not encode a surrogate.
        if (lead == 0xE0 && byte(1) < 0xA0) return {};
        if (lead == 0xED && byte(1) > 0x9F) return {};
        return {(lead & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu), 3};
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continued(3)) return {};
        // F0 must not be overlong; F4 must stay at or below U+10FFFF.
        if (lead == 0xF0 && byte(1) < 0x90) return {};
        if (lead == 0xF4 && byte(1) > 0x8F) return {};
        return {(lead & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 |
                    (byte(3) & 0x3Fu),
                4};
    }
    // Continuation bytes 80-BF, the overlong leads C0 and C1, and F5-FF all land here.
    return {};
}

bool is_valid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = decode(text, i).length;
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const std::size_t length = decode(text, i).length;
        // An invalid byte counts as one character and moves the walk one byte on, so "a\xFFb"
        // counts 3.
        i += length == 0 ? 1 : length;
    }
    return count;
}

void append(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        // Below 0x800 the value has at most 11 bits, so code_point >> 6 fits the five free bits of
        // C0: U+00E9 gives C3 A9.
        out += static_cast<char>(0xC0 | code_point >> 6);
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | code_point >> 12);
        out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code_point >> 18);
        out += static_cast<char>(0x80 | (code_point >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

namespace {

// ASCII blanks, the information separators 0x1C-0x1F and the Unicode space characters.
bool is_space_code_point(std::uint32_t cp) {
    if (cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [code_point, length] = decode(text, begin);
        // Trimming from the front stops at the first invalid byte as at the first non-space.
        if (length == 0 || !is_space_code_point(code_point)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the lead byte of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const auto [code_point, length] = decode(text, start);
        // Decoding must end exactly at `end`; otherwise these bytes are not one valid character
        // and trimming stops. For "a\x80", the step back passes 0x80 to the 'a' at 0, decode gives
        // length 1, not 2, and the text is kept.
        if (length != end - start || !is_space_code_point(code_point)) break;
        end = start;
    }
    // Text made only of spaces leaves begin at size, so the back loop never runs and an empty view
    // is returned.
    return text.substr(begin, end - begin);
}

}  // namespace korvane::utf8
