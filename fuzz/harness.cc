#include "harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "cloud/request_context.h"
#include "support/results.h"

namespace corvel::fuzzing {
namespace {

// No test is running inside a fuzz target, so GoogleTest only collects what
// the fakes report; this listener makes each report a crash instead.
class CrashOnFailure : public ::testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    Fail(result.file_name() != nullptr ? result.file_name() : "?", result.line_number(),
         result.message());
  }
};

}  // namespace

void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "\n%s:%d: check failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

void CrashOnFakeFailures() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  ::testing::UnitTest::GetInstance()->listeners().Append(new CrashOnFailure);
}

WString InputText(const std::uint8_t* data, std::size_t size) {
  WString text;
  text.reserve(size);
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t lead = data[i];
    if (lead == 0) {
      ++i;
      continue;
    }
    if (lead < 0x80) {
      text.push_back(lead);
      ++i;
      continue;
    }
    int trailing = 0;
    std::uint32_t code_point = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
      code_point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trailing = 2;
      code_point = lead & 0x0Fu;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trailing = 3;
      code_point = lead & 0x07u;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    bool whole = trailing > 0 && size - i > static_cast<std::size_t>(trailing);
    for (int k = 1; whole && k <= trailing; ++k) {
      const std::uint8_t next = data[i + static_cast<std::size_t>(k)];
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) whole = false;
      code_point = code_point << 6 | (next & 0x3Fu);
    }
    if (!whole) {
      text.push_back(static_cast<WChar>(0xDC00 | lead));
      ++i;
      continue;
    }
    if (code_point >= 0x10000) {
      code_point -= 0x10000;
      text.push_back(static_cast<WChar>(0xD800 + (code_point >> 10)));
      text.push_back(static_cast<WChar>(0xDC00 + (code_point & 0x3FF)));
    } else {
      text.push_back(static_cast<WChar>(code_point));
    }
    i += static_cast<std::size_t>(trailing) + 1;
  }
  return text;
}

WString Widen(const std::string& bytes) {
  WString text;
  text.reserve(bytes.size());
  for (const char c : bytes) text.push_back(static_cast<WChar>(static_cast<unsigned char>(c)));
  return text;
}

std::string ExpandInput(const std::uint8_t* data, std::size_t size, std::size_t cap) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  static const std::string kRepeat = "~repeat ";
  const std::size_t line_end = input.find('\n');
  if (input.compare(0, kRepeat.size(), kRepeat) != 0 || line_end == std::string::npos) {
    return input;
  }
  const std::string count_text = input.substr(kRepeat.size(), line_end - kRepeat.size());
  std::size_t count = 0;
  for (const char c : count_text) {
    if (c < '0' || c > '9') break;
    count = std::min<std::size_t>(count * 10 + static_cast<std::size_t>(c - '0'), cap);
  }
  std::string rest = input.substr(line_end + 1);
  std::string head, unit = rest, tail;
  const std::size_t first = rest.find("\n~\n");
  if (first != std::string::npos) {
    head = rest.substr(0, first);
    unit = rest.substr(first + 3);
    const std::size_t second = unit.find("\n~\n");
    if (second != std::string::npos) {
      tail = unit.substr(second + 3);
      unit.resize(second);
    }
  }
  std::string body = head;
  if (!unit.empty()) count = std::min(count, cap / unit.size() + 1);
  body.reserve(std::min(cap, head.size() + unit.size() * count + tail.size()));
  for (std::size_t i = 0; i < count && body.size() < cap; ++i) body += unit;
  body += tail;
  if (body.size() > cap) body.resize(cap);
  return body;
}

void StoreDataAnswer(CIncrementRequest& request, const std::string& bytes) {
  CIncrementRequest* slot = &request;
  NetResponseCallback(TransferResult::kOk, bytes.data(), static_cast<std::int32_t>(bytes.size()),
                      &slot);
}

bool FieldHolds(const WChar* field, std::size_t capacity, const std::string& text) {
  const std::size_t length = std::min(text.size(), capacity - 1);
  for (std::size_t i = 0; i < length; ++i) {
    if (field[i] != static_cast<WChar>(static_cast<unsigned char>(text[i]))) return false;
  }
  return field[length] == 0;
}

}  // namespace corvel::fuzzing
