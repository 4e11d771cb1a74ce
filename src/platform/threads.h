#ifndef CORVEL_PLATFORM_THREADS_H_
#define CORVEL_PLATFORM_THREADS_H_

#include <cstdint>

namespace corvel::platform {

// A kernel thread and an auto-reset event, as the Windows handles to them.
// Opaque to the core; null means "no handle".
struct ThreadObject;
using ThreadHandle = ThreadObject*;
struct EventObject;
using EventHandle = EventObject*;

// A wait of kInfinite never times out (INFINITE).
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
// The exit code of a thread that is still running (STILL_ACTIVE).
inline constexpr std::uint32_t kStillActive = 259;

enum class WaitResult {
  kSignaled,  // WAIT_OBJECT_0: the thread has ended, or the event was set (and is now reset)
  kTimeout,   // WAIT_TIMEOUT
  kFailed,    // WAIT_FAILED, a null handle included
};

// What a new thread runs; its return value becomes the thread's exit code.
using ThreadStart = std::uint32_t (*)(void* argument);

// Threads and auto-reset events. Every method is safe from any thread; a
// handle is closed exactly once, by its owner, when no other call uses it.
class Threads {
 public:
  Threads() = default;
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
  virtual ~Threads() = default;

  // CreateThread with the default stack size, running at once: a handle the
  // caller closes with CloseThread, or null when no thread could be made.
  // On Windows the thread holds a reference to the module that contains the
  // library for as long as it runs and leaves through
  // FreeLibraryAndExitThread, so the host cannot unmap the code under it.
  virtual ThreadHandle StartThread(ThreadStart start, void* argument) = 0;

  // WaitForSingleObject on the thread: kSignaled once it has ended.
  virtual WaitResult WaitForThread(ThreadHandle thread, std::uint32_t milliseconds) = 0;

  // SuspendThread: false when the thread could not be suspended. The
  // native build cannot suspend a thread and always answers false.
  virtual bool SuspendThread(ThreadHandle thread) = 0;

  // TerminateThread: ends the thread at once with `exitCode`; nothing it
  // holds is released (a terminated Windows thread keeps its module
  // reference). The native build cannot end a thread from outside: it
  // detaches it, reports it ended with `exitCode`, and lets it run on to its
  // own end, whose result is then ignored. Use it only as a last resort.
  virtual bool TerminateThread(ThreadHandle thread, std::uint32_t exitCode) = 0;

  // GetExitCodeThread: kStillActive while the thread runs.
  virtual bool ThreadExitCode(ThreadHandle thread, std::uint32_t* exitCode) = 0;

  // CloseHandle on a thread handle; a thread still running goes on running.
  // A null handle is ignored.
  virtual void CloseThread(ThreadHandle thread) = 0;

  // CreateEventW with automatic reset: a handle the caller closes with
  // CloseEvent, or null on failure.
  virtual EventHandle CreateAutoResetEvent(bool initiallySignaled) = 0;

  // SetEvent: one waiter (now or later) sees it, and the wait resets it.
  virtual bool RaiseEvent(EventHandle event) = 0;

  // WaitForSingleObject on the event; a wait of 0 only looks (and resets
  // the event when it was set).
  virtual WaitResult WaitForEvent(EventHandle event, std::uint32_t milliseconds) = 0;

  // CloseHandle on an event; nobody may be waiting on it. Null is ignored.
  virtual void CloseEvent(EventHandle event) = 0;

  // Sleep.
  virtual void SleepFor(std::uint32_t milliseconds) = 0;
};

// The thread service in use: the platform's own unless a test installed
// another.
Threads& GetThreads();

// Installs `replacement` (null restores the platform's own) and returns the
// one it replaces. For tests; not safe while other threads use the service.
Threads* SetThreadsForTesting(Threads* replacement);

// The platform's own service, defined by the backend the build compiles:
// Windows threads and events, or std::thread and condition variables.
Threads& PlatformThreads();

}  // namespace corvel::platform

#endif  // CORVEL_PLATFORM_THREADS_H_
