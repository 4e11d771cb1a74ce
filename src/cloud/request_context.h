#ifndef CORVEL_CLOUD_REQUEST_CONTEXT_H_
#define CORVEL_CLOUD_REQUEST_CONTEXT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/wide_string.h"

namespace corvel {

// What one data request carries from its start to its answer. Lives on the
// calling thread's stack for one request; a retry gets a new one.
class CIncrementRequest {
 public:
  static constexpr std::uint32_t kNeverReplacedStamp = 0xFFFFFFFFu;

  CIncrementRequest() = default;
  CIncrementRequest(const CIncrementRequest&) = delete;
  CIncrementRequest& operator=(const CIncrementRequest&) = delete;
  virtual ~CIncrementRequest() = default;

  std::string sign;                      // 32 lower-case hex digits once signed
  WString stamp;                         // the server stamp this request was signed with
  std::unique_ptr<char[]> body;          // the response body and one zero byte
  std::int32_t bodyLength = 0;           // bytes in body, the zero not counted
  bool bodyLost = false;                 // a 200 body arrived but could not be kept
  std::int32_t attempt = 1;              // a stamp-expired retry counts on
  std::uint32_t lastStampTick = kNeverReplacedStamp;  // tick of its last stamp renewal
};

// The transfer's completion callback for data requests. `context` points at
// a CIncrementRequest pointer. Copies the body into the request and answers
// a CallbackResult. A 200 body that cannot be kept marks the request
// (bodyLost), since the transfer does not look at this result.
std::int32_t NetResponseCallback(std::int32_t result, const char* body, std::int32_t length,
                                 void* context);

// The response body the request holds, as text (empty when there is none).
std::string BodyText(const CIncrementRequest& request);

}  // namespace corvel

#endif  // CORVEL_CLOUD_REQUEST_CONTEXT_H_
