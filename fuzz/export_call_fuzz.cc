// One whole data export, as a host calls it, against a fuzzed data API: the
// stamp fetch, the signed request, its retries after a stamp expiry or a
// server error, the answer's check and the parsing, over the scripted
// WinINet fake (any status, headers, digests right or wrong, bodies in any
// pieces, failing reads). Whatever the service answers:
//   - 1 comes only from an answer whose API-RESULT reads 1 and whose
//     API-VERIFY is the digest of its whole body for the stamp it was signed
//     with;
//   - no data request goes out signed with an empty stamp;
//   - every handle is closed once, children first, every timer is
//     cancelled and no call is left inside the service;
//   - no more is held for the host than the handout bound allows;
//   - the outputs are untouched on every failure but an unreadable answer,
//     which hands out null and 0; what is handed out is released to the last
//     block.
//
// Input: answers in the text of answer.h, one per request in the order the
// call makes them, separated by lines "~~~" (the line break before one is
// not part of the body above it); a request past the last answer
// is refused (HTTP 503). A header value "$digest" becomes the right digest of
// that answer's body for the stamp the call holds when it sends it. Options
// of the first answer: ~export (get, upload, stat, stat2, strings,
// setstring, enable; get unless told), ~https, ~held STAMP (a stamp held
// before the call, so the first answer is the data request's).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "answer.h"
#include "cloud/counting_heap.h"
#include "cloud/host_records.h"
#include "cloud/identity_blob.h"
#include "cloud/request_protocol.h"
#include "config/settings.h"
#include "corvel/corvel.h"
#include "fakes/data_api_exchanges.h"
#include "fakes/fake_host_modules.h"
#include "fakes/fake_internet.h"
#include "fakes/fake_system_info.h"
#include "harness.h"
#include "http/http_transfer.h"
#include "http/permission_gate.h"
#include "support/results.h"
#include "support/strings.h"

namespace {

using corvel::WString;
using corvel::fuzzing::Answer;

constexpr std::size_t kMaxBody = static_cast<std::size_t>(corvel::CLumHttpTransfer::kMaxBodyBytes);

// What one request was answered with, and the stamp the call held then.
struct Served {
  Answer answer;
  std::string stamp;  // narrow, as digests take it
};

// Hands out the next answer as each request connects, so that the script
// is as long as the call makes it; a proxy check (after a 403 or 407)
// cannot reach its address.
class AnsweringInternet : public corvel::fakes::FakeInternet {
 public:
  explicit AnsweringInternet(std::vector<Answer> answers) : answers_(std::move(answers)) {}

  corvel::platform::InternetHandle Connect(corvel::platform::InternetHandle root,
                                           const corvel::WChar* host, std::uint16_t port,
                                           const corvel::WChar* userName,
                                           const corvel::WChar* password, std::uint32_t service,
                                           std::uint32_t flags, std::uintptr_t context) override {
    if (pending_steps() == 0) {
      Served served;
      served.stamp = corvel::WideToAnsi(corvel::TheServerStamp().Get());
      if (next_ < answers_.size()) {
        served.answer = answers_[next_++];
      } else {
        served.answer.status = std::string("503");
      }
      const std::string digest = served.answer.body.size() > kMaxBody
                                     ? std::string()
                                     : corvel::StampDigest(served.stamp, served.answer.body);
      corvel::fuzzing::FillIn(served.answer, "$digest", [&] { return digest; });
      Expect(corvel::fuzzing::ToExchange(served.answer, "answer"));
      served_.push_back(std::move(served));
    }
    return FakeInternet::Connect(root, host, port, userName, password, service, flags, context);
  }

  corvel::platform::InternetHandle OpenUrl(corvel::platform::InternetHandle, const corvel::WChar*,
                                           const corvel::WChar*, std::uint32_t, std::uint32_t,
                                           std::uintptr_t) override {
    SetLastErrorCode(corvel::platform::kErrorInternetCannotConnect);
    return nullptr;
  }

  const std::vector<Served>& served() const { return served_; }

