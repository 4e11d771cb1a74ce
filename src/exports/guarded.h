#ifndef CORVEL_EXPORTS_GUARDED_H_
#define CORVEL_EXPORTS_GUARDED_H_

namespace corvel {

// Runs an export's body so that nothing thrown inside the library, including
// std::bad_alloc, reaches the host: any exception becomes `onFailure`.
template <typename Result, typename Body>
Result Guarded(Result onFailure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return onFailure;
  }
}

}  // namespace corvel

#endif  // CORVEL_EXPORTS_GUARDED_H_
