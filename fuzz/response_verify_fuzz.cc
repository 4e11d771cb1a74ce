// An answer of the data API, end to end on the client's side: the transfer
// over the scripted WinINet fake with its header capture (any headers, any
// number of occurrences, false needed sizes, reads in any pieces, failing
// reads), then VerifyResponse. Whatever arrives, an answer is never taken as
// verified unless its API-RESULT says 1 and its API-VERIFY is the digest of
// exactly the body that was kept.
//
// Input: an answer in the text of answer.h. Options: ~stamp (the stamp the
// request was signed with), ~https, ~vt (vt is watched too). A header value
// "$digest" becomes the right digest of the body.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "answer.h"
#include "cloud/data_api_call.h"
#include "cloud/request_context.h"
#include "cloud/request_protocol.h"
#include "corvel/corvel.h"
#include "fakes/fake_host_modules.h"
#include "fakes/fake_internet.h"
#include "harness.h"
#include "http/http_transfer.h"
#include "http/permission_gate.h"
#include "support/json_text.h"
#include "support/results.h"
#include "support/strings.h"

namespace {

using corvel::CLumHttpTransfer;
using corvel::fuzzing::Answer;

// The proxy check a 403 or 407 answer starts cannot reach its address here,
// so the refusal stands; everything else is the scripted fake's.
class NoProxyCheck : public corvel::fakes::FakeInternet {
 public:
  corvel::platform::InternetHandle OpenUrl(corvel::platform::InternetHandle, const corvel::WChar*,
                                           const corvel::WChar*, std::uint32_t, std::uint32_t,
                                           std::uintptr_t) override {
    SetLastErrorCode(corvel::platform::kErrorInternetCannotConnect);
    return nullptr;
  }
};

constexpr std::size_t kCapturedLimit = 4095;

// Every occurrence captured, in order, and copied out only into a buffer
// that holds it with its terminator.
void CheckCaptured(const CLumHttpTransfer& transfer, const Answer& answer, const char* name) {
  const std::vector<std::string> sent = answer.HeaderValues(name);
  std::int32_t count = -1;
  char probe[1];
  transfer.GetResponseHeader(name, probe, 0, &count);
  // The first 64 at most; only a service that misreports sizes can end the
  // capture earlier, and then what was captured is still the first ones.
  const std::size_t kept = std::min<std::size_t>(sent.size(), 64);
  FUZZ_CHECK(count >= 0 && static_cast<std::size_t>(count) <= kept);
  if (!answer.reported_size) FUZZ_CHECK(static_cast<std::size_t>(count) == kept);
  for (std::int32_t i = 0; i < count; ++i) {
    const std::string expected = corvel::fuzzing::AsCaptured(sent[static_cast<std::size_t>(i)],
                                                             kCapturedLimit);
    for (const std::size_t capacity : {expected.size(), expected.size() + 1}) {
      std::vector<char> buffer(capacity);
      std::int32_t index = i;
      const int copied = transfer.GetResponseHeader(
          name, capacity == 0 ? nullptr : buffer.data(), static_cast<std::uint32_t>(capacity),
          &index);
      FUZZ_CHECK(index == count);
      if (capacity > expected.size()) {
        FUZZ_CHECK(copied == corvel::TransferSetupResult::kHeaderCopied);
        FUZZ_CHECK(std::strcmp(buffer.data(), expected.c_str()) == 0);
      } else {
        FUZZ_CHECK(copied == corvel::TransferSetupResult::kNoHeader);
      }
    }
  }
  std::int32_t past = count;
  FUZZ_CHECK(transfer.GetResponseHeader(name, probe, 1, &past) ==
             corvel::TransferSetupResult::kNoHeader);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvel::fuzzing::CrashOnFakeFailures();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  Answer answer = corvel::fuzzing::ParseAnswer(std::string(reinterpret_cast<const char*>(data), size));
  const std::string stamp = answer.Option("stamp", "s1");
  const corvel::WString wide_stamp = corvel::AnsiToWide(stamp);
  // A body past the transfer's ceiling is never kept, so it needs no digest
  // (which would take a while).
  const bool over_ceiling = answer.body.size() > static_cast<std::size_t>(CLumHttpTransfer::kMaxBodyBytes);
  const std::string digest =
      over_ceiling ? std::string()
                   : corvel::StampDigest(corvel::WideToAnsi(wide_stamp), answer.body.data(),
                                         answer.body.size());
  corvel::fuzzing::FillIn(answer, "$digest", [&] { return digest; });
  const bool https = answer.options.count("https") != 0;
  const bool watch_vt = answer.options.count("vt") != 0;

  corvel::ResetPermissionGateForTesting();
  corvel::TheServerStamp().Replace(wide_stamp);
  corvel::fakes::FakeHostModules modules;
  corvel::fakes::ScopedService<corvel::platform::HostModules> installed_modules(modules);
  NoProxyCheck internet;
  corvel::fakes::ScopedService<corvel::platform::Internet> installed_internet(internet);
  internet.Expect(corvel::fuzzing::ToExchange(answer, "answer"));

  corvel::CIncrementRequest request;
  request.stamp = wide_stamp;
  std::int32_t result;
  {
    // What SendDataRequest does, with the transfer kept for a look at it.
    const corvel::WString url = corvel::DataApiEndpoint(https) + CORVEL_W("a=fuzz&m=answer");
    corvel::DataApiTransfer data_transfer(url, request);
    CLumHttpTransfer& transfer = data_transfer.transfer();
    transfer.AddResponseHeaderName("API-RESULT");
    transfer.AddResponseHeaderName("API-VERIFY");
    if (watch_vt) transfer.AddResponseHeaderName("vt");
    if (!transfer.Run()) {
      result = CORVEL_ERR_TRANSFER;
      FUZZ_CHECK(request.body == nullptr && request.bodyLength == 0);
    } else {
      // A run that succeeded kept the whole body, byte for byte.
      FUZZ_CHECK(corvel::BodyText(request) == answer.body);
      CheckCaptured(transfer, answer, "API-RESULT");
      CheckCaptured(transfer, answer, "API-VERIFY");
      if (watch_vt) CheckCaptured(transfer, answer, "vt");
      result = corvel::VerifyResponse(request, transfer, 0);
    }
  }
  internet.VerifyAllUsedAndClosed();

  const std::vector<std::string> results = answer.HeaderValues("API-RESULT");
  const std::vector<std::string> verifies = answer.HeaderValues("API-VERIFY");
  switch (result) {
    case CORVEL_ERR_TRANSFER:
    case CORVEL_ERR_ANSWER:
    case CORVEL_ERR_VERIFY:
      break;
    case CORVEL_OK:
      // The one way to success.
      FUZZ_CHECK(!over_ceiling);
      FUZZ_CHECK(!results.empty() && corvel::ParseLeadingInt(results[0].c_str()) == CORVEL_OK);
      FUZZ_CHECK(!verifies.empty() && corvel::fuzzing::AsCaptured(verifies[0], 259) == digest);
      break;
    case CORVEL_SERVER_STAMP_EXPIRED: {
      std::string fresh;
      FUZZ_CHECK(corvel::ExtractJsonValue(answer.body, "stamp", fresh) == corvel::HelperResult::kOk);
      const corvel::WString now = corvel::TheServerStamp().Get();
      FUZZ_CHECK(now == wide_stamp || now == corvel::AnsiToWide(fresh));
      break;
    }
    default:
      // The server's own code, as its API-RESULT gave it.
      FUZZ_CHECK(!results.empty() && corvel::ParseLeadingInt(results[0].c_str()) == result);
      break;
  }
  corvel::TheServerStamp().ClearForTesting();
  return 0;
}
