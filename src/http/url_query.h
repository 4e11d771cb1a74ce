#ifndef CORVEL_HTTP_URL_QUERY_H_
#define CORVEL_HTTP_URL_QUERY_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "platform/wide_string.h"

namespace corvel {

// Form parameters in key order (UTF-16 units compared as unsigned numbers).
using FormParams = std::map<WString, WString>;
// Raw form items, sent as they are, before the parameters.
using FormItems = std::vector<WString>;

// UTF-8 bytes of `text`, URL-escaped (at most 4095 characters). Null gives "".
std::string EncodeFormValue(const WChar* text);
inline std::string EncodeFormValue(const WString& text) { return EncodeFormValue(text.c_str()); }

// The raw items joined by "&", then "key=value" for each parameter, escaped.
std::string EncodeFormBody(const FormItems& items, const FormParams& params);

// Splits `url` into host and path (the query stays on the path) and sets
// *port; a URL without a scheme is tried again as plain HTTP. On failure the
// port is 80 and the result false. Capacities count wide characters.
bool SplitUrl(const WChar* url, WChar* host, std::uint32_t hostCapacity, std::uint16_t* port,
              WChar* path, std::uint32_t pathCapacity);

// Undoes %XX escapes ("+" stays "+") in at most the first 4094 characters.
WString UnescapeUrl(const WChar* text);

// RFC 4648 Base64 with "=" padding and no line breaks. Nothing for no bytes
// or when memory runs out.
std::optional<std::string> Base64Encode(const void* data, std::size_t length);
// The decoded bytes (a zero byte follows them in c_str()); nothing for text
// that is empty, not a multiple of 4 long, holds a byte outside the alphabet,
// or has "=" anywhere but at the end of its last group.
std::optional<std::string> Base64Decode(const char* text);

// Parses UTF-8 JSON text into `value`; false for null, empty or bad text.
bool ParseJsonText(const char* text, Json::Value& value);
// The text of a JSON string through the ANSI code page; "" for any other kind.
WString JsonStringToWide(const Json::Value& value);
// The member `name` of an object as wide text; "" when `root` is no object,
// the member is missing or not a string.
WString JsonMemberToWide(const Json::Value& root, const char* name);

}  // namespace corvel

#endif  // CORVEL_HTTP_URL_QUERY_H_
