// The quarantine metadata as text: one JSON object from quarantine ID to record,
// indented by 4 spaces and pure ASCII (every other character as a \\u escape). What this
// program does not know in it is carried through a rewrite rather than dropped: members of
// a record other than its four string fields, and records that are not objects at all
// (kept, but not listed).

#include "core/quarantine/quarantine_metadata.h"

#include <locale.h>
#include <rapidjson/document.h>
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "utils/json.h"
#include "utils/utf8.h"

namespace korvane::quarantine {

namespace {

// Nesting deeper than this in a hand-edited metadata file is refused as corrupt rather
// than walked recursively.
constexpr int MAX_JSON_DEPTH = 256;

using JsonValue = rapidjson::Value;

std::string indent(int depth) { return std::string(static_cast<std::size_t>(depth) * 4, ' '); }

std::string string_of(const JsonValue& value) {
    return json::decode_surrogate_escapes(
        std::string_view(value.GetString(), value.GetStringLength()));
}

// Writes `value` as it would appear at nesting `depth` (the depth of the line that holds
// it), in the same layout as the rest of the file.
void append_value(std::string& out, const JsonValue& value, int depth) {
    switch (value.GetType()) {
        case rapidjson::kNullType:
            out += "null";
            return;
        case rapidjson::kFalseType:
            out += "false";
            return;
        case rapidjson::kTrueType:
            out += "true";
            return;
        case rapidjson::kStringType:
            json::append_quoted(out, string_of(value));
            return;
        case rapidjson::kNumberType:
            if (value.IsInt64())
                out += std::to_string(value.GetInt64());
            else if (value.IsUint64())
                out += std::to_string(value.GetUint64());
            else
                json::append_double(out, value.GetDouble());
            return;
        case rapidjson::kArrayType: {
            if (value.Empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            bool first = true;
            for (const JsonValue& item : value.GetArray()) {
                if (!first) out += ",\n";
                first = false;
                out += indent(depth + 1);
                append_value(out, item, depth + 1);
            }
            out += "\n" + indent(depth) + "]";
            return;
        }
        case rapidjson::kObjectType: {
            if (value.ObjectEmpty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            bool first = true;
            for (const auto& member : value.GetObject()) {
                if (!first) out += ",\n";
                first = false;
                out += indent(depth + 1);
                json::append_quoted(out, string_of(member.name));
                out += ": ";
                append_value(out, member.value, depth + 1);
            }
            out += "\n" + indent(depth) + "}";
            return;
        }
    }
}

bool too_deep(const JsonValue& value, int depth) {
    if (depth > MAX_JSON_DEPTH) return true;
    if (value.IsArray()) {
        for (const JsonValue& item : value.GetArray())
            if (too_deep(item, depth + 1)) return true;
    } else if (value.IsObject()) {
        for (const auto& member : value.GetObject())
            if (too_deep(member.value, depth + 1)) return true;
    }
    return false;
}

std::string render_value(const JsonValue& value, int depth) {
    std::string out;
    append_value(out, value, depth);
    return out;
}

std::optional<std::string> QuarantineEntry::*known_field(std::string_view key) {
    if (key == "original_path") return &QuarantineEntry::original_path;
    if (key == "original_name") return &QuarantineEntry::original_name;
    if (key == "original_mode") return &QuarantineEntry::original_mode;
    if (key == "quarantined_at") return &QuarantineEntry::quarantined_at;
    return nullptr;
}

void set_other_field(QuarantineEntry& entry, const std::string& key, std::string text) {
    for (auto& [name, value] : entry.other_fields) {
        if (name == key) {
            value = std::move(text);
            return;
        }
    }
    entry.other_fields.emplace_back(key, std::move(text));
}

void erase_other_field(QuarantineEntry& entry, const std::string& key) {
    std::erase_if(entry.other_fields, [&](const auto& field) { return field.first == key; });
}

// Records sit at depth 1, their fields at depth 2. A repeated key keeps its first place
// and its last value.
Record to_record(const std::string& id, const JsonValue& value) {
    Record record{id, {}, std::nullopt};
    if (!value.IsObject()) {
        record.raw_value = render_value(value, 1);
        return record;
    }
    for (const auto& member : value.GetObject()) {
        const std::string key = string_of(member.name);
        const auto field = known_field(key);
        if (field && member.value.IsString()) {
            record.entry.*field = string_of(member.value);
            erase_other_field(record.entry, key);
        } else {
            if (field) (record.entry.*field).reset();
            set_other_field(record.entry, key, render_value(member.value, 2));
        }
    }
    return record;
}

void append_entry(std::string& out, const QuarantineEntry& entry) {
    std::vector<std::pair<std::string_view, std::string>> fields;
    const auto add_known = [&](std::string_view key, const std::optional<std::string>& value) {
        if (value) fields.emplace_back(key, json::quote(*value));
    };
    add_known("original_path", entry.original_path);
    add_known("original_name", entry.original_name);
    add_known("original_mode", entry.original_mode);
    add_known("quarantined_at", entry.quarantined_at);
    for (const auto& [key, text] : entry.other_fields) {
        const auto field = known_field(key);
        if (field && entry.*field) continue;
        fields.emplace_back(key, text);
    }
    if (fields.empty()) {
        out += "{}";
        return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [key, text] : fields) {
        if (!first) out += ",\n";
        first = false;
        out += indent(2);
        json::append_quoted(out, key);
        out += ": ";
        out += text;
    }
    out += '\n';
    out += indent(1);
    out += '}';
}

std::string parse_error_text(rapidjson::ParseErrorCode code, std::size_t offset) {
    std::string_view what;
    switch (code) {
        case rapidjson::kParseErrorDocumentEmpty:
            what = "document vide";
            break;
        case rapidjson::kParseErrorDocumentRootNotSingular:
            what = "contenu en trop après la valeur";
            break;
        case rapidjson::kParseErrorValueInvalid:
            what = "valeur invalide";
            break;
        case rapidjson::kParseErrorObjectMissName:
            what = "nom de membre attendu";
            break;
        case rapidjson::kParseErrorObjectMissColon:
            what = "« : » attendu";
            break;
        case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
            what = "« , » ou « } » attendu";
            break;
        case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
            what = "« , » ou « ] » attendu";
            break;
        case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
            what = "échappement \\u invalide";
            break;
        case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
            what = "paire de substitution invalide";
            break;
        case rapidjson::kParseErrorStringEscapeInvalid:
            what = "échappement invalide";
            break;
        case rapidjson::kParseErrorStringMissQuotationMark:
            what = "guillemet fermant manquant";
            break;
        case rapidjson::kParseErrorStringInvalidEncoding:
            what = "texte UTF-8 invalide";
            break;
        case rapidjson::kParseErrorNumberTooBig:
            what = "nombre trop grand";
            break;
        case rapidjson::kParseErrorNumberMissFraction:
            what = "partie décimale manquante";
            break;
        case rapidjson::kParseErrorNumberMissExponent:
            what = "exposant manquant";
            break;
        default:
            what = "erreur de syntaxe";
            break;
    }
    return "JSON invalide à l'octet " + std::to_string(offset) + " : " + std::string(what);
}

// Hands the document every value as RapidJSON would, but reads the numbers itself.
// RapidJSON's fast reading may land a long number one step off the nearest double (the
// member would then change at each rewrite), and its full-precision reading is undefined
// for some inputs (a zero with a large negative exponent). The C library's conversion
// rounds correctly, and in the "C" locale whatever locale the window has set.
class NumberReading {
public:
    NumberReading(rapidjson::Document& document, const char* text)
        : document_(document), text_(text) {}

    bool Null() { return document_.Null(); }
    bool Bool(bool b) { return document_.Bool(b); }
    bool Int(int i) { return document_.Int(i); }
    bool Uint(unsigned u) { return document_.Uint(u); }
    bool Int64(std::int64_t i) { return document_.Int64(i); }
    bool Uint64(std::uint64_t u) { return document_.Uint64(u); }
    bool Double(double d) { return document_.Double(d); }
    bool String(const char* str, rapidjson::SizeType length, bool copy) {
        return document_.String(str, length, copy);
    }
    bool StartObject() { return document_.StartObject(); }
    bool Key(const char* str, rapidjson::SizeType length, bool copy) {
        return document_.Key(str, length, copy);
    }
    bool EndObject(rapidjson::SizeType count) { return document_.EndObject(count); }
    bool StartArray() { return document_.StartArray(); }
    bool EndArray(rapidjson::SizeType count) { return document_.EndArray(count); }

    // The reader has checked the number's syntax already; read in place, the number is
    // not followed by a terminating zero.
    bool RawNumber(const char* str, rapidjson::SizeType length, bool /*copy*/) {
        const char* end = str + length;
        if (std::string_view(str, length).find_first_of(".eE") == std::string_view::npos) {
            if (*str == '-') {
                std::int64_t value = 0;
                if (whole(std::from_chars(str, end, value), end)) return document_.Int64(value);
            } else {
                std::uint64_t value = 0;
                if (whole(std::from_chars(str, end, value), end)) return document_.Uint64(value);
            }
        }
        static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
        const std::string number(str, length);
        const double value = ::strtod_l(number.c_str(), nullptr, c_locale);
        if (std::isinf(value)) {
            too_big_at_ = static_cast<std::size_t>(str - text_);
            return false;
        }
        return document_.Double(value);
    }

    // Where a number too big for a double begins, once the reading has stopped at it.
    std::optional<std::size_t> too_big_at() const { return too_big_at_; }

private:
    // Read to its end, and in range: a whole number too long for 64 bits is a double.
    static bool whole(std::from_chars_result result, const char* end) {
        return result.ec == std::errc() && result.ptr == end;
    }

    rapidjson::Document& document_;
    const char* text_;
    std::optional<std::size_t> too_big_at_;
};

}  // namespace

std::string render_metadata(const std::vector<Record>& records) {
    if (records.empty()) return "{}";
    std::string out = "{\n";
    bool first = true;
    for (const Record& record : records) {
        if (!first) out += ",\n";
        first = false;
        out += indent(1);
        json::append_quoted(out, record.id);
        out += ": ";
        if (record.raw_value)
            out += *record.raw_value;
        else
            append_entry(out, record.entry);
    }
    out += "\n}";
    return out;
}

ParsedMetadata parse_metadata(std::string content) {
    ParsedMetadata parsed;
    const std::string_view text = utf8::trim_white_space(content);
    if (text.empty()) return parsed;

    // Parsed in place: the strings stay in the buffer just read instead of being copied,
    // which keeps `list` of a large quarantine quick to start. The encoding check reads a
    // whole UTF-8 sequence at a time, so a file that ends inside one must still find
    // terminating bytes after it rather than the end of the buffer.
    const std::size_t offset = static_cast<std::size_t>(text.data() - content.data());
    const std::size_t size = text.size();
    content.resize(offset + size);
    content.append(4, '\0');
    char* begin = content.data() + offset;
    rapidjson::Document document;
    NumberReading numbers(document, begin);
    rapidjson::ParseResult result;
    auto read = [&](rapidjson::Document&) {
        constexpr unsigned FLAGS = rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag |
                                   rapidjson::kParseNumbersAsStringsFlag;
        rapidjson::InsituStringStream stream(begin);
        rapidjson::Reader reader;
        result = json::is_ascii(std::string_view(begin, size))
                     ? reader.Parse<FLAGS>(stream, numbers)
                     : reader.Parse<FLAGS | rapidjson::kParseValidateEncodingFlag>(stream, numbers);
        return !result.IsError();
    };
    document.Populate(read);
    if (result.IsError()) {
        parsed.error = numbers.too_big_at() ? parse_error_text(rapidjson::kParseErrorNumberTooBig,
                                                               *numbers.too_big_at())
                                            : parse_error_text(result.Code(), result.Offset());
        return parsed;
    }
    // Every operation needs a mapping of IDs; anything else cannot be kept up to date, so
    // it is set aside like broken text.
    if (!document.IsObject()) {
        parsed.error = "le contenu n'est pas un objet JSON";
        return parsed;
    }
    if (too_deep(document, 0)) {
        parsed.error = "imbrication trop profonde";
        return parsed;
    }

    std::vector<Record>& records = parsed.records;
    records.reserve(document.MemberCount());
    // Keys view the ids inside `records`, which never reallocates (reserved above) and
    // whose ids never change once stored.
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(document.MemberCount());
    for (const auto& member : document.GetObject()) {
        Record record = to_record(string_of(member.name), member.value);
        const auto found = index.find(record.id);
        if (found == index.end()) {
            records.push_back(std::move(record));
            index.emplace(records.back().id, records.size() - 1);
        } else {
            records[found->second].entry = std::move(record.entry);
            records[found->second].raw_value = std::move(record.raw_value);
        }
    }
    return parsed;
}

}  // namespace korvane::quarantine
