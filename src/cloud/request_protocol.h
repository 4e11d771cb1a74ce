#ifndef CORVEL_CLOUD_REQUEST_PROTOCOL_H_
#define CORVEL_CLOUD_REQUEST_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/request_context.h"
#include "corvel/corvel.h"
#include "platform/wide_string.h"

namespace corvel {

class CLumHttpTransfer;

// The server stamp every data request is signed with; one per process.
// Readers get a whole copy, so a replacement is never seen half done.
class ServerStamp {
 public:
  WString Get() const;
  // Stores `stamp` unless one is held already; true when it was stored.
  bool SetIfEmpty(const WString& stamp);
  void Replace(const WString& stamp);
  void ClearForTesting();
};
ServerStamp& TheServerStamp();

// The machine's name for the upload's Ext-Data header: looked up until it is
// known, then kept for the life of the process.
void RefreshHostName();
std::string StoredHostName();
void ClearHostNameForTesting();

// The base URL of the data API: scheme, host, port unless the scheme's
// default, "/api.php?".
WString DataApiEndpoint(bool https);

// The digest that ties a text to a stamp, on requests and answers alike:
// MD5 of the stamp, the text, and the stamp without its last byte, as 32
// lower-case hex digits.
std::string StampDigest(const std::string& stamp, const char* text, std::size_t length);
std::string StampDigest(const std::string& stamp, const std::string& text);

// Signs the request for the canonical token with the server stamp as it now
// stands, which the request keeps for its query and its answer's check.
void ComputeSign(CIncrementRequest& request, const WString& canonicalToken);

// The per-thread pseudo-random draw behind the request number vt
// (0 to 2 147 450 879); vt itself is NextRequestNumber() / 10 + 1.
std::int32_t NextRequestNumber();
std::int32_t NextVt();
// Clears every slot's seeding flag and the calling thread's generator.
void ResetRequestNumbersForTesting();

// Checks an answer after a successful run: the API-RESULT value (CORVEL_OK
// only when API-VERIFY matches), CORVEL_ERR_ANSWER without API-RESULT or for
// an unusable stamp expiry, CORVEL_ERR_VERIFY when the digest does not
// match. A stamp expiry with a stamp renews the server stamp.
std::int32_t VerifyResponse(CIncrementRequest& request, const CLumHttpTransfer& transfer,
                            std::int32_t expectedVt);

// Fetches a server stamp over HTTPS: a StampResult (kHeld also when another
// thread stored one first).
std::int32_t FetchStamp(CIncrementRequest& request);
// StampResult::kHeld when a stamp is held afterwards, else FetchStamp's code.
std::int32_t EnsureStamp();

// Runs `operation` (a callable taking CIncrementRequest&) with a new request
// each time the answer is a stamp expiry, at most three requests in all; a
// third expiry gives `exhausted`.
template <typename Operation>
std::int32_t RunWithStampRetry(Operation&& operation, std::int32_t exhausted) {
  constexpr std::int32_t kMaxAttempts = 3;
  for (std::int32_t attempt = 1;; ++attempt) {
    CIncrementRequest request;
    request.attempt = attempt;
    const std::int32_t result = operation(request);
    if (result != CORVEL_SERVER_STAMP_EXPIRED) return result;
    if (attempt + 1 > kMaxAttempts) return exhausted;
  }
}

}  // namespace corvel

#endif  // CORVEL_CLOUD_REQUEST_PROTOCOL_H_
