#ifndef CORVEL_SUPPORT_JSON_TEXT_H_
#define CORVEL_SUPPORT_JSON_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <json/value.h>

#include "platform/wide_string.h"

namespace corvel {

// Parses UTF-8 JSON text into `value`; false for null, empty or bad text.
bool ParseJsonText(const char* text, Json::Value& value);
// The text of a JSON string through the ANSI code page; "" for any other kind.
WString JsonStringToWide(const Json::Value& value);
// The member `name` of an object as wide text; "" when `root` is no object,
// the member is missing or not a string.
WString JsonMemberToWide(const Json::Value& root, const char* name);

// Any value in the compact writer's form: no blanks, the writer's escaping
// of strings, one newline at the end.
std::string WriteCompactJson(const Json::Value& value);

// Reads `key` from a body written exactly as {"key":"value"}:
// HelperResult::kOk and the value, or kFailed when the body is not in that
// form.
std::int32_t ExtractJsonValue(const std::string& body, const std::string& key,
                              std::string& value);

// The server's lists are flat objects of quoted strings without blanks,
// {"key":"value",...}, read without a JSON parser: the text between the
// braces is cut at every comma (inside quotes too). The number of pieces, or
// kNotFlatObject when the body is 7 bytes or shorter or not enclosed in
// braces.
inline constexpr std::int32_t kNotFlatObject = -1;
std::int32_t CountFlatMembers(const char* body, std::int32_t length);

// Calls `read(index, key, value)` for each piece in order, the key and value
// without their first and last characters (the quotes). A piece without a
// colon, with the colon first, or whose key or value is shorter than 3
// characters is skipped and makes the result false. Call only when
// CountFlatMembers gave a count.
using FlatMemberReader =
    std::function<void(std::size_t index, std::string_view key, std::string_view value)>;
bool ReadFlatMembers(const char* body, std::int32_t length, const FlatMemberReader& read);

// Whether ReadFlatMembers would read every piece, found without reading
// any and without allocating. Call only when CountFlatMembers gave a count.
bool FlatMembersReadable(const char* body, std::int32_t length);

}  // namespace corvel

#endif  // CORVEL_SUPPORT_JSON_TEXT_H_
