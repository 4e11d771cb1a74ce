#ifndef CORVEL_TESTS_UNIT_HTTP_BODY_BYTES_H_
#define CORVEL_TESTS_UNIT_HTTP_BODY_BYTES_H_

#include <cstddef>
#include <string>

#include "http/body_buffer.h"

namespace corvel::testing_bytes {

// `count` bytes of a pattern that shows where a piece went missing.
inline std::string Bytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

// What a body buffer holds.
inline std::string Held(const BodyBuffer& buffer) {
  return buffer.data() != nullptr ? std::string(buffer.data(), buffer.size()) : std::string();
}

}  // namespace corvel::testing_bytes

#endif  // CORVEL_TESTS_UNIT_HTTP_BODY_BYTES_H_
