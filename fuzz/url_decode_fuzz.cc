// UrlDecode on any bytes (tokens arrive escaped, sometimes twice), the
// escaping it undoes, and the wide UnescapeUrl beside it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "http/url_query.h"
#include "support/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvel::WString;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string decoded = corvel::UrlDecode(text);
  FUZZ_CHECK(decoded.size() <= text.size());
  if (text.find_first_of("%+") == std::string::npos) FUZZ_CHECK(decoded == text);

  // Escaping with room for every byte, then decoding, gives the bytes back.
  if (!text.empty()) {
    // A triple is written only while the output stays shorter than the capacity.
    const int capacity = static_cast<int>(text.size() * 3 + 1);
    std::vector<char> out(static_cast<std::size_t>(capacity) + 1, '\0');
    const int written =
        corvel::UrlEncode(text.data(), static_cast<int>(text.size()), out.data(), capacity);
    FUZZ_CHECK(written > 0 && written <= capacity);
    FUZZ_CHECK(corvel::UrlDecode(std::string(out.data(), static_cast<std::size_t>(written))) == text);
  }

  const WString wide = corvel::fuzzing::InputText(data, size);
  const WString unescaped = corvel::UnescapeUrl(wide.c_str());
  const WString kept = wide.substr(0, 4094);
  FUZZ_CHECK(unescaped.size() <= kept.size());
  if (kept.find(u'%') == WString::npos) FUZZ_CHECK(unescaped == kept);
  FUZZ_CHECK(corvel::UnescapeUrl(nullptr).empty());
  return 0;
}
