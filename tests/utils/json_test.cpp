#include "utils/json.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvane::json {
namespace {

struct QuoteCase {
    std::string text;
    std::string expected;
};

TEST(JsonQuote, WritesAsciiOnlyLiterals) {
    const std::vector<QuoteCase> cases = {
        {"", R"("")"},
        {"plain name.txt", R"("plain name.txt")"},
        {"café", R"("caf\u00e9")"},
        {"naïve Ünïcode", R"("na\u00efve \u00dcn\u00efcode")"},
        {"😀 x", R"("\ud83d\ude00 x")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"l1\nl2\r\t\b\f", R"("l1\nl2\r\t\b\f")"},
        {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
        {"\xEF\xBF\xBF", R"("\uffff")"},
        {"\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},
        // Bytes outside any valid sequence: a stray byte, a truncated sequence, an
        // encoded surrogate, a code point above U+10FFFF, an overlong form.
        {"bad\xff\xfe\xc3(\xe2\x82"
         "A\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf",
         R"("bad\udcff\udcfe\udcc3(\udce2\udc82A\udced\udca0\udc80\udcf4\udc90\udc80\udc80\udcc0\udcaf")"},
        {"\xE0\x80\x80", R"("\udce0\udc80\udc80")"},
        {"end\xC3", R"("end\udcc3")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote(c.text), c.expected) << c.text;
        std::string appended = "x";
        append_quoted(appended, c.text);
        EXPECT_EQ(appended, "x" + c.expected);
    }
}

TEST(JsonQuote, NamesSurviveARoundTripThroughTheParser) {
    const std::vector<std::string> names = {
        "/home/zoé/Téléchargements/facture été.pdf",
        "/tmp/😀🎉/𝄞 music",
        "/tmp/ctrl\x01\x02\n\r\ttab",
        "/tmp/latin1-\xe9t\xe9.txt",
        "/tmp/\xff\xfe\x80\xbf\xc0\xc1\xf5",
        "/tmp/\xed\xb2\x80-looks-like-an-escape",
        "/tmp/\"quoted\" \\back",
        std::string("/tmp/nul\0inside", 15),
    };
    for (const auto& name : names) {
        const std::string text = "{\"path\": " + quote(name) + "}";
        // Every output byte must be ASCII, so no raw byte of the name reaches the parser
        // unescaped.
        for (char ch : text) ASSERT_LT(static_cast<unsigned char>(ch), 0x80) << text;
        rapidjson::Document doc;
        // Lengths are explicit on both sides because the last name holds a NUL, which a
        // NUL-terminated read would cut short.
        doc.Parse(text.data(), text.size());
        ASSERT_FALSE(doc.HasParseError()) << text;
        const auto& value = doc["path"];
        const std::string parsed(value.GetString(), value.GetStringLength());
        EXPECT_EQ(decode_surrogate_escapes(parsed), name) << text;
    }
}

TEST(JsonDecodeSurrogateEscapes, LeavesOtherTextAlone) {
    // Only lead ED followed by B2 or B3 collapses to one byte, as these three checks show.
    EXPECT_EQ(decode_surrogate_escapes("\xed\xb2\x80"), "\x80");
    EXPECT_EQ(decode_surrogate_escapes("\xed\xb3\xbf"), "\xff");
    EXPECT_EQ(decode_surrogate_escapes("a\xed\xb2\xa9z"), "a\xa9z");
    // Other code points of the ED lead byte, a truncated form and plain UTF-8 stay.
    EXPECT_EQ(decode_surrogate_escapes("\xed\x9f\xbf"), "\xed\x9f\xbf");
    EXPECT_EQ(decode_surrogate_escapes("\xed\xb4\x80"), "\xed\xb4\x80");
    EXPECT_EQ(decode_surrogate_escapes("x\xed\xb2"), "x\xed\xb2");
    EXPECT_EQ(decode_surrogate_escapes("été 😀"), "été 😀");
}

// The exponent form starts at 1e16 and below 0.0001: 1e15 keeps its digits plus ".0", while
// 0.00001 becomes "1e-05".
TEST(JsonFormatDouble, MatchesPythonRepr) {
    const std::vector<std::pair<double, std::string>> cases = {
        {3.0, "3.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {2.5, "2.5"},
        {-2.5, "-2.5"},
        {12345.678, "12345.678"},
        {0.30000000000000004, "0.30000000000000004"},
        {1718000000.123456, "1718000000.123456"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1e22, "1e+22"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {1.5e300, "1.5e+300"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(format_double(value), expected);
        // NaN and the infinities are bare tokens that rapidjson rejects unless kParseNanAndInfFlag
        // is given, so only finite values are parsed back.
        if (std::isfinite(value)) {
            rapidjson::Document doc;
            const std::string text = "[" + format_double(value) + "]";
            // Full-precision parsing makes exact equality a fair test. -0.0 compares equal to 0.0,
            // so only the string check above sees the sign of zero.
            doc.Parse<rapidjson::kParseFullPrecisionFlag>(text.c_str());
            ASSERT_FALSE(doc.HasParseError()) << text;
            ASSERT_TRUE(doc[0].IsDouble()) << text;
            EXPECT_EQ(doc[0].GetDouble(), value) << text;
        }
    }
    std::string out = "t=";
    append_double(out, 1.25);
    EXPECT_EQ(out, "t=1.25");
}

}  // namespace
}  // namespace korvane::json
