// The keyed POST's answers and the key member: the stamp exchange and the
// key exchange over the scripted WinINet fake (any status text, headers,
// needed sizes and body pieces), the checks of each answer, the key's
// Base64, and GetUserKey's whole operation over the same two answers.
//
// Input: the stamp answer, a line "~~~", the key answer, each in the text of
// answer.h. In the stamp answer "$md5" becomes the MD5 of its body and the
// options ~token (the host's token, default "tok%20en") and ~capacity (the
// host's buffer, default 2048) apply; in the key answer "$digest" becomes
// the digest of its body for the stamp the first answer gave.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "answer.h"
#include "cloud/request_protocol.h"
#include "cloud/user_key.h"
#include "corvel/corvel.h"
#include "fakes/fake_data_protection.h"
#include "fakes/fake_host_modules.h"
#include "fakes/fake_internet.h"
#include "harness.h"
#include "http/permission_gate.h"
#include "support/base64.h"
#include "support/json_text.h"
#include "support/md5.h"
#include "support/strings.h"

namespace {

using corvel::WString;
using corvel::fuzzing::Answer;

// What a PostForm answer's body is taken as: its bytes up to the first zero.
std::string Text(const Answer& answer) { return std::string(answer.body.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvel::fuzzing::CrashOnFakeFailures();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::vector<std::string> texts =
      corvel::fuzzing::SplitAnswers(std::string(reinterpret_cast<const char*>(data), size));
  // Room for answers past the 5 MiB the POST takes.
  constexpr std::size_t kMaxBody = 6 * 1024 * 1024;
  constexpr std::size_t kAnswerCap = 5 * 1024 * 1024;
  Answer stamp_answer = corvel::fuzzing::ParseAnswer(texts[0], kMaxBody);
  corvel::fuzzing::FillIn(stamp_answer, "$md5",
                          [&] { return corvel::CMd5(Text(stamp_answer)).HexDigest(); });
  // The host hands the token over as a C string.
  const WString token =
      corvel::fuzzing::Widen(stamp_answer.Option("token", "tok%20en")).c_str();
  const std::string capacity_text = stamp_answer.Option("capacity", "2048");
  const std::int32_t capacity = corvel::ParseLeadingInt(capacity_text.c_str()) % 65536;
  const WString url = corvel::KeyServiceUrl();

  corvel::ResetPermissionGateForTesting();
  corvel::fakes::FakeHostModules modules;
  corvel::fakes::ScopedService<corvel::platform::HostModules> installed_modules(modules);

  // The stamp exchange alone.
  WString stamp = CORVEL_W("untouched");
  bool stamp_ok;
  {
    corvel::fakes::FakeInternet internet;
    corvel::fakes::ScopedService<corvel::platform::Internet> installed(internet);
    internet.Expect(corvel::fuzzing::ToExchange(stamp_answer, "stamp"));
    stamp_ok = corvel::FetchKeyStamp(url, stamp);
  }
  if (stamp_ok) {
    FUZZ_CHECK(stamp_answer.body.size() <= kAnswerCap);
    const std::vector<std::string> results = stamp_answer.HeaderValues("API-RESULT");
    const std::vector<std::string> verifies = stamp_answer.HeaderValues("API-VERIFY");
    FUZZ_CHECK(!results.empty() && corvel::fuzzing::AsCaptured(results[0], 4095) == "1");
    FUZZ_CHECK(!verifies.empty() &&
               corvel::fuzzing::AsCaptured(verifies[0], 4095) ==
                   corvel::CMd5(Text(stamp_answer)).HexDigest());
    Json::Value root;
    FUZZ_CHECK(corvel::ParseJsonText(Text(stamp_answer).c_str(), root));
  } else {
    FUZZ_CHECK(stamp == CORVEL_W("untouched"));
  }

  // The key exchange, for the stamp the first answer gave; it is sent only
  // for a stamp and a token that are not empty.
  const bool key_sent = stamp_ok && !stamp.empty() && !token.empty();
  Answer key_answer =
      corvel::fuzzing::ParseAnswer(texts.size() > 1 ? texts[1] : std::string(), kMaxBody);
  corvel::fuzzing::FillIn(key_answer, "$digest", [&] {
    return corvel::StampDigest(corvel::WideToAnsi(stamp), Text(key_answer));
  });
  std::optional<std::string> key;
  if (key_sent) {
    std::string key_text;
    bool key_ok;
    {
      corvel::fakes::FakeInternet internet;
      corvel::fakes::ScopedService<corvel::platform::Internet> installed(internet);
      internet.Expect(corvel::fuzzing::ToExchange(key_answer, "key"));
      key_ok = corvel::FetchThirdKey(url, stamp, token, key_text);
    }
    if (key_ok) {
      FUZZ_CHECK(key_answer.body.size() <= kAnswerCap);
      const std::vector<std::string> results = key_answer.HeaderValues("API-RESULT");
      FUZZ_CHECK(!results.empty() && corvel::fuzzing::AsCaptured(results[0], 4095) == "1");
      // The key's text is ASCII, as its member has it up to any zero.
      Json::Value root;
      FUZZ_CHECK(corvel::ParseJsonText(Text(key_answer).c_str(), root) && root.isObject() &&
                 root["key"].isString());
      FUZZ_CHECK(key_text == std::string(root["key"].asString().c_str()));
      for (const char c : key_text) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
      std::optional<std::string> decoded = corvel::Base64Decode(key_text.c_str());
      if (decoded) key = std::string(decoded->c_str());
    }
  }

  // The whole operation over the same answers, as the export runs it.
  corvel::fakes::FakeDataProtection protection;
  corvel::fakes::ScopedService<corvel::platform::DataProtection> installed_protection(protection);
  std::vector<char> buffer(capacity > 0 ? static_cast<std::size_t>(capacity) : 0, '#');
  std::int32_t result;
  {
    corvel::fakes::FakeInternet internet;
    corvel::fakes::ScopedService<corvel::platform::Internet> installed(internet);
    if (capacity > 0) {
      internet.Expect(corvel::fuzzing::ToExchange(stamp_answer, "stamp"));
      if (key_sent) internet.Expect(corvel::fuzzing::ToExchange(key_answer, "key"));
    }
    result = corvel::GetProtectedUserKey(token.c_str(), capacity > 0 ? buffer.data() : nullptr,
                                         capacity);
  }
  if (capacity <= 0) {
    FUZZ_CHECK(result == CORVEL_KEY_DOES_NOT_FIT);
    return 0;
  }
  if (!key) {
    FUZZ_CHECK(result == CORVEL_KEY_FAILED);
    return 0;
  }
  // The key's wide text with its terminator, protected, then as Base64.
  const WString wide = corvel::AnsiToWide(*key);
  const std::string wide_bytes(reinterpret_cast<const char*>(wide.c_str()),
                               (wide.size() + 1) * sizeof(corvel::WChar));
  const std::string blob = protection.BlobFor(wide_bytes);
  if (blob.size() > 1023) {
    FUZZ_CHECK(result == CORVEL_KEY_FAILED);
    return 0;
  }
  const std::string text = *corvel::Base64Encode(blob.data(), blob.size());
  if (text.size() >= static_cast<std::size_t>(capacity)) {
    FUZZ_CHECK(result == CORVEL_KEY_DOES_NOT_FIT);
    return 0;
  }
  FUZZ_CHECK(result == CORVEL_KEY_WRITTEN);
  FUZZ_CHECK(std::memcmp(buffer.data(), text.c_str(), text.size() + 1) == 0);
  return 0;
}
