#ifndef CORVEL_EXPORTS_CALL_FRAME_H_
#define CORVEL_EXPORTS_CALL_FRAME_H_

#include <cstdint>

#include "cloud/request_protocol.h"
#include "platform/wide_string.h"
#include "support/strings.h"
#include "support/results.h"

namespace corvel {

// What every data export runs around its operation: the stamp gate first
// (its failure is the export's result and nothing else happens), the host
// name for the calls that send it, then the operation with the app
// identifier as passed and the canonical token. A null app identifier or
// token, which the host must never pass, gives `nullArgument`.
template <typename Operation>
std::int32_t RunDataCall(bool refreshHostName, const WChar* appId, const WChar* userToken,
                         std::int32_t nullArgument, Operation&& operation) {
  const std::int32_t gate = EnsureStamp();
  if (gate != StampResult::kHeld) return gate;
  if (appId == nullptr || userToken == nullptr) return nullArgument;
  if (refreshHostName) RefreshHostName();
  return operation(WString(appId), NormalizeUserToken(userToken));
}

}  // namespace corvel

#endif  // CORVEL_EXPORTS_CALL_FRAME_H_
