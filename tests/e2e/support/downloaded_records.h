#ifndef CORVEL_TESTS_E2E_SUPPORT_DOWNLOADED_RECORDS_H_
#define CORVEL_TESTS_E2E_SUPPORT_DOWNLOADED_RECORDS_H_

#include <cstdint>

#include "corvel/corvel.h"

namespace corvel::e2e {

// What a download hands the host, given back through the library's own
// free functions when the object goes or is released.
class Records {
 public:
  Records() = default;
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;
  ~Records() { Release(); }
  void Release() {
    if (records != nullptr) FreeNetSessionData(records, count);
    if (info != nullptr) FreeNetSvReturnInfo(info);
    records = nullptr;
    info = nullptr;
    count = -1;
  }
  NetSessionData* records = nullptr;
  int32_t count = -1;
  NetSvReturnInfo* info = nullptr;
};

}  // namespace corvel::e2e

#endif  // CORVEL_TESTS_E2E_SUPPORT_DOWNLOADED_RECORDS_H_
