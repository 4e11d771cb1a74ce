#ifndef CORVEL_TESTS_UNIT_FAKES_FAKE_THREADS_H_
#define CORVEL_TESTS_UNIT_FAKES_FAKE_THREADS_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakes/forwarding.h"
#include "fakes/scoped_service.h"
#include "platform/threads.h"

namespace corvel::fakes {

// A one-shot signal between test threads: Wait returns once Notify was
// called (at once when it already was).
class Notification {
 public:
  void Notify();
  void Wait();
  bool HasBeenNotified();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool notified_ = false;
};

// Threads that forward (to the service installed when made, see
// ForwardingThreads) and record every call by name ("StartThread",
// "WaitForThread(1000)", "SuspendThread", "TerminateThread(4294967286)",
// "CloseThread", "CreateAutoResetEvent", "RaiseEvent", "WaitForEvent(0)",
// "CloseEvent"), with two faults a test can ask for:
// - `hold_threads`: StartThread runs nothing and hands out a handle whose
//   thread never ends, so every wait for it times out at once; suspending,
//   terminating and closing it are only recorded. Stop's longest path then
//   runs in no time.
// - `on_raise_event`: run after each RaiseEvent, outside the lock.
// The exit code of each thread is read just before its handle is closed.
// Install before making the objects that use it. Safe from any thread.
class RecordingThreads : public ForwardingThreads {
 public:
  using ForwardingThreads::ForwardingThreads;
  ~RecordingThreads() override;

  bool hold_threads = false;
  std::function<void()> on_raise_event;

  std::vector<std::string> calls() const;
  // The exit codes read as handles were closed, in closing order.
  std::vector<std::uint32_t> exit_codes_at_close() const;
  std::size_t open_thread_count() const;

  platform::ThreadHandle StartThread(platform::ThreadStart start, void* argument) override;
  platform::WaitResult WaitForThread(platform::ThreadHandle thread,
                                     std::uint32_t milliseconds) override;
  bool SuspendThread(platform::ThreadHandle thread) override;
  bool TerminateThread(platform::ThreadHandle thread, std::uint32_t exitCode) override;
  bool ThreadExitCode(platform::ThreadHandle thread, std::uint32_t* exitCode) override;
  void CloseThread(platform::ThreadHandle thread) override;
  platform::EventHandle CreateAutoResetEvent(bool initiallySignaled) override;
  bool RaiseEvent(platform::EventHandle event) override;
  platform::WaitResult WaitForEvent(platform::EventHandle event,
                                    std::uint32_t milliseconds) override;
  void CloseEvent(platform::EventHandle event) override;
  void SleepFor(std::uint32_t milliseconds) override;

 private:
  void Record(std::string call);
  bool IsHeld(platform::ThreadHandle thread);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::uint32_t> exit_codes_;
  std::map<platform::ThreadHandle, std::uint32_t> held_;  // exit code of each
  std::set<platform::ThreadHandle> open_;
  std::uintptr_t next_held_ = 0x10;
};

}  // namespace corvel::fakes

#endif  // CORVEL_TESTS_UNIT_FAKES_FAKE_THREADS_H_