 private:
  std::vector<Answer> answers_;
  std::size_t next_ = 0;
  std::vector<Served> served_;
};

bool Terminated(const corvel::WChar* field, std::size_t capacity) {
  for (std::size_t i = 0; i < capacity; ++i) {
    if (field[i] == 0) return true;
  }
  return false;
}

// The answer that a result of 1 rests on was verified.
void CheckVerified(const Served& served) {
  const Answer& answer = served.answer;
  FUZZ_CHECK(answer.body.size() <= kMaxBody);
  const std::vector<std::string> results = answer.HeaderValues("API-RESULT");
  FUZZ_CHECK(!results.empty() &&
             corvel::ParseLeadingInt(corvel::fuzzing::AsCaptured(results[0], 259).c_str()) ==
                 CORVEL_OK);
  const std::vector<std::string> verifies = answer.HeaderValues("API-VERIFY");
  FUZZ_CHECK(!verifies.empty() && corvel::fuzzing::AsCaptured(verifies[0], 259) ==
                                      corvel::StampDigest(served.stamp, answer.body));
}

enum class Export { kGet, kUpload, kStat, kStat2, kStrings, kSetString, kEnable };

Export ExportNamed(const std::string& name) {
  if (name == "upload") return Export::kUpload;
  if (name == "stat") return Export::kStat;
  if (name == "stat2") return Export::kStat2;
  if (name == "strings") return Export::kStrings;
  if (name == "setstring") return Export::kSetString;
  if (name == "enable") return Export::kEnable;
  return Export::kGet;
}

template <typename Record>
Record* Untouched() {
  return reinterpret_cast<Record*>(std::uintptr_t{0x40});
}
constexpr std::int32_t kUntouchedCount = -7;

// After a list export: what it handed out, checked and released.
template <typename Record, typename Check>
void CheckList(std::int32_t result, Record* array, std::int32_t count, Check check) {
  if (result == CORVEL_OK) {
    FUZZ_CHECK(count >= 0 && (array == nullptr) == (count == 0));
    for (std::int32_t i = 0; i < count; ++i) check(array[i]);
    FreeNetAppStatus(array);
    return;
  }
  const bool untouched = array == Untouched<Record>();
  // Only an unreadable answer writes, and then null and 0.
  FUZZ_CHECK(untouched || (result == CORVEL_ERR_ANSWER && array == nullptr && count == 0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvel::fuzzing::CrashOnFakeFailures();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::vector<std::string> texts =
      corvel::fuzzing::SplitAnswers(std::string(reinterpret_cast<const char*>(data), size));
  // A call makes at most seven requests: the stamp, three over plain HTTP
  // and three over HTTPS.
  if (texts.size() > 8) return 0;
  std::vector<Answer> answers;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The line break before a "~~~" belongs to it, not to the body.
    std::string text = texts[i];
    if (i + 1 < texts.size() && !text.empty()) text.pop_back();
    answers.push_back(corvel::fuzzing::ParseAnswer(text, kMaxBody + 1));
  }
  const Answer& first = answers.front();
  const Export call = ExportNamed(first.Option("export", "get"));
  const std::int32_t https = first.options.count("https") != 0 ? 1 : 0;
  const std::optional<std::string> held =
      first.options.count("held") != 0 ? std::optional<std::string>(first.Option("held", ""))
                                       : std::nullopt;

  corvel::ResetPermissionGateForTesting();
  corvel::ResetIdentityBlobForTesting();
  corvel::TheServerStamp().ClearForTesting();
  // As the library holds a stamp: never one with a zero unit in it.
  if (held && !held->empty()) {
    corvel::TheServerStamp().Replace(corvel::fuzzing::Widen(std::string(held->c_str())));
  }
  corvel::fakes::FakeHostModules modules;
  corvel::fakes::ScopedService<corvel::platform::HostModules> installed_modules(modules);
  corvel::fakes::FakeSystemInfo info;
  corvel::fakes::ScopedService<corvel::platform::SystemInfo> installed_info(info);
  AnsweringInternet internet(std::move(answers));
  corvel::fakes::ScopedService<corvel::platform::Internet> installed_internet(internet);
  corvel::CountingHostHeap heap;
  std::int32_t result = 0;
  {
    corvel::ScopedHostHeap installed_heap(heap);
    const corvel::WChar* app = CORVEL_W("app.fuzz");
    const corvel::WChar* token = CORVEL_W("fuzz.user");
    switch (call) {
      case Export::kGet: {
        NetSessionData* records = Untouched<NetSessionData>();
        std::int32_t count = kUntouchedCount;
        NetSvReturnInfo* reached = Untouched<NetSvReturnInfo>();
        result = IncrementDataGetW(app, token, https, CORVEL_W("1"), nullptr, &records, &count,
                                   &reached);
        if (result == CORVEL_OK) {
          FUZZ_CHECK(count >= 0 && (records == nullptr) == (count == 0));
          FUZZ_CHECK(reached != nullptr && reached != Untouched<NetSvReturnInfo>());
          FUZZ_CHECK(Terminated(reached->version, CORVEL_TEXT_CHARS));
          for (std::int32_t i = 0; i < count; ++i) {
            FUZZ_CHECK(Terminated(records[i].version, CORVEL_TEXT_CHARS));
            FUZZ_CHECK(Terminated(records[i].extData, CORVEL_LONG_TEXT_CHARS));
          }
          if (count > 0) {
            FUZZ_CHECK(std::char_traits<corvel::WChar>::compare(
                           reached->version, records[count - 1].version, CORVEL_TEXT_CHARS) == 0);
          }
          FUZZ_CHECK(FreeNetSessionData(records, count) ==
                     (count > 0 ? CORVEL_RELEASED : CORVEL_NOTHING_RELEASED));
          FUZZ_CHECK(FreeNetSvReturnInfo(reached) == CORVEL_RELEASED);
        } else {
          FUZZ_CHECK(reached == Untouched<NetSvReturnInfo>());
          FUZZ_CHECK((records == Untouched<NetSessionData>() && count == kUntouchedCount) ||
                     (result == CORVEL_ERR_ANSWER && records == nullptr && count == 0));
        }
        break;
      }
      case Export::kUpload: {
        NetSessionData* unit = AllocNetSessionData(3);
        std::memcpy(unit->data, "abc", 3);
        NetSvReturnInfo* reached = Untouched<NetSvReturnInfo>();
        result = IncrementDataUploadW(app, token, https, unit, &reached);
        if (result == CORVEL_OK || result == CORVEL_SERVER_ACCEPTED) {
          FUZZ_CHECK(reached != Untouched<NetSvReturnInfo>() && reached != nullptr);
          FUZZ_CHECK(Terminated(reached->version, CORVEL_TEXT_CHARS));
          FUZZ_CHECK(FreeNetSvReturnInfo(reached) == CORVEL_RELEASED);
        } else {
          FUZZ_CHECK(reached == Untouched<NetSvReturnInfo>());
        }
        FUZZ_CHECK(FreeNetSessionData(unit, 1) == CORVEL_RELEASED);
        break;
      }
      case Export::kStat: {
        NetAppStatus* statuses = Untouched<NetAppStatus>();
        std::int32_t count = kUntouchedCount;
        result = IncrementGetAppStat(app, token, &statuses, &count, https);
        CheckList(result, statuses, count, [](const NetAppStatus& record) {
          FUZZ_CHECK(record.enabled <= 1 && Terminated(record.name, CORVEL_TEXT_CHARS));
        });
        break;
      }
      case Export::kStat2: {
        NetAppStatus2* records = Untouched<NetAppStatus2>();
        std::int32_t count = kUntouchedCount;
        result = IncrementGetAppStat2(app, token, &records, &count, https);
        CheckList(result, records, count, [](const NetAppStatus2& record) {
          FUZZ_CHECK(Terminated(record.name, CORVEL_TEXT_CHARS));
        });
        break;
      }
      case Export::kStrings: {
        NetAppString* strings = Untouched<NetAppString>();
        std::int32_t count = kUntouchedCount;
        result = IncrementGetAppString(app, token, &strings, &count, https);
        CheckList(result, strings, count, [](const NetAppString& record) {
          FUZZ_CHECK(Terminated(record.name, CORVEL_TEXT_CHARS) &&
                     Terminated(record.value, CORVEL_TEXT_CHARS));
        });
        break;
      }
      case Export::kSetString:
        result = IncrementSetAppString(app, token, CORVEL_W("v"), CORVEL_W("d"), https);
        break;
      case Export::kEnable:
        result = IncrementEnableApp2(app, token, 7, https);
        break;
    }
    // Everything handed out went back, and no more was ever held than the
    // bound allows (with the upload's own record and a result record).
    FUZZ_CHECK(heap.live_blocks() == 0);
    FUZZ_CHECK(heap.peak_bytes() <= corvel::config::kMaxHandoutBytes + sizeof(NetSvReturnInfo) +
                                        sizeof(NetSessionData) + 3);
  }

  const std::vector<Served>& served = internet.served();
  const std::vector<corvel::fakes::RequestRecord> requests = internet.requests();
  FUZZ_CHECK(requests.size() == served.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Held stamps are sent as they are, so the query cannot be split to
    // find one: the stamp held when the request went out tells.
    const bool stamp_request = corvel::fakes::Query(requests[i]) == "a=common&m=stamp";
    if (!stamp_request) FUZZ_CHECK(!served[i].stamp.empty());
  }
  if (result == CORVEL_OK) {
    FUZZ_CHECK(!served.empty());
    CheckVerified(served.back());
  }
  internet.VerifyAllUsedAndClosed();
  FUZZ_CHECK(internet.running_timer_count() == 0);
  FUZZ_CHECK(internet.calls_inside() == 0);
  FUZZ_CHECK(internet.open_handle_count() == 0);
  corvel::TheServerStamp().ClearForTesting();
  return 0;
}
