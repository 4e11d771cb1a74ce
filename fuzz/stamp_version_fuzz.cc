// The stamp and version readers: ExtractJsonValue over an answer's body as
// the request holds it, and the field the version lands in.

#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/request_context.h"
#include "corvel/corvel.h"
#include "harness.h"
#include "support/json_text.h"
#include "support/results.h"
#include "support/strings.h"

namespace {

using corvel::HelperResult;

// The one form the readers take: {"key":"value"} with a value that is not
// empty; whatever the value holds, its first "} is the body's last.
void CheckRead(const std::string& body, const std::string& key) {
  std::string value = "untouched";
  const std::int32_t result = corvel::ExtractJsonValue(body, key, value);
  FUZZ_CHECK(result == HelperResult::kOk || result == HelperResult::kFailed);
  if (result != HelperResult::kOk) {
    FUZZ_CHECK(value == "untouched");
    return;
  }
  FUZZ_CHECK(!key.empty() && !value.empty());
  FUZZ_CHECK(body.size() == key.size() + value.size() + 7);
  FUZZ_CHECK(body.compare(2, key.size(), key) == 0);
  FUZZ_CHECK(body.compare(key.size() + 2, 3, "\":\"") == 0);
  FUZZ_CHECK(body.compare(key.size() + 5, value.size(), value) == 0);
  FUZZ_CHECK(body.find("\"}") == body.size() - 2);

  // The version's field keeps what fits, with its terminator.
  corvel::WChar field[CORVEL_TEXT_CHARS];
  corvel::CopyToField(corvel::AnsiToWide(value), field, CORVEL_TEXT_CHARS);
  FUZZ_CHECK(field[CORVEL_TEXT_CHARS - 1] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1024 * 1024) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // The body as the data request keeps it: a copy with a zero after it.
  corvel::CIncrementRequest request;
  corvel::fuzzing::StoreDataAnswer(request, bytes);
  const std::string body = corvel::BodyText(request);
  FUZZ_CHECK(body == bytes);
  for (const char* key : {"stamp", "version"}) CheckRead(body, key);

  // Any key the input begins with (up to a blank), over the rest.
  const std::size_t blank = bytes.find(' ');
  if (blank != std::string::npos) CheckRead(bytes.substr(blank + 1), bytes.substr(0, blank));

  // The input as a value: the canonical body always reads back, unless the
  // value is empty or "} comes before its end (its opening quote counts).
  const std::string canonical = "{\"stamp\":\"" + bytes + "\"}";
  std::string value;
  const bool readable = !bytes.empty() && ("\"" + bytes + "\"}").find("\"}") == bytes.size() + 1;
  FUZZ_CHECK((corvel::ExtractJsonValue(canonical, "stamp", value) == HelperResult::kOk) ==
             readable);
  if (readable) FUZZ_CHECK(value == bytes);
  return 0;
}
