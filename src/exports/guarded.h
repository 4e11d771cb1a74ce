#ifndef CORVEL_EXPORTS_GUARDED_H_
#define CORVEL_EXPORTS_GUARDED_H_

#include "config/settings.h"
#include "http/call_deadline.h"

namespace corvel {

// Runs an export's body so that nothing thrown inside the library, including
// std::bad_alloc, reaches the host: any exception becomes `onFailure`. Every
// exchange the body makes ends within the one deadline of the whole call.
template <typename Result, typename Body>
Result Guarded(Result onFailure, Body&& body) noexcept {
  try {
    const CallDeadline deadline(config::kExchangeDeadlineMs);
    return body();
  } catch (...) {
    return onFailure;
  }
}

}  // namespace corvel

#endif  // CORVEL_EXPORTS_GUARDED_H_
