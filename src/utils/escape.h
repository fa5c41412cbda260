#pragma once
// Outside text (file names, answers from the network) made safe for where it is shown.
//
// On a terminal, every C0 control, DEL, every C1 control (U+0080..U+009F, which many
// terminals obey as escape sequences) and every byte that is not part of valid UTF-8 is
// written in a visible escaped form: "\n", "\r" and "\t" for those three, "\xHH" (two
// lower-case hex digits) for each other byte concerned, so ESC is "\x1b", DEL "\x7f", the
// C1 control U+009B (two bytes) "\xc2\x9b" and an invalid byte 0xFF "\xff". A backslash
// itself is left as it is: a name that really holds the four characters "\x1b" prints the
// same as one that holds ESC, which misleads no terminal. Printable text, accents and
// emoji are unchanged, and the output is itself left unchanged by a second pass.
//
// In a desktop notification the body is markup: "&", "<" and ">" become "&amp;", "&lt;"
// and "&gt;", and since the service accepts only valid UTF-8, each byte that is not part
// of valid UTF-8 becomes U+FFFD, as does every C0 control other than tab, line feed and
// carriage return, which a markup parser refuses. Text without these characters is
// unchanged.
//
// Thread safety: pure functions.

#include <string>
#include <string_view>

namespace korvane::escape {

std::string for_terminal(std::string_view text);

std::string for_notification(std::string_view text);

}  // namespace korvane::escape
