#pragma once
// UTF-8 as the program reads it everywhere: strict well-formed sequences only. No overlong
// forms, no encoded surrogates (U+D800..U+DFFF), nothing above U+10FFFF. Any byte that does
// not begin such a sequence is invalid on its own; since a continuation byte never begins
// one, stepping over invalid bytes one at a time marks exactly the bytes that belong to no
// valid sequence.
//
// Thread safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::utf8 {

// One decoded sequence. `length` is 0 when the byte at the position begins no valid
// sequence; `code_point` is then meaningless.
struct Sequence {
    std::uint32_t code_point = 0;
    std::size_t length = 0;
};

// The sequence starting at text[i] (ASCII included); i must be inside text.
Sequence decode(std::string_view text, std::size_t i);

bool is_valid(std::string_view text);

// Characters, each invalid byte counting as one.
std::size_t character_count(std::string_view text);

// `text` without the white space at its ends: ASCII blanks, the information separators
// 0x1C-0x1F and the Unicode space characters. Trimming stops at an invalid byte.
std::string_view trim_white_space(std::string_view text);

// Appends the encoding of a scalar value (not a surrogate, at most U+10FFFF).
void append(std::string& out, std::uint32_t code_point);

}  // namespace korvane::utf8
