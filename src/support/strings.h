#ifndef CORVEL_SUPPORT_STRINGS_H_
#define CORVEL_SUPPORT_STRINGS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/wide_string.h"

namespace corvel {

// Conversions between wide text, the ANSI code page and UTF-8. A null or empty
// input, or a conversion the platform refuses, gives the empty string.
// Unmappable characters take the code page's own default replacement.
std::string WideToAnsi(const WChar* text);
inline std::string WideToAnsi(const WString& text) { return WideToAnsi(text.c_str()); }

// A byte-order mark that begins the result is dropped.
WString AnsiToWide(const char* text);
// Converts all of `text` (embedded zeros included); the result ends at its
// first zero character.
WString AnsiToWide(const std::string& text);

std::string WideToUtf8(const WChar* text);
inline std::string WideToUtf8(const WString& text) { return WideToUtf8(text.c_str()); }

// UTF-8 to wide, then wide to the ANSI code page.
std::string Utf8ToAnsi(const char* text);
inline std::string Utf8ToAnsi(const std::string& text) { return Utf8ToAnsi(text.c_str()); }

// Escapes `length` bytes of `source` into `out`, which holds `capacity` + 1
// bytes and is zero-filled by the caller: letters and digits stay, a blank
// becomes "+", every other byte "%XX". Stops before anything that would not
// fit and then returns 0; otherwise returns the characters written. 0 for a
// null pointer or a length or capacity that is not positive.
int UrlEncode(const void* source, int length, char* out, int capacity);

// UrlEncode of UTF-8 text into at most `capacity` characters, cut only
// between characters: a character whose escape does not fit whole is left
// out, with everything after it. Text that fits comes out as UrlEncode
// writes it.
std::string UrlEncodeUtf8(const std::string& utf8, int capacity);

// Undoes "%XX" and "+". Never reads past `text`; a "%" without two following
// characters is kept as it is.
std::string UrlDecode(const std::string& text);

// The one escaped form of the user's token that queries, signatures and the
// push channel use: decoded once (so an escaped token is not escaped twice),
// then escaped with UrlEncode, at most 2047 characters.
WString NormalizeUserToken(const WChar* token);

// printf-style formatting into a narrow string (at most 16383 bytes).
std::string FormatString(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Reads a decimal integer the way atoi does: leading blanks and one sign,
// then digits up to the first other character; 0 without a digit. Values
// beyond 32 bits saturate instead of overflowing.
std::int32_t ParseLeadingInt(const char* text);

// A whole number as wide decimal digits, with a minus sign when negative.
WString DecimalToWide(std::int64_t value);

// One wide text passed between the request classes, the URL utilities and
// the push channel. Copying copies the text.
class CTString {
 public:
  CTString() = default;
  CTString(const WChar* text);  // NOLINT(google-explicit-constructor): null gives ""
  CTString(WString text) : text_(std::move(text)) {}
  CTString(const CTString&) = default;
  CTString& operator=(const CTString&) = default;
  CTString& operator=(const WChar* text);  // null gives ""
  virtual ~CTString() = default;

  const WString& text() const { return text_; }
  const WChar* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }
  bool operator==(const CTString& other) const { return text_ == other.text_; }
  bool operator!=(const CTString& other) const { return text_ != other.text_; }

 private:
  WString text_;
};

// Copies `text` into a fixed field of `capacity` characters, cutting it to
// capacity - 1 characters and always writing a terminator. Zero-fills the rest.
void CopyToField(const WString& text, WChar* field, std::size_t capacity);

}  // namespace corvel

#endif  // CORVEL_SUPPORT_STRINGS_H_
