// The native build's code pages: the ANSI code page is Windows-1252 and UTF-8
// is real, both with the results MultiByteToWideChar and WideCharToMultiByte
// give when called with no flags and no default character.

#include <climits>
#include <cstddef>
#include <new>

#include "platform/code_page.h"
#include "platform/never_destroyed.h"

namespace corvel::platform {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;
constexpr char kAnsiDefaultCharacter = '?';

// Windows-1252 bytes 0x80-0x9F. The five bytes the code page leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 controls of the same value, as
// Windows' own table has it, so that they survive a round trip.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

char16_t Cp1252ToWide(unsigned char byte) {
  if (byte >= 0x80 && byte <= 0x9F) {
    return kCp1252High[byte - 0x80];
  }
  return byte;
}

// One UTF-16 unit to its Windows-1252 byte; '?' for a unit the code page does
// not hold (each half of a surrogate pair included). Windows itself, asked
// without WC_NO_BEST_FIT_CHARS, also writes a look-alike for some of those
// (U+0100 as 'A'); this backend does not, so tests avoid such characters.
char WideToCp1252(char16_t unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
    return static_cast<char>(unit);
  }
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == unit) {
      return static_cast<char>(0x80 + i);
    }
  }
  return kAnsiDefaultCharacter;
}

// Collects output units: counts them only (a size query) when there is no
// buffer, else writes them and fails once the buffer is full.
template <typename Unit>
class Output {
 public:
  Output(Unit* out, int capacity) : out_(capacity > 0 ? out : nullptr), capacity_(capacity) {}

  bool Put(Unit unit) {
    if (out_ != nullptr) {
      if (count_ >= capacity_) {
        return false;
      }
      out_[count_] = unit;
    } else if (count_ == INT_MAX) {
      return false;
    }
    ++count_;
    return true;
  }

  int count() const { return count_; }

 private:
  Unit* out_;
  int capacity_;
  int count_ = 0;
};

// The number of input units a call covers: a negative length means up to and
// including the terminator, as Windows reads any negative length like -1.
// 0 (a failure) for a null text or a zero length.
template <typename Unit>
std::size_t InputLength(const Unit* text, int length) {
  if (text == nullptr || length == 0) {
    return 0;
  }
  if (length > 0) {
    return static_cast<std::size_t>(length);
  }
  std::size_t units = 0;
  while (text[units] != 0) {
    ++units;
  }
  return units + 1;
}

bool PutCodePoint(Output<char16_t>& output, char32_t code_point) {
  if (code_point < 0x10000) {
    return output.Put(static_cast<char16_t>(code_point));
  }
  code_point -= 0x10000;
  return output.Put(static_cast<char16_t>(0xD800 + (code_point >> 10))) &&
         output.Put(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
}

bool PutUtf8(Output<char>& output, char32_t code_point) {
  if (code_point < 0x80) {
    return output.Put(static_cast<char>(code_point));
  }
  if (code_point < 0x800) {
    return output.Put(static_cast<char>(0xC0 | (code_point >> 6))) &&
           output.Put(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
  if (code_point < 0x10000) {
    return output.Put(static_cast<char>(0xE0 | (code_point >> 12))) &&
           output.Put(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F))) &&
           output.Put(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
  return output.Put(static_cast<char>(0xF0 | (code_point >> 18))) &&
         output.Put(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F))) &&
         output.Put(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F))) &&
         output.Put(static_cast<char>(0x80 | (code_point & 0x3F)));
}

// UTF-8 to UTF-16, replacing ill-formed input as Windows does: one U+FFFD
// for a byte that cannot start a sequence, for the start of a sequence that
// a non-continuation byte or the end of the input cuts short, and for a lead
// byte whose first continuation byte is outside its range (overlong, a
// surrogate, beyond U+10FFFF), that byte included. No well-formed character
// next to an ill-formed part is lost.
bool DecodeUtf8(const unsigned char* text, std::size_t length, Output<char16_t>& output) {
  std::size_t i = 0;
  while (i < length) {
    const unsigned char lead = text[i];
    if (lead < 0x80) {
      if (!output.Put(lead)) return false;
      ++i;
      continue;
    }
    int trailing = 0;
    unsigned char low = 0x80;  // range of the first continuation byte
    unsigned char high = 0xBF;
    char32_t code_point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
      code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trailing = 2;
      code_point = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;  // overlong below U+0800
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trailing = 3;
      code_point = lead & 0x07;
      if (lead == 0xF0) low = 0x90;  // overlong below U+10000
      if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
      if (!output.Put(static_cast<char16_t>(kReplacementCharacter))) return false;
      ++i;
      continue;
    }
    std::size_t next = i + 1;
    bool complete = true;
    for (int k = 0; k < trailing; ++k, ++next) {
      if (next >= length || text[next] < 0x80 || text[next] > 0xBF) {
        complete = false;
        break;
      }
      if (text[next] < low || text[next] > high) {
        complete = false;
        ++next;  // a continuation byte, though not one this lead allows
        break;
      }
      code_point = (code_point << 6) | (text[next] & 0x3F);
      low = 0x80;
      high = 0xBF;
    }
    if (!PutCodePoint(output, complete ? code_point : kReplacementCharacter)) return false;
    i = next;
  }
  return true;
}

// UTF-16 to UTF-8; a surrogate without its partner becomes U+FFFD.
bool EncodeUtf8(const char16_t* text, std::size_t length, Output<char>& output) {
  for (std::size_t i = 0; i < length; ++i) {
    const char16_t unit = text[i];
    char32_t code_point = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      code_point = 0x10000 + ((static_cast<char32_t>(unit - 0xD800) << 10) | (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      code_point = kReplacementCharacter;
    }
    if (!PutUtf8(output, code_point)) return false;
  }
  return true;
}

class PortableCodePages final : public CodePages {
 public:
  int MultiByteToWide(CodePage page, const char* text, int length, WChar* out,
                      int capacity) override {
    const std::size_t units = InputLength(text, length);
    if (units == 0 || capacity < 0) {
      return 0;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    Output<char16_t> output(out, capacity);
    if (page == CodePage::kUtf8) {
      if (!DecodeUtf8(bytes, units, output)) return 0;
    } else {
      for (std::size_t i = 0; i < units; ++i) {
        if (!output.Put(Cp1252ToWide(bytes[i]))) return 0;
      }
    }
    return output.count();
  }

  int WideToMultiByte(CodePage page, const WChar* text, int length, char* out,
                      int capacity) override {
    const std::size_t units = InputLength(text, length);
    if (units == 0 || capacity < 0) {
      return 0;
    }
    Output<char> output(out, capacity);
    if (page == CodePage::kUtf8) {
      if (!EncodeUtf8(text, units, output)) return 0;
    } else {
      for (std::size_t i = 0; i < units; ++i) {
        if (!output.Put(WideToCp1252(text[i]))) return 0;
      }
    }
    return output.count();
  }
};

}  // namespace

CodePages& PlatformCodePages() {
  static NeverDestroyed<PortableCodePages> code_pages;
  return code_pages.get();
}

}  // namespace corvel::platform
