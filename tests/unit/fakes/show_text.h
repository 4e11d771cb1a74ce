#ifndef CORVEL_TESTS_UNIT_FAKES_SHOW_TEXT_H_
#define CORVEL_TESTS_UNIT_FAKES_SHOW_TEXT_H_

#include <cstdio>
#include <string>

#include "platform/wide_string.h"

namespace corvel::fakes {

// A readable form of wide text for failure messages (ASCII kept, the rest as
// \uXXXX).
inline std::string ShowWide(const WString& text) {
  std::string shown;
  for (WChar c : text) {
    if (c >= 0x20 && c < 0x7F) {
      shown += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04X", static_cast<unsigned>(c));
      shown += escape;
    }
  }
  return shown;
}

}  // namespace corvel::fakes

#endif  // CORVEL_TESTS_UNIT_FAKES_SHOW_TEXT_H_
