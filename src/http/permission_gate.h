#ifndef CORVEL_HTTP_PERMISSION_GATE_H_
#define CORVEL_HTTP_PERMISSION_GATE_H_

#include <cstdint>

#include "platform/wide_string.h"

namespace corvel {

// What a caller asks the permission gate before any network use.
struct NetPermitRequest {
  static constexpr std::int32_t kCategoryDataApi = 7;
  static constexpr std::int32_t kCategoryLocator = 8;
  static constexpr std::int32_t kCategoryProxyCheck = 9;

  WString url;                       // an empty URL is always refused
  std::int32_t category = 0;         // kind of traffic, passed to the policy module
  std::int32_t fallbackPolicy = 0;   // without a policy module: 0 refuse, 1 permit
  std::int32_t reason = 0;           // written by the gate: 0, 101, 201 or 203
};

}  // namespace corvel

#endif  // CORVEL_HTTP_PERMISSION_GATE_H_
