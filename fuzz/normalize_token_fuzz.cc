// NormalizeUserToken on any wide text: the host's token, which every query,
// signature and the push channel carry in this one form.

#include <cstddef>
#include <cstdint>

#include "harness.h"
#include "support/strings.h"

namespace {

bool IsUpperHex(char16_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool IsAlphanumeric(char16_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvel::WString;
  const WString token = corvel::fuzzing::InputText(data, size);
  const WString canonical = corvel::NormalizeUserToken(token.c_str());

  FUZZ_CHECK(canonical.size() <= 2047);
  FUZZ_CHECK(canonical.empty() == token.empty());
  // Only letters, digits, "+" for a blank and complete %XX escapes.
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    const char16_t c = canonical[i];
    if (c == '%') {
      FUZZ_CHECK(i + 2 < canonical.size());
      FUZZ_CHECK(IsUpperHex(canonical[i + 1]) && IsUpperHex(canonical[i + 2]));
      i += 2;
    } else {
      FUZZ_CHECK(IsAlphanumeric(c) || c == '+');
    }
  }
  // A canonical token is its own canonical form, so it is never escaped twice.
  FUZZ_CHECK(corvel::NormalizeUserToken(canonical.c_str()) == canonical);
  FUZZ_CHECK(corvel::NormalizeUserToken(nullptr).empty());
  return 0;
}
