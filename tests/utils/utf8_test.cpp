/*
 * Checks the UTF-8 helpers. decode reads one sequence at an offset and reports its code point and
 * length, or length 0 when the bytes there begin no well-formed sequence. is_valid,
 * character_count and append are each checked against decode.
 */
#include "utils/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::utf8 {
namespace {

struct DecodeCase {
    std::string bytes;
    std::uint32_t code_point;  // when valid
    std::size_t length;        // 0: the first byte begins no valid sequence
};

TEST(Utf8Decode, AcceptsWellFormedSequencesOnly) {
    const std::vector<DecodeCase> cases = {
        {"A", 'A', 1},
        {std::string(1, '\0'), 0, 1},
        {"\x7f", 0x7F, 1},
        {"\xc2\x80", 0x80, 2},
        {"\xc3\xa9", 0xE9, 2},
        {"\xdf\xbf", 0x7FF, 2},
        {"\xe0\xa0\x80", 0x800, 3},
        {"\xed\x9f\xbf", 0xD7FF, 3},
        {"\xee\x80\x80", 0xE000, 3},
        {"\xef\xbf\xbd", 0xFFFD, 3},
        {"\xf0\x90\x80\x80", 0x10000, 4},
        {"\xf0\x9f\x98\x80", 0x1F600, 4},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
        // Overlong forms.
        {"\xc0\xaf", 0, 0},
        {"\xc1\xbf", 0, 0},
        {"\xe0\x80\xaf", 0, 0},
        {"\xe0\x9f\xbf", 0, 0},
        {"\xf0\x80\x80\xaf", 0, 0},
        {"\xf0\x8f\xbf\xbf", 0, 0},
        // Encoded surrogates.
        {"\xed\xa0\x80", 0, 0},
        {"\xed\xbf\xbf", 0, 0},
        // Above U+10FFFF, and leads that can never begin a sequence.
        {"\xf4\x90\x80\x80", 0, 0},
        {"\xf5\x80\x80\x80", 0, 0},
        {"\xf8\x88\x80\x80\x80", 0, 0},
        {"\xff", 0, 0},
        {"\xfe", 0, 0},
        // A lone continuation byte, truncated sequences, a lead followed by ASCII.
        {"\x80", 0, 0},
        {"\xbf", 0, 0},
        {"\xc3", 0, 0},
        {"\xe2\x82", 0, 0},
        {"\xf0\x9f\x98", 0, 0},
        {"\xc3(", 0, 0},
        {"\xe2\x28\xa1", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        const Sequence got = decode(c.bytes, 0);
        EXPECT_EQ(got.length, c.length);
        if (c.length != 0) {
            EXPECT_EQ(got.code_point, c.code_point);
        }
        // Each case holds at most one sequence, so the whole text is valid exactly when that
        // sequence spans all of it.
        EXPECT_EQ(is_valid(c.bytes), c.length == c.bytes.size());
    }
}

TEST(Utf8Decode, StopsAtTheEndOfTheText) {
    // The sequence would be complete if the view went on.
    const std::string bytes = "a\xc3\xa9";
    // The view ends after the first two bytes, so at offset 1 only one byte is visible, and decode
    // must not read beyond it.
    EXPECT_EQ(decode(std::string_view(bytes).substr(0, 2), 1).length, 0u);
    EXPECT_EQ(decode(bytes, 1).length, 2u);
}

TEST(Utf8CharacterCount, CountsEachInvalidByteAsOne) {
    EXPECT_EQ(character_count(""), 0u);
    EXPECT_EQ(character_count("résumé"), 6u);
    EXPECT_EQ(character_count("x😀"), 2u);
    // a, ff, the two bytes of the truncated e2 82 counted one each, and z make 5.
    EXPECT_EQ(character_count("a\xff\xe2\x82z"), 5u);
}

TEST(Utf8Append, EncodesWhatDecodeReads) {
    // The values sit on each side of the points where the encoded length changes and of the
    // surrogate gap, plus the top code point.
    for (std::uint32_t code_point : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u,
                                     0xFFFDu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        std::string out;
        append(out, code_point);
        const Sequence back = decode(out, 0);
        // append must write exactly one sequence that decode reads whole.
        EXPECT_EQ(back.length, out.size()) << code_point;
        EXPECT_EQ(back.code_point, code_point);
    }
}

}  // namespace
}  // namespace korvane::utf8
