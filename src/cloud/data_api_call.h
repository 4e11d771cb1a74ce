#ifndef CORVEL_CLOUD_DATA_API_CALL_H_
#define CORVEL_CLOUD_DATA_API_CALL_H_

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/request_context.h"
#include "cloud/request_protocol.h"
#include "http/http_transfer.h"
#include "platform/wide_string.h"
#include "support/results.h"

namespace corvel {

// The one road of every data-API request: a signed query, one transfer whose
// answer lands in the request, the answer's check, and the retries. Each
// operation gives only its own query fields, its body and its parsing.

// A transfer to the data API for `url` whose answer is copied into
// `request` by NetResponseCallback. Lives for one run.
class DataApiTransfer {
 public:
  DataApiTransfer(const WString& url, CIncrementRequest& request);
  DataApiTransfer(const DataApiTransfer&) = delete;
  DataApiTransfer& operator=(const DataApiTransfer&) = delete;

  CLumHttpTransfer& transfer() { return transfer_; }

 private:
  CIncrementRequest* slot_;  // the callback's context points here
  CLumHttpTransfer transfer_;
};

// "a=<area>&m=<method>&stamp=<stamp>&sign=<sign>&qt=<token>&app=<app>", with
// the stamp the request was signed with and the app identifier as the host
// passed it. Nothing is escaped: the token is canonical already. A growing
// string: a long identifier makes a long URL, which the transfer refuses if
// it cannot carry it, rather than one cut short.
WString SignedQuery(const CIncrementRequest& request, const WChar* area, const WString& method,
                    const WString& canonicalToken, const WString& appId);

// What a request sends besides its query.
struct DataApiSend {
  const void* body = nullptr;       // lent: must stay valid until the request returns
  std::uint32_t bodyLength = 0;
  std::string extData;              // the Ext-Data header's value; empty: none
  std::optional<std::int32_t> vt;   // the request number sent as vt=, when there is one
};

// Sends one request with `query` over HTTPS or plain HTTP and checks its
// answer: CORVEL_ERR_TRANSFER when the exchange did not end with HTTP 200,
// else VerifyResponse's result.
std::int32_t SendDataRequest(CIncrementRequest& request, const WString& query, bool useHttps,
                             const DataApiSend& send);

// How an operation retries.
struct DataApiRetry {
  // The result once three stamp expiries in a row have used up the retries.
  std::int32_t retriesUsedUp;
  // A server error over plain HTTP is sent again over HTTPS, once.
  bool httpsAfterServerError;
};
inline constexpr DataApiRetry kDataUnitRetry{CORVEL_ERR_TRANSFER, true};
inline constexpr DataApiRetry kSettingsRetry{CORVEL_ERR_ANSWER, false};

// Runs `attempt(request, https)` with a new request, signed for the token,
// each time the answer is a stamp expiry (at most three requests), and once
// more over HTTPS after a server error over plain HTTP when `retry` says so.
template <typename Attempt>
std::int32_t RunSignedRequests(const WString& canonicalToken, bool useHttps, DataApiRetry retry,
                               Attempt&& attempt) {
  const auto run = [&](bool https) {
    return RunWithStampRetry(
        [&](CIncrementRequest& request) {
          ComputeSign(request, canonicalToken);
          return attempt(request, https);
        },
        retry.retriesUsedUp);
  };
  const std::int32_t result = run(useHttps);
  if (retry.httpsAfterServerError && result == ServerCode::kServerError && !useHttps) {
    return run(true);
  }
  return result;
}

}  // namespace corvel

#endif  // CORVEL_CLOUD_DATA_API_CALL_H_
