// The JSON text readers: the parser the key, stamp and locator answers go
// through, the member readers after it, the compact writer read back, and
// the flat-list cutter over bytes that need not end in a zero.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <json/value.h>

#include "harness.h"
#include "support/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvel::WString;
  if (size > 1024 * 1024) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  Json::Value root;
  if (corvel::ParseJsonText(bytes.c_str(), root)) {
    // What the writer makes reads back as the same kind of value. (Text that
    // is not UTF-8 the JSON library writes lossily; the library only ever
    // writes the UTF-8 its own conversions make.)
    const std::string written = corvel::WriteCompactJson(root);
    FUZZ_CHECK(!written.empty() && written.back() == '\n');
    Json::Value again;
    FUZZ_CHECK(corvel::ParseJsonText(written.c_str(), again));
    FUZZ_CHECK(again.type() == root.type());

    for (const char* name : {"stamp", "key", "status", "ip", "port", "sid", "version", ""}) {
      const WString member = corvel::JsonMemberToWide(root, name);
      if (!root.isObject() || !root.isMember(name) || !root[name].isString()) {
        FUZZ_CHECK(member.empty());
      }
    }
    if (root.isObject()) {
      for (const std::string& name : root.getMemberNames()) {
        const Json::Value& value = root[name];
        const WString text = corvel::JsonStringToWide(value);
        if (!value.isString()) FUZZ_CHECK(text.empty());
        FUZZ_CHECK(corvel::JsonMemberToWide(root, name.c_str()) ==
                   corvel::JsonStringToWide(root.get(name.c_str(), "")));
      }
    }
    FUZZ_CHECK(corvel::JsonMemberToWide(root, nullptr).empty());
  }
  Json::Value untouched;
  FUZZ_CHECK(!corvel::ParseJsonText(nullptr, untouched) && !corvel::ParseJsonText("", untouched));

  // The flat reader gets exactly the body's bytes, with nothing after them.
  const auto length = static_cast<std::int32_t>(size);
  std::unique_ptr<char[]> body(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(body.get(), data, size);
  const std::int32_t count = corvel::CountFlatMembers(size == 0 ? nullptr : body.get(), length);
  if (count == corvel::kNotFlatObject) {
    FUZZ_CHECK(size < 8 || body[0] != '{' || body[size - 1] != '}');
    return 0;
  }
  FUZZ_CHECK(count >= 1 && count <= length);
  std::int32_t calls = 0;
  std::size_t next = 0;
  bool all_read = true;
  const bool readable = corvel::ReadFlatMembers(
      body.get(), length, [&](std::size_t index, std::string_view key, std::string_view value) {
        // In order, each piece once, and inside the body.
        FUZZ_CHECK(index >= next && index < static_cast<std::size_t>(count));
        all_read = all_read && index == next;
        next = index + 1;
        ++calls;
        FUZZ_CHECK(key.data() > body.get() && key.data() + key.size() < body.get() + size);
        FUZZ_CHECK(value.data() > key.data() && value.data() + value.size() < body.get() + size);
        FUZZ_CHECK(key.size() >= 1 && value.size() >= 1);
      });
  FUZZ_CHECK(readable == (calls == count && all_read));
  return 0;
}
