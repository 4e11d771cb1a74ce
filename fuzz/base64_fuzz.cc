// Base64Decode on any text (the user key arrives in it), and the encoder's
// output read back.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "harness.h"
#include "support/base64.h"

namespace {

bool InAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// What the decoder must accept: whole groups of four, the alphabet, and at
// most two "=" at the very end.
std::optional<std::size_t> DecodedSize(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return std::nullopt;
  for (std::size_t i = 0; i + pad < text.size(); ++i) {
    if (!InAlphabet(text[i])) return std::nullopt;
  }
  return text.size() / 4 * 3 - pad;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvel::Base64Decode;
  using corvel::Base64Encode;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // The decoder reads a C string: the text ends at the first zero byte.
  const std::string text(bytes.c_str());

  const std::optional<std::string> decoded = Base64Decode(text.c_str());
  const std::optional<std::size_t> expected = DecodedSize(text);
  FUZZ_CHECK(decoded.has_value() == expected.has_value());
  if (decoded) {
    FUZZ_CHECK(decoded->size() == *expected);
    // Re-encoding gives text of the same length that decodes to the same bytes.
    if (!decoded->empty()) {
      const std::optional<std::string> again = Base64Encode(decoded->data(), decoded->size());
      FUZZ_CHECK(again && again->size() == text.size());
      const std::optional<std::string> back = Base64Decode(again->c_str());
      FUZZ_CHECK(back && *back == *decoded);
    }
  }

  // Any bytes, zeros included, survive a round trip.
  const std::optional<std::string> encoded = Base64Encode(bytes.data(), bytes.size());
  FUZZ_CHECK(encoded.has_value() == !bytes.empty());
  if (encoded) {
    FUZZ_CHECK(encoded->size() == (bytes.size() + 2) / 3 * 4);
    FUZZ_CHECK(std::strlen(encoded->c_str()) == encoded->size());
    const std::optional<std::string> back = Base64Decode(encoded->c_str());
    FUZZ_CHECK(back && *back == bytes);
  }
  FUZZ_CHECK(!Base64Decode(nullptr));
  return 0;
}
