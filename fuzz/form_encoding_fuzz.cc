// Form encoding: UrlEncode into buffers of every size, the form value's
// escaping, the escape cut between UTF-8 characters and the form body the
// keyed POST sends, all read back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "http/url_query.h"
#include "support/strings.h"

namespace {

using corvel::WString;

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool IsAlphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Letters, digits, "+" and whole %XX escapes only: nothing that could end a
// form field or a query parameter.
void CheckEscaped(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      FUZZ_CHECK(i + 2 < text.size() && IsUpperHex(text[i + 1]) && IsUpperHex(text[i + 2]));
      i += 2;
    } else {
      FUZZ_CHECK(IsAlphanumeric(text[i]) || text[i] == '+');
    }
  }
}

std::vector<WString> Lines(const WString& text) {
  std::vector<WString> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(u'\n', start);
    lines.push_back(text.substr(start, end == WString::npos ? WString::npos : end - start));
    if (end == WString::npos) return lines;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const int length = static_cast<int>(size);

  // UrlEncode into exactly capacity + 1 bytes, as its callers provide.
  for (const int capacity : {1, 2, 3, 4, 5, 8, length, 3 * length, 3 * length + 1}) {
    if (capacity <= 0) continue;
    std::vector<char> out(static_cast<std::size_t>(capacity) + 1, '\0');
    const int written = corvel::UrlEncode(bytes.data(), length, out.data(), capacity);
    FUZZ_CHECK(written >= 0 && written <= capacity);
    const std::string text(out.data());
    FUZZ_CHECK(text.size() <= static_cast<std::size_t>(capacity));
    if (written > 0) {
      FUZZ_CHECK(text.size() == static_cast<std::size_t>(written));
      FUZZ_CHECK(corvel::UrlDecode(text) == bytes.substr(0, corvel::UrlDecode(text).size()));
    }
    CheckEscaped(text);
  }
  FUZZ_CHECK(corvel::UrlEncode(nullptr, 1, nullptr, 1) == 0);

  // One form value: the UTF-8 of the text, escaped, cut only between
  // characters and only as near its limit as a character's escape (at most
  // 12 characters) allows.
  const WString text = corvel::fuzzing::InputText(data, size);
  const std::string value = corvel::EncodeFormValue(text);
  const std::string utf8 = corvel::WideToUtf8(text);
  FUZZ_CHECK(value.size() <= 4095);
  CheckEscaped(value);
  const std::string value_bytes = corvel::UrlDecode(value);
  FUZZ_CHECK(utf8.compare(0, value_bytes.size(), value_bytes) == 0);
  if (value_bytes.size() < utf8.size()) {
    FUZZ_CHECK((static_cast<unsigned char>(utf8[value_bytes.size()]) & 0xC0) != 0x80);
    FUZZ_CHECK(value.size() + 12 >= 4095);
  }

  // The cut between characters (UrlEncodeUtf8): a prefix of whole
  // characters, cut only as near the limit as a character's escape (at
  // most 12 characters) allows.
  for (const int capacity : {1, 9, 4095}) {
    const std::string whole = corvel::UrlEncodeUtf8(utf8, capacity);
    FUZZ_CHECK(whole.size() <= static_cast<std::size_t>(capacity));
    CheckEscaped(whole);
    const std::string whole_bytes = corvel::UrlDecode(whole);
    FUZZ_CHECK(utf8.compare(0, whole_bytes.size(), whole_bytes) == 0);
    if (whole_bytes.size() < utf8.size()) {
      FUZZ_CHECK((static_cast<unsigned char>(utf8[whole_bytes.size()]) & 0xC0) != 0x80);
      FUZZ_CHECK(whole.size() + 12 >= static_cast<std::size_t>(capacity));
    }
  }

  // A body of parameters only: one "key=value" field for each, in key order,
  // each of which reads back.
  corvel::FormParams params;
  corvel::FormItems items;
  for (const WString& line : Lines(text)) {
    const std::size_t equals = line.find(u'=');
    if (equals == WString::npos) {
      items.push_back(line);
    } else {
      params[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  const std::string body = corvel::EncodeFormBody({}, params);
  std::size_t start = 0;
  for (const auto& [key, param] : params) {
    FUZZ_CHECK(start <= body.size());
    const std::size_t end = std::min(body.find('&', start), body.size());
    const std::string field = body.substr(start, end - start);
    const std::size_t equals = field.find('=');
    FUZZ_CHECK(equals != std::string::npos && field.find('=', equals + 1) == std::string::npos);
    FUZZ_CHECK(field.substr(0, equals) == corvel::EncodeFormValue(key));
    FUZZ_CHECK(field.substr(equals + 1) == corvel::EncodeFormValue(param));
    start = end + 1;
  }
  FUZZ_CHECK(params.empty() ? body.empty() : start == body.size() + 1);
  // Raw items go first, as they are, before the same parameters.
  const std::string with_items = corvel::EncodeFormBody(items, params);
  std::string raw;
  for (const WString& item : items) {
    if (!raw.empty()) raw += '&';
    raw += corvel::WideToUtf8(item);
  }
  FUZZ_CHECK(with_items.compare(0, raw.size(), raw) == 0);
  FUZZ_CHECK(with_items.size() >= body.size());
  return 0;
}
