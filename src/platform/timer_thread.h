#ifndef CORVEL_PLATFORM_TIMER_THREAD_H_
#define CORVEL_PLATFORM_TIMER_THREAD_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/internet.h"

namespace corvel::platform {

// The Internet service's timers (see Internet::StartTimer), all watched by
// one thread that starts with the first timer and ends a while after the
// last. Starting a timer and cancelling one that has not
// fired take a lock and make no system call: every exchange has a timer
// and hardly any fires, and a timer of the system's timer queue cost a
// tenth of a millisecond or more to start and cancel under Wine. Each
// expiry runs on a thread of its own, because it may wait in a handle's
// close, and must hold up no other timer.
class TimerThread {
 public:
  // Runs `work(context)` on a thread nobody waits for; false when none
  // could be had.
  using RunDetached = bool (*)(std::uint32_t (*work)(void* context), void* context);

  // The thread stays one to two `linger`s after the last timer: calls come
  // in bursts, and a thread for every call would cost more than one kept
  // for a while. Short, because while it runs it keeps the library loaded:
  // a host that unloads the library waits that long for it to go.
  explicit TimerThread(RunDetached run,
                       std::chrono::milliseconds linger = std::chrono::milliseconds(100))
      : run_(run), linger_(linger) {}
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  // Null when no memory or no thread could be had.
  InternetTimerHandle Start(std::uint32_t milliseconds, InternetTimerExpiry expire,
                            void* context);
  void Cancel(InternetTimerHandle timer);

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer;

  static std::uint32_t Watch(void* self);
  static std::uint32_t Fire(void* timer);

  const RunDetached run_;
  const std::chrono::milliseconds linger_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<Clock::time_point, Timer*> due_;
  bool watching_ = false;  // a thread watches due_
  // When that thread looks at due_ next; a timer due earlier wakes it.
  Clock::time_point wake_at_ = Clock::time_point::min();
};

}  // namespace corvel::platform

#endif  // CORVEL_PLATFORM_TIMER_THREAD_H_
