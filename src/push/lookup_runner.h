// The push channel's locator lookups, one at a time, on one thread that
// lives while a lookup is wanted. Not the answer's reading: the manager's.
#ifndef CORVEL_PUSH_LOOKUP_RUNNER_H_
#define CORVEL_PUSH_LOOKUP_RUNNER_H_

#include <memory>

#include "http/http_transfer.h"
#include "http/permission_gate.h"
#include "platform/wide_string.h"

namespace corvel {

// Runs the lookup the manager wants now, and only that one: a lookup
// replaced before its thread took it up is never sent, and one replaced or
// cancelled under way is stopped at its next look at the stop event (right
// after its send) and tells nobody. A new lookup waits for one under way to
// end, which the exchange's deadline bounds, so the runner holds one thread
// however often the host changes its mind.
//
// Used from the manager's window thread. The thread holds the runner's state
// and nothing of its owner, so destroying the runner (the library unloading)
// waits for nothing.
class LookupRunner {
 public:
  // One GET of `url`. `done` is told of its end on the runner's thread with
  // `context.get()`, unless it was cancelled or replaced meanwhile.
  struct Request {
    WString url;
    NetPermitRequest permit;
    TransferCallback done = nullptr;
    std::shared_ptr<void> context;
  };

  LookupRunner();
  LookupRunner(const LookupRunner&) = delete;
  LookupRunner& operator=(const LookupRunner&) = delete;
  // Cancel, without waiting for the thread.
  ~LookupRunner();

  // Makes `request` the one wanted, replacing or cancelling the one before,
  // and starts the thread when none runs. False when no thread could be
  // made: then nothing is wanted.
  bool Want(Request request);
  // Nothing is wanted: one waiting is dropped, one under way cancelled.
  void Cancel();

 private:
  struct Shared;
  struct Run;
  static std::uint32_t ThreadMain(void* shared);
  // The transfer's callback: `done`, unless the run no longer counts.
  static std::int32_t TellIfWanted(std::int32_t status, const char* body, std::int32_t length,
                                   void* run);

  std::shared_ptr<Shared> shared_;
};

}  // namespace corvel

#endif  // CORVEL_PUSH_LOOKUP_RUNNER_H_
