#ifndef CORVEL_SUPPORT_BASE64_H_
#define CORVEL_SUPPORT_BASE64_H_

#include <cstddef>
#include <optional>
#include <string>

namespace corvel {

// RFC 4648 Base64 with "=" padding and no line breaks. Nothing for no bytes
// or when memory runs out.
std::optional<std::string> Base64Encode(const void* data, std::size_t length);
// The decoded bytes (a zero byte follows them in c_str()); nothing for text
// that is empty, not a multiple of 4 long, holds a byte outside the alphabet,
// or has "=" anywhere but at the end of its last group.
std::optional<std::string> Base64Decode(const char* text);

}  // namespace corvel

#endif  // CORVEL_SUPPORT_BASE64_H_
