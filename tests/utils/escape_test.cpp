#include "utils/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/utf8.h"

namespace korvane::escape {
namespace {

struct Case {
    std::string text;
    std::string terminal;
    std::string notification;
};

// One table: what a name becomes on the terminal and in a notification.
TEST(Escape, NamesInAndTextOut) {
    const std::vector<Case> cases = {
        {"", "", ""},
        {"rapport 2026.pdf", "rapport 2026.pdf", "rapport 2026.pdf"},
        {"résumé été.txt", "résumé été.txt", "résumé été.txt"},
        {"photo 😀 ✅ 日本語.png", "photo 😀 ✅ 日本語.png", "photo 😀 ✅ 日本語.png"},
        {"C:\\dossier\\x1b", "C:\\dossier\\x1b", "C:\\dossier\\x1b"},
        {"it's \"quoted\" $(x) `y`", "it's \"quoted\" $(x) `y`", "it's \"quoted\" $(x) `y`"},
        // The terminal take-over of a title and a cleared screen.
        {"\x1b]0;pwned\a\x1b[2J.txt", "\\x1b]0;pwned\\x07\\x1b[2J.txt",
         "\xef\xbf\xbd]0;pwned\xef\xbf\xbd\xef\xbf\xbd[2J.txt"},
        // A forged line, and text hidden by a carriage return.
        {"a\nFAKE [*] Fichier jugé SÛR.", "a\\nFAKE [*] Fichier jugé SÛR.",
         "a\nFAKE [*] Fichier jugé SÛR."},
        {"evil\rgood", "evil\\rgood", "evil\rgood"},
        {"a\tb", "a\\tb", "a\tb"},
        {std::string("nul\0byte", 8), "nul\\x00byte",
         "nul\xef\xbf\xbd"
         "byte"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f", "\xef\xbf\xbd\xef\xbf\xbd\x7f"},
        // C1 controls: CSI (U+009B) and NEL (U+0085), two bytes each.
        {"a\xc2\x9b"
         "2Jb",
         "a\\xc2\\x9b2Jb",
         "a\xc2\x9b"
         "2Jb"},
        {"\xc2\x85\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x85\\xc2\\x80\\xc2\\x9f\xc2\xa0",
         "\xc2\x85\xc2\x80\xc2\x9f\xc2\xa0"},
        // Bytes that are not UTF-8: stray, truncated, overlong, surrogate.
        {"bad\xff.txt", "bad\\xff.txt", "bad\xef\xbf\xbd.txt"},
        {"\xe2\x82", "\\xe2\\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xc0\xaf", "\\xc0\\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xc3(", "\\xc3(", "\xef\xbf\xbd("},
        // Markup of the notification body.
        {"<a href=\"http://x\">clic</a> & <b>", "<a href=\"http://x\">clic</a> & <b>",
         "&lt;a href=\"http://x\"&gt;clic&lt;/a&gt; &amp; &lt;b&gt;"},
        {"&amp;", "&amp;", "&amp;amp;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(for_terminal(c.text), c.terminal);
        EXPECT_EQ(for_notification(c.text), c.notification);
    }
}

// The characters that reorder or hide text: "photo_" U+202E "gnp.exe" must not read
// "photo_exe.png" anywhere. The same visible escape on the terminal, in a window and in a
// report's file name; a notification shows it too, its markup escaped besides.
TEST(Escape, ReorderingAndInvisibleCharactersAreShown) {
    struct Hidden {
        std::string text;
        std::string shown;
    };
    const std::vector<Hidden> cases = {
        {"photo_\u202egnp.exe", "photo_\\u202egnp.exe"},
        {"a\u200bb\u200cc\u200dd\u200ee\u200ff", "a\\u200bb\\u200cc\\u200dd\\u200ee\\u200ff"},
        {"\u202a\u202b\u202c\u202d", "\\u202a\\u202b\\u202c\\u202d"},
        {"\u2066x\u2067y\u2068z\u2069", "\\u2066x\\u2067y\\u2068z\\u2069"},
        {"\ufeffbom.txt", "\\ufeffbom.txt"},
        {"\u061c\u2060\u2028\u2029", "\\u061c\\u2060\\u2028\\u2029"},
        // Neighbours that are ordinary text stay.
        {"\u2010\u2030\u2070\ufefe", "\u2010\u2030\u2070\ufefe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(for_terminal(c.text), c.shown);
        EXPECT_EQ(for_display(c.text), c.shown);
        EXPECT_EQ(for_file_name(c.text), c.shown);
        EXPECT_EQ(for_notification(c.text), c.shown);
    }
}

// A report's file name is one path component whatever the name: no separator, no line
// break or escape sequence, never empty, "." or "..".
TEST(Escape, FileNameIsOneSafeComponent) {
    struct Named {
        std::string text;
        std::string file_name;
    };
    const std::vector<Named> cases = {
        {"facture.pdf", "facture.pdf"},
        {"", "_"},
        {".", "\\x2e"},
        {"..", "\\x2e\\x2e"},
        {"...", "..."},
        {"a/../b", "a\\x2f..\\x2fb"},
        {"x\nAction prise: Mise en quarantaine", "x\\nAction prise: Mise en quarantaine"},
        {"inv\x1b]0;PWNED\x1b\\\x1b[1A", "inv\\x1b]0;PWNED\\x1b\\\\x1b[1A"},
        {"bad\xff", "bad\\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        const std::string name = for_file_name(c.text);
        EXPECT_EQ(name, c.file_name);
        EXPECT_EQ(for_file_name(name), name);
        EXPECT_TRUE(utf8::is_valid(name));
    }
}

TEST(Escape, TerminalTextIsLeftAloneBySecondPass) {
    for (const std::string text : {"\x1b[2J\n\xff\xc2\x9b", "é😀\\n", "plain"}) {
        const std::string once = for_terminal(text);
        EXPECT_EQ(for_terminal(once), once);
        EXPECT_TRUE(utf8::is_valid(once));
        const std::string shown = for_display(text);
        EXPECT_EQ(for_display(shown), shown);
    }
}

TEST(Escape, EveryByteValueComesOutSafe) {
    for (int b = 0; b < 256; ++b) {
        const std::string text(1, static_cast<char>(b));
        const std::string terminal = for_terminal(text);
        for (unsigned char c : terminal) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << b;
        EXPECT_TRUE(utf8::is_valid(for_notification(text))) << b;
    }
}

}  // namespace
}  // namespace korvane::escape
