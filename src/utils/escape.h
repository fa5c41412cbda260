#pragma once
// Outside text (file names, answers from the network) made safe for where a person reads
// it: a terminal, a report, a report's file name, a window, a desktop notification.
//
// Wherever it is read, a name shows every character that could move, hide or reorder
// text as a visible escape, the same everywhere:
// - every C0 control, DEL and every C1 control (U+0080..U+009F, which many terminals obey
//   as escape sequences): "\n", "\r" and "\t" for those three, "\xHH" (two lower-case hex
//   digits) for each byte of the others, so ESC is "\x1b", DEL "\x7f" and the C1 control
//   U+009B (two bytes) "\xc2\x9b";
// - every byte that is not part of valid UTF-8: "\xHH", so 0xFF is "\xff";
// - the characters that reorder text or take no room, and the Unicode line breaks: the
//   bidirectional marks, embeddings, overrides and isolates (U+061C, U+200E, U+200F,
//   U+202A..U+202E, U+2066..U+2069), the invisible ones (U+180E, U+200B..U+200D,
//   U+2060..U+2064, U+206A..U+206F, U+FEFF) and U+2028, U+2029: "\uHHHH" with four
//   lower-case hex digits, so "photo_" U+202E "gnp.exe" reads "photo_\u202egnp.exe" and
//   never "photo_exe.png".
// A backslash itself is left as it is: a name that really holds the four characters
// "\x1b" shows the same as one that holds ESC, which misleads nobody. Printable text,
// accents and emoji are unchanged, and every escaper's output is left unchanged by a
// second pass of the same escaper.
//
// Thread safety: pure functions.

#include <string>
#include <string_view>

namespace korvane::escape {

// A whole console line, or a name or remote text inside one; also what a report holds.
std::string for_terminal(std::string_view text);

// A name or remote text for a window's widget, shown there as plain text (the widget must
// not interpret markup: QLabel::setTextFormat(Qt::PlainText), a table item's text). The
// same visible escapes as on the terminal.
std::string for_display(std::string_view text);

// A name made into one safe path component, for the file name of a report: the visible
// escapes above, "/" written "\x2f", and never empty, "." or "..".
std::string for_file_name(std::string_view text);

// A notification body or title, which the service reads as markup: "&", "<" and ">"
// become "&amp;", "&lt;" and "&gt;"; tab and line breaks stay (the program's own messages
// hold them); every other C0 control and each byte that is not valid UTF-8 becomes
// U+FFFD, which a markup parser accepts; the reordering and invisible characters become
// their visible escapes. Names go into a message through for_display first, so a line
// break in a name never breaks the message. Unlike the others, a second pass escapes the
// entities again: call it once, on the whole text.
std::string for_notification(std::string_view text);

}  // namespace korvane::escape
