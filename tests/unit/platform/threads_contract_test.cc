// The contract of the thread service, run against the platform's own: the
// std::thread model natively and the Windows functions under Wine. What only
// the native model does is in Portable* tests.

#include "platform/threads.h"

#include <atomic>
#include <cstdint>

#include <gtest/gtest.h>

namespace corvel::platform {
namespace {

Threads& Service() { return PlatformThreads(); }

// A thread that waits for `release` and then ends with `code`.
struct Waiter {
  EventHandle release = nullptr;
  std::uint32_t code = 0;
  std::atomic<bool> past_wait{false};
};

std::uint32_t WaitThenEnd(void* argument) {
  Waiter& waiter = *static_cast<Waiter*>(argument);
  Service().WaitForEvent(waiter.release, kInfinite);
  waiter.past_wait.store(true);
  return waiter.code;
}

std::uint32_t ReturnArgument(void* argument) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(argument));
}

TEST(ThreadsContractTest, ThreadRunsWithItsArgumentAndEndsWithItsResult) {
  const std::uint32_t codes[] = {0, 200, static_cast<std::uint32_t>(-10), 0x7FFFFFFF};
  for (std::uint32_t code : codes) {
    void* argument = reinterpret_cast<void*>(static_cast<std::uintptr_t>(code));
    ThreadHandle thread = Service().StartThread(&ReturnArgument, argument);
    ASSERT_NE(thread, nullptr) << code;
    EXPECT_EQ(Service().WaitForThread(thread, kInfinite), WaitResult::kSignaled) << code;
    std::uint32_t exit_code = 1;
    EXPECT_TRUE(Service().ThreadExitCode(thread, &exit_code)) << code;
    EXPECT_EQ(exit_code, code);
    Service().CloseThread(thread);
  }
}

TEST(ThreadsContractTest, RunningThreadIsStillActiveUntilReleased) {
  Waiter waiter;
  waiter.release = Service().CreateAutoResetEvent(false);
  waiter.code = 42;
  ASSERT_NE(waiter.release, nullptr);
  ThreadHandle thread = Service().StartThread(&WaitThenEnd, &waiter);
  ASSERT_NE(thread, nullptr);

  EXPECT_EQ(Service().WaitForThread(thread, 0), WaitResult::kTimeout);
  EXPECT_EQ(Service().WaitForThread(thread, 10), WaitResult::kTimeout);
  std::uint32_t exit_code = 0;
  EXPECT_TRUE(Service().ThreadExitCode(thread, &exit_code));
  EXPECT_EQ(exit_code, kStillActive);

  EXPECT_TRUE(Service().RaiseEvent(waiter.release));
  EXPECT_EQ(Service().WaitForThread(thread, kInfinite), WaitResult::kSignaled);
  EXPECT_TRUE(Service().ThreadExitCode(thread, &exit_code));
  EXPECT_EQ(exit_code, 42u);
  EXPECT_TRUE(waiter.past_wait.load());
  Service().CloseThread(thread);
  Service().CloseEvent(waiter.release);
}

TEST(ThreadsContractTest, ClosingTheHandleOfARunningThreadLetsItRunOn) {
  Waiter waiter;
  waiter.release = Service().CreateAutoResetEvent(false);
  EventHandle done = Service().CreateAutoResetEvent(false);
  ASSERT_NE(done, nullptr);
  struct Both {
    Waiter* waiter;
    EventHandle done;
  } both{&waiter, done};
  ThreadHandle thread = Service().StartThread(
      [](void* argument) -> std::uint32_t {
        Both& b = *static_cast<Both*>(argument);
        Service().WaitForEvent(b.waiter->release, kInfinite);
        Service().RaiseEvent(b.done);
        return 0;
      },
      &both);
  ASSERT_NE(thread, nullptr);
  Service().CloseThread(thread);
  EXPECT_TRUE(Service().RaiseEvent(waiter.release));
  EXPECT_EQ(Service().WaitForEvent(done, kInfinite), WaitResult::kSignaled);
  // RaiseEvent is the thread's last use of anything here but its own stack;
  // the event is closed only once the thread's wait on it is over.
  Service().CloseEvent(waiter.release);
  Service().CloseEvent(done);
}

TEST(ThreadsContractTest, AutoResetEventsPassOneSignalPerRaise) {
  struct Step {
    const char* name;
    bool initially;
    int raises;
    WaitResult first;
    WaitResult second;
  };
  const Step steps[] = {
      {"created clear", false, 0, WaitResult::kTimeout, WaitResult::kTimeout},
      {"created set", true, 0, WaitResult::kSignaled, WaitResult::kTimeout},
      {"raised once", false, 1, WaitResult::kSignaled, WaitResult::kTimeout},
      {"raised twice before a wait is one signal", false, 2, WaitResult::kSignaled,
       WaitResult::kTimeout},
  };
  for (const Step& step : steps) {
    EventHandle event = Service().CreateAutoResetEvent(step.initially);
    ASSERT_NE(event, nullptr) << step.name;
    for (int i = 0; i < step.raises; ++i) EXPECT_TRUE(Service().RaiseEvent(event)) << step.name;
    EXPECT_EQ(Service().WaitForEvent(event, 0), step.first) << step.name;
    EXPECT_EQ(Service().WaitForEvent(event, 1), step.second) << step.name;
    Service().CloseEvent(event);
  }
}

