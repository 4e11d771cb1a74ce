#include "support/strings.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/code_page.h"
#include "support/secure_memory.h"

namespace corvel {
namespace {

using platform::CodePage;
using platform::CodePages;
using platform::GetCodePages;

constexpr WChar kByteOrderMark = 0xFEFF;
constexpr std::size_t kTokenBufferSize = 2048;
constexpr std::size_t kFormatBufferSize = 0x4000;

// Wide text up to its terminator into `page`. The buffer keeps one zero more
// than the platform asked for, so the result ends at a terminator even if a
// replacement backend wrote none.
std::string WideToNarrow(CodePage page, const WChar* text) {
  if (text == nullptr || text[0] == 0) {
    return std::string();
  }
  CodePages& pages = GetCodePages();
  const int needed = pages.WideToMultiByte(page, text, -1, nullptr, 0);
  if (needed <= 0) {
    return std::string();
  }
  std::vector<char> buffer(static_cast<std::size_t>(needed) + 1, '\0');
  const int written = pages.WideToMultiByte(page, text, -1, buffer.data(), needed);
  std::string result;
  if (written > 0 && written <= needed) result = buffer.data();
  // The text may be a secret (the user key passes through here); only the
  // caller's copy may outlive the call.
  SecureZero(buffer.data(), buffer.size());
  return result;
}

// `length` bytes of `text` (-1: up to and including its terminator) into
// wide text that ends at its first zero character.
WString NarrowToWide(CodePage page, const char* text, int length) {
  CodePages& pages = GetCodePages();
  const int needed = pages.MultiByteToWide(page, text, length, nullptr, 0);
  if (needed <= 0) {
    return WString();
  }
  std::vector<WChar> buffer(static_cast<std::size_t>(needed) + 1, 0);
  const int written = pages.MultiByteToWide(page, text, length, buffer.data(), needed);
  WString result;
  if (written > 0 && written <= needed) result = buffer.data();
  SecureZero(buffer.data(), buffer.size() * sizeof(WChar));
  return result;
}

WString DropByteOrderMark(WString text) {
  if (!text.empty() && text[0] == kByteOrderMark) {
    text.erase(0, 1);
  }
  return text;
}

bool IsAsciiAlphanumeric(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The value of one hexadecimal digit, or -1 for any other character.
int HexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string WideToAnsi(const WChar* text) { return WideToNarrow(CodePage::kAnsi, text); }

WString AnsiToWide(const char* text) {
  if (text == nullptr || text[0] == '\0') {
    return WString();
  }
  return DropByteOrderMark(NarrowToWide(CodePage::kAnsi, text, -1));
}

WString AnsiToWide(const std::string& text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) {
    return WString();
  }
  return DropByteOrderMark(
      NarrowToWide(CodePage::kAnsi, text.data(), static_cast<int>(text.size())));
}

std::string WideToUtf8(const WChar* text) { return WideToNarrow(CodePage::kUtf8, text); }

std::string Utf8ToAnsi(const char* text) {
  if (text == nullptr || text[0] == '\0') {
    return std::string();
  }
  WString wide = NarrowToWide(CodePage::kUtf8, text, -1);
  std::string ansi = WideToNarrow(CodePage::kAnsi, wide.c_str());
  SecureClear(wide);
  return ansi;
}

int UrlEncode(const void* source, int length, char* out, int capacity) {
  if (source == nullptr || out == nullptr || length <= 0 || capacity <= 0) {
    return 0;
  }
  static const char kHexDigits[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const unsigned char*>(source);
  int written = 0;
  for (int i = 0; i < length && written < capacity; ++i) {
    const unsigned char c = bytes[i];
    if (IsAsciiAlphanumeric(c)) {
      out[written++] = static_cast<char>(c);
    } else if (c == ' ') {
      out[written++] = '+';
    } else {
      // A triple is written only while the output stays shorter than the
      // capacity; the prefix written so far stays, terminated by the caller's
      // zero fill.
      if (written + 3 >= capacity) {
        return 0;
      }
      out[written++] = '%';
      out[written++] = kHexDigits[c >> 4];
      out[written++] = kHexDigits[c & 0x0F];
    }
  }
  out[written] = '\0';
  return written;
}

std::string UrlEncodeUtf8(const std::string& utf8, int capacity) {
  if (utf8.empty() || capacity <= 0) return std::string();
  std::vector<char> buffer(static_cast<std::size_t>(capacity) + 1, '\0');
  // Every byte takes at least one character, so bytes past the capacity can
  // never be written; the bound also keeps the count in an int.
  const int length = static_cast<int>(std::min<std::size_t>(utf8.size(), capacity));
  UrlEncode(utf8.data(), length, buffer.data(), capacity);
  std::size_t taken = 0;  // source bytes the output holds
  for (const char* c = buffer.data(); *c != '\0'; c += *c == '%' ? 3 : 1) ++taken;
  if (taken == utf8.size()) return std::string(buffer.data());
  // Cut short: back off to the start of the character the cut fell in (at
  // most three continuation bytes of 10xxxxxx).
  std::size_t cut = taken;
  for (int back = 0; back < 3 && cut > 0 &&
                     (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  if ((static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) cut = taken;  // not UTF-8 here
  if (cut == taken) return std::string(buffer.data());
  std::size_t end = 0;
  for (std::size_t bytes = 0; bytes < cut; ++bytes) end += buffer[end] == '%' ? 3 : 1;
  return std::string(buffer.data(), end);
}

std::string UrlDecode(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (c == '%' && size - i > 2) {
      const int high = HexDigitValue(static_cast<unsigned char>(text[i + 1]));
      const int low = HexDigitValue(static_cast<unsigned char>(text[i + 2]));
      if (high >= 0 && low >= 0) {
        result.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
      // Not an escape: the "%" stays and the characters after it are read
      // as ordinary input.
      result.push_back(c);
    } else if (c == '+') {
      result.push_back(' ');
    } else {
      result.push_back(c);
    }
  }
  return result;
}

WString NormalizeUserToken(const WChar* token) {
  if (token == nullptr || token[0] == 0) {
    return WString();
  }
  const std::string decoded = UrlDecode(WideToAnsi(token));
  char buffer[kTokenBufferSize] = {};
  // Every byte gives at least one character, so no more bytes than the
  // capacity can ever be consumed.
  const int capacity = static_cast<int>(kTokenBufferSize - 1);
  const int length = static_cast<int>(std::min(decoded.size(), static_cast<std::size_t>(capacity)));
  UrlEncode(decoded.data(), length, buffer, capacity);
  return AnsiToWide(buffer);
}

std::string FormatString(const char* format, ...) {
  if (format == nullptr || format[0] == '\0') {
    return std::string();
  }
  std::vector<char> buffer(kFormatBufferSize, '\0');
  va_list args;
  va_start(args, format);
  const int result = std::vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  if (result < 0) {
    return std::string(format);
  }
  return std::string(buffer.data());
}

CTString::CTString(const WChar* text) {
  if (text != nullptr) {
    text_ = text;
  }
}

CTString& CTString::operator=(const WChar* text) {
  if (text == nullptr) {
    text_.clear();
  } else {
    text_ = text;
  }
  return *this;
}

std::int32_t ParseLeadingInt(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  std::int64_t value = 0;
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT32_MIN) : INT32_MAX;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = std::min<std::int64_t>(value * 10 + (*text - '0'), limit);
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

WString DecimalToWide(std::int64_t value) {
  const std::string narrow = std::to_string(value);
  return WString(narrow.begin(), narrow.end());
}

void CopyToField(const WString& text, WChar* field, std::size_t capacity) {
  if (field == nullptr || capacity == 0) {
    return;
  }
  const std::size_t copied = std::min(text.size(), capacity - 1);
  std::copy(text.data(), text.data() + copied, field);
  std::fill(field + copied, field + capacity, WChar{0});
}

}  // namespace corvel
