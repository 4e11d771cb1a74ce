#ifndef CORVEL_TESTS_UNIT_PUSH_TRACKED_THREADS_H_
#define CORVEL_TESTS_UNIT_PUSH_TRACKED_THREADS_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "fakes/forwarding.h"
#include "fakes/scoped_service.h"
#include "platform/threads.h"

namespace corvel::testing_support {

// Threads that forward (to the service installed when made, see
// ForwardingThreads), counted: the push channel's threads are detached and
// end by themselves, and a test must know they are gone before its fakes go.
// `fail_starts` makes StartThread fail, as when no thread can be made.
class TrackedThreads : public fakes::ForwardingThreads {
 public:
  using ForwardingThreads::ForwardingThreads;
  ~TrackedThreads() override;

  bool fail_starts = false;

  // Threads started through this service whose start routine has not
  // returned yet.
  std::size_t running() const;
  std::size_t started() const;
  // Waits until none is running (or no more than `count`), at most
  // `limit`; whether it came to that.
  bool WaitAllEnded(std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool WaitForRunning(std::size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));
  // SleepFor calls of `milliseconds` so far (the worker's idle passes are
  // sleeps of 50 ms), and a wait until there have been `count` of them.
  std::size_t sleeps(std::uint32_t milliseconds) const;
  bool WaitForSleeps(std::uint32_t milliseconds, std::size_t count,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

  platform::ThreadHandle StartThread(platform::ThreadStart start, void* argument) override;
  void SleepFor(std::uint32_t milliseconds) override;

 private:
  // Shared with the threads, which may finish after this object is gone.
  struct Count {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
    std::size_t started = 0;
    std::map<std::uint32_t, std::size_t> sleeps;  // by length
  };
  struct Start {
    platform::ThreadStart start;
    void* argument;
    std::shared_ptr<Count> count;
  };
  static std::uint32_t Trampoline(void* start);

  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace corvel::testing_support

#endif  // CORVEL_TESTS_UNIT_PUSH_TRACKED_THREADS_H_
