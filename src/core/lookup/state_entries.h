#pragma once
// The lists of the lookup that a restart keeps (the second looks, the lookups to make
// again) share one file shape: a private JSON object whose "entries" member is an array.
// Thread safety: none of its own.

#include <rapidjson/document.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "utils/fs.h"

namespace korvane::lookup_state {

// Hands each element of the "entries" array of `state_file` to `each`; nothing for a
// file that is missing, not ours, a link, larger than `max_bytes`, or not of that shape.
inline void for_each_entry(const std::string& state_file, std::size_t max_bytes,
                           const std::function<void(const rapidjson::Value&)>& each) {
    std::optional<std::string> content = fs::read_private_state_file(state_file, max_bytes);
    if (!content) return;
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(
        content->data(), content->size());
    if (doc.HasParseError() || !doc.IsObject()) return;
    auto list = doc.FindMember("entries");
    if (list == doc.MemberEnd() || !list->value.IsArray()) return;
    for (const rapidjson::Value& value : list->value.GetArray()) each(value);
}

}  // namespace korvane::lookup_state
