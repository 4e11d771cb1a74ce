// The code-page conversions every answer's text goes through: the platform
// calls with every kind of buffer, and the support functions over them.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "platform/code_page.h"
#include "support/strings.h"

namespace {

using corvel::WChar;
using corvel::WString;
using corvel::platform::CodePage;
using corvel::platform::CodePages;

// The size query, then buffers of exactly the size asked, one unit less, one
// unit and more than enough: each holds all of it or the call fails.
template <typename In, typename Out, typename Convert>
std::basic_string<Out> ConvertEveryWay(const In* text, int length, Convert convert) {
  const int needed = convert(text, length, static_cast<Out*>(nullptr), 0);
  FUZZ_CHECK(needed >= 0);
  if (needed == 0) return {};
  std::basic_string<Out> result;
  for (const int capacity : {needed, needed - 1, 1, needed + 7}) {
    if (capacity <= 0) continue;
    // Exactly `capacity` units, so that a write past them is a finding.
    std::vector<Out> out(static_cast<std::size_t>(capacity));
    const int written = convert(text, length, out.data(), capacity);
    if (capacity >= needed) {
      FUZZ_CHECK(written == needed);
      const std::basic_string<Out> got(out.data(), static_cast<std::size_t>(written));
      if (result.empty()) result = got;
      FUZZ_CHECK(got == result);
    } else {
      FUZZ_CHECK(written == 0);
    }
  }
  return result;
}

std::u16string ToWide(CodePage page, const std::string& bytes) {
  CodePages& pages = corvel::platform::GetCodePages();
  return ConvertEveryWay<char, WChar>(
      bytes.data(), static_cast<int>(bytes.size()),
      [&](const char* text, int length, WChar* out, int capacity) {
        return pages.MultiByteToWide(page, text, length, out, capacity);
      });
}

std::string ToNarrow(CodePage page, const WString& wide) {
  CodePages& pages = corvel::platform::GetCodePages();
  return ConvertEveryWay<WChar, char>(
      wide.data(), static_cast<int>(wide.size()),
      [&](const WChar* text, int length, char* out, int capacity) {
        return pages.WideToMultiByte(page, text, length, out, capacity);
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > INT_MAX / 4) return 0;
  CodePages& pages = corvel::platform::GetCodePages();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const WString wide = corvel::fuzzing::InputText(data, size);

  for (const CodePage page : {CodePage::kAnsi, CodePage::kUtf8}) {
    const WString from_bytes = ToWide(page, bytes);
    FUZZ_CHECK(from_bytes.empty() == bytes.empty());
    const std::string from_wide = ToNarrow(page, wide);
    FUZZ_CHECK(from_wide.empty() == wide.empty());
    // Up to and including the terminator: one unit more than the text.
    const std::string c_text = bytes.c_str();
    const int with_terminator = pages.MultiByteToWide(page, c_text.c_str(), -1, nullptr, 0);
    FUZZ_CHECK(with_terminator == static_cast<int>(ToWide(page, c_text).size()) + 1);
    const int narrow_with_terminator = pages.WideToMultiByte(page, wide.c_str(), -1, nullptr, 0);
    FUZZ_CHECK(narrow_with_terminator == static_cast<int>(from_wide.size()) + 1);
  }

  // Every byte of the ANSI code page has its own character.
  FUZZ_CHECK(ToNarrow(CodePage::kAnsi, ToWide(CodePage::kAnsi, bytes)) == bytes);
  // What UTF-8 decoding gives is well formed, so it survives the way back;
  // any wide text encodes to UTF-8 that reads back to the same encoding.
  const WString decoded = ToWide(CodePage::kUtf8, bytes);
  FUZZ_CHECK(ToWide(CodePage::kUtf8, ToNarrow(CodePage::kUtf8, decoded)) == decoded);
  const std::string encoded = ToNarrow(CodePage::kUtf8, wide);
  FUZZ_CHECK(ToNarrow(CodePage::kUtf8, ToWide(CodePage::kUtf8, encoded)) == encoded);

  // The support functions: text up to its first zero byte, there and back.
  const std::string c_text = bytes.c_str();
  const WString ansi_wide = corvel::AnsiToWide(bytes);
  FUZZ_CHECK(ansi_wide == corvel::AnsiToWide(c_text.c_str()));
  FUZZ_CHECK(corvel::WideToAnsi(ansi_wide) == c_text);
  FUZZ_CHECK(corvel::Utf8ToAnsi(corvel::WideToUtf8(ansi_wide)) == c_text);
  FUZZ_CHECK(corvel::AnsiToWide(corvel::WideToAnsi(wide)).size() == wide.size());
  return 0;
}
