#ifndef CORVEL_SUPPORT_RESULTS_H_
#define CORVEL_SUPPORT_RESULTS_H_

#include <cstdint>

#include "corvel/corvel.h"
#include "support/result_list.h"

namespace corvel {

// The internal result codes, made from support/result_list.h (which says
// what each means). Each group is an unscoped enumeration inside a struct:
// its values name themselves (TransferResult::kNoRoot) and still travel as
// the plain 32-bit results that callbacks, exit codes and the exports use.
#define CORVEL_RESULT_ENUMERATOR(name, value, text) name = (value),

struct ServerCode {
  enum : std::int32_t { CORVEL_SERVER_CODES(CORVEL_RESULT_ENUMERATOR) };
};
struct TransferResult {
  enum : std::int32_t { CORVEL_TRANSFER_RESULTS(CORVEL_RESULT_ENUMERATOR) };
};
struct BodyReadResult {
  enum : std::int32_t { CORVEL_BODY_READ_RESULTS(CORVEL_RESULT_ENUMERATOR) };
};
struct TransferSetupResult {
  enum : std::int32_t { CORVEL_TRANSFER_SETUP_RESULTS(CORVEL_RESULT_ENUMERATOR) };
};
struct CallbackResult {
  enum : std::int32_t { CORVEL_CALLBACK_RESULTS(CORVEL_RESULT_ENUMERATOR) };
};
struct StampResult {
  enum : std::int32_t { CORVEL_STAMP_RESULTS(CORVEL_RESULT_ENUMERATOR) };
};
struct HelperResult {
  enum : std::int32_t { CORVEL_HELPER_RESULTS(CORVEL_RESULT_ENUMERATOR) };
};
struct KeyStepResult {
  enum : std::int32_t { CORVEL_KEY_STEP_RESULTS(CORVEL_RESULT_ENUMERATOR) };
};
struct PushResult {
  enum : std::int32_t { CORVEL_PUSH_STEP_RESULTS(CORVEL_RESULT_ENUMERATOR) };
};
struct SocketResult {
  enum : std::int32_t { CORVEL_SOCKET_RESULTS(CORVEL_RESULT_ENUMERATOR) };
};

#undef CORVEL_RESULT_ENUMERATOR

// The public header's constants and kinds are written from the same list;
// a header that was not regenerated after a change to it does not compile.
#define CORVEL_RESULT_MATCHES_LIST(name, value, text) \
  static_assert((name) == (value), #name " differs from support/result_list.h");
#define CORVEL_KIND_MATCHES_LIST(kind, value, list, other)                         \
  static_assert((kind) == (value), #kind " differs from support/result_list.h"); \
  list(CORVEL_RESULT_MATCHES_LIST)
CORVEL_RESULT_KINDS(CORVEL_KIND_MATCHES_LIST)
#undef CORVEL_KIND_MATCHES_LIST
#undef CORVEL_RESULT_MATCHES_LIST

}  // namespace corvel

#endif  // CORVEL_SUPPORT_RESULTS_H_