TEST(ThreadsContractTest, RaiseWakesAThreadWaitingWithoutEnd) {
  Waiter waiter;
  waiter.release = Service().CreateAutoResetEvent(false);
  waiter.code = 7;
  ThreadHandle thread = Service().StartThread(&WaitThenEnd, &waiter);
  ASSERT_NE(thread, nullptr);
  Service().SleepFor(1);
  EXPECT_TRUE(Service().RaiseEvent(waiter.release));
  EXPECT_EQ(Service().WaitForThread(thread, kInfinite), WaitResult::kSignaled);
  // The waiter used the signal up.
  EXPECT_EQ(Service().WaitForEvent(waiter.release, 0), WaitResult::kTimeout);
  Service().CloseThread(thread);
  Service().CloseEvent(waiter.release);
}

TEST(ThreadsContractTest, NullHandlesFailWithoutHarm) {
  EXPECT_EQ(Service().StartThread(nullptr, nullptr), nullptr);
  EXPECT_EQ(Service().WaitForThread(nullptr, 0), WaitResult::kFailed);
  EXPECT_EQ(Service().WaitForEvent(nullptr, 0), WaitResult::kFailed);
  EXPECT_FALSE(Service().RaiseEvent(nullptr));
  EXPECT_FALSE(Service().SuspendThread(nullptr));
  EXPECT_FALSE(Service().TerminateThread(nullptr, 1));
  std::uint32_t code = 5;
  EXPECT_FALSE(Service().ThreadExitCode(nullptr, &code));
  Service().CloseThread(nullptr);
  Service().CloseEvent(nullptr);
}

// A thread that says when it is running, then waits for `release`.
struct BlockedThread {
  EventHandle running = nullptr;
  EventHandle release = nullptr;
};

std::uint32_t SignalThenWait(void* argument) {
  BlockedThread& blocked = *static_cast<BlockedThread*>(argument);
  Service().RaiseEvent(blocked.running);
  Service().WaitForEvent(blocked.release, kInfinite);
  return 1;
}

// What Stop does last: suspend, then terminate with an exit code of its
// choosing, whatever the thread was doing. (Stop only does so to a thread
// that has run for a while; Wine cannot terminate one still starting up.)
TEST(ThreadsContractTest, TerminatedThreadEndsWithTheCodeGiven) {
  // Static: on the native model the thread runs on after being reported
  // ended and still uses its events when released below.
  static BlockedThread blocked;
  if (blocked.running == nullptr) {
    blocked.running = Service().CreateAutoResetEvent(false);
    blocked.release = Service().CreateAutoResetEvent(false);
  }
  ThreadHandle thread = Service().StartThread(&SignalThenWait, &blocked);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(Service().WaitForEvent(blocked.running, kInfinite), WaitResult::kSignaled);
  Service().SuspendThread(thread);  // not possible natively; not needed to terminate
  const std::uint32_t terminated = static_cast<std::uint32_t>(-10);
  EXPECT_TRUE(Service().TerminateThread(thread, terminated));
  EXPECT_EQ(Service().WaitForThread(thread, kInfinite), WaitResult::kSignaled);
  std::uint32_t exit_code = 0;
  EXPECT_TRUE(Service().ThreadExitCode(thread, &exit_code));
  EXPECT_EQ(exit_code, terminated);
  Service().CloseThread(thread);
  Service().RaiseEvent(blocked.release);
}

TEST(PortableThreadsTest, SuspendIsNotAvailable) {
  Waiter waiter;
  waiter.release = Service().CreateAutoResetEvent(false);
  ThreadHandle thread = Service().StartThread(&WaitThenEnd, &waiter);
  ASSERT_NE(thread, nullptr);
  EXPECT_FALSE(Service().SuspendThread(thread));
  Service().RaiseEvent(waiter.release);
  EXPECT_EQ(Service().WaitForThread(thread, kInfinite), WaitResult::kSignaled);
  Service().CloseThread(thread);
  Service().CloseEvent(waiter.release);
}

TEST(PortableThreadsTest, TerminatedThreadRunsOnButKeepsTheCodeGiven) {
  static Waiter waiter;
  if (waiter.release == nullptr) waiter.release = Service().CreateAutoResetEvent(false);
  waiter.code = 99;
  waiter.past_wait.store(false);
  ThreadHandle thread = Service().StartThread(&WaitThenEnd, &waiter);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(Service().TerminateThread(thread, 1234));
  Service().RaiseEvent(waiter.release);
  while (!waiter.past_wait.load()) Service().SleepFor(1);
  std::uint32_t exit_code = 0;
  EXPECT_TRUE(Service().ThreadExitCode(thread, &exit_code));
  EXPECT_EQ(exit_code, 1234u);
  Service().CloseThread(thread);
}

}  // namespace
}  // namespace corvel::platform
