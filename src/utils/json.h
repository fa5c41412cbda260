#pragma once
// Writing the program's state files as JSON, byte for byte in one layout whatever writes
// them, so the files stay plain ASCII for any editor or tool that reads them: ASCII only (every
// other character as a lower-case \u escape, surrogate pairs beyond the BMP), real numbers in the
// shortest text that reads back identically.
//
// File names are bytes. A byte that is not part of valid UTF-8 is written as the lone
// surrogate \udc80..\udcff ("surrogate escape"), which `decode_surrogate_escapes` turns
// back into the original byte after parsing, so such a name survives a round trip.

#include <string>
#include <string_view>

namespace korvane::json {

// The JSON string literal for `text`, quotes included.
std::string quote(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// The shortest decimal text of `value` that parses back to the same double, always with
// a point or an exponent so that it reads back as a real number ("3.0", "1e+16").
std::string format_double(double value);
void append_double(std::string& out, double value);

// True when every byte is below 0x80. An ASCII text is valid UTF-8, so a parser need
// not check its encoding again.
bool is_ascii(std::string_view text);

// After a JSON parser turned "\udcXX" escapes into their (CESU-style) three-byte UTF-8
// form, puts the original bytes back.
std::string decode_surrogate_escapes(std::string_view parsed);

}  // namespace korvane::json
