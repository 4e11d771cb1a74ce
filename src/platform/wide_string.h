#ifndef CORVEL_PLATFORM_WIDE_STRING_H_
#define CORVEL_PLATFORM_WIDE_STRING_H_

#include <string>

namespace corvel {

// UTF-16 code units on every platform: wchar_t on Windows, so c_str() goes
// straight to the W functions, and char16_t in the native build.
#ifdef _WIN32
using WChar = wchar_t;
#define CORVEL_W(text) L##text
#else
using WChar = char16_t;
#define CORVEL_W(text) u##text
#endif
static_assert(sizeof(WChar) == 2, "wide text is UTF-16");

using WString = std::basic_string<WChar>;

}  // namespace corvel

#endif  // CORVEL_PLATFORM_WIDE_STRING_H_
