#include "support/json_text.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <json/reader.h>
#include <json/writer.h>

#include "support/results.h"
#include "support/strings.h"

namespace corvel {
namespace {

// Shorter than the smallest readable list, {"a":"b"}.
constexpr std::int32_t kMinFlatObjectBytes = 8;
constexpr std::size_t kMinQuotedText = 3;

// The pieces between the braces of a body CountFlatMembers accepted.
std::string_view Inner(const char* body, std::int32_t length) {
  return std::string_view(body + 1, static_cast<std::size_t>(length) - 2);
}

// Walks the pieces of `inner` as ReadFlatMembers describes, calling
// `read(index, key, value)` for each readable one: false when any is not.
template <typename Read>
bool ForEachFlatPiece(std::string_view inner, Read&& read) {
  bool readable = true;
  std::size_t index = 0;
  std::size_t start = 0;
  for (;; ++index) {
    const std::size_t comma = inner.find(',', start);
    const std::string_view piece =
        inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      readable = false;
    } else {
      const std::string_view key = piece.substr(0, colon);
      const std::string_view value = piece.substr(colon + 1);
      if (key.size() < kMinQuotedText || value.size() < kMinQuotedText) {
        readable = false;
      } else {
        read(index, key.substr(1, key.size() - 2), value.substr(1, value.size() - 2));
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return readable;
}

}  // namespace

bool ParseJsonText(const char* text, Json::Value& value) {
  if (text == nullptr || *text == '\0') return false;
  try {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = true;
    // The verdict of the classic Json::Reader: comments allowed, but no
    // trailing commas and no byte-order mark.
    builder["allowTrailingCommas"] = false;
    builder["skipBom"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::String errors;
    return reader->parse(text, text + std::strlen(text), &value, &errors);
  } catch (...) {
    // Among others the reader's depth limit, which it reports by throwing.
    return false;
  }
}

WString JsonStringToWide(const Json::Value& value) {
  if (!value.isString()) return WString();
  return AnsiToWide(Utf8ToAnsi(value.asString()));
}

WString JsonMemberToWide(const Json::Value& root, const char* name) {
  if (name == nullptr || !root.isObject()) return WString();
  return JsonStringToWide(root.get(name, ""));
}

std::string WriteCompactJson(const Json::Value& value) {
  // The settings that make the stream writer write what the deprecated
  // compact writer wrote, except its closing newline.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  builder["emitUTF8"] = false;
  builder["enableYAMLCompatibility"] = false;
  builder["dropNullPlaceholders"] = false;
  std::string text = Json::writeString(builder, value);
  text += '\n';
  return text;
}

std::int32_t ExtractJsonValue(const std::string& body, const std::string& key,
                              std::string& value) {
  if (key.empty() || body.find(key) != 2) return HelperResult::kFailed;
  const std::size_t a = body.find("\":\"");
  const std::size_t b = body.find("\"}");
  if (a == std::string::npos || b == std::string::npos) return HelperResult::kFailed;
  if (a != key.size() + 2 || body.size() < 2 || b != body.size() - 2 || b <= a + 3) {
    return HelperResult::kFailed;
  }
  value = body.substr(a + 3, b - a - 3);
  return HelperResult::kOk;
}

std::int32_t CountFlatMembers(const char* body, std::int32_t length) {
  if (body == nullptr || length < kMinFlatObjectBytes) return kNotFlatObject;
  if (body[0] != '{' || body[length - 1] != '}') return kNotFlatObject;
  const std::string_view inner = Inner(body, length);
  return static_cast<std::int32_t>(std::count(inner.begin(), inner.end(), ',')) + 1;
}

bool ReadFlatMembers(const char* body, std::int32_t length, const FlatMemberReader& read) {
  return ForEachFlatPiece(Inner(body, length), [&read](std::size_t index, std::string_view key,
                                                       std::string_view value) {
    read(index, key, value);
  });
}

bool FlatMembersReadable(const char* body, std::int32_t length) {
  return ForEachFlatPiece(Inner(body, length),
                          [](std::size_t, std::string_view, std::string_view) {});
}

}  // namespace corvel
