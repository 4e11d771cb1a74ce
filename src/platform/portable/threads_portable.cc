// Threads and auto-reset events on std::thread and condition variables, so
// that the native tests run worker threads for real. Two Windows operations
// have no portable counterpart: a thread cannot be suspended (SuspendThread
// answers false), and it cannot be ended from outside (TerminateThread
// detaches it and reports the exit code it was given; the thread runs on
// to its own end, and what it returns then is ignored).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/threads.h"
#include "platform/never_destroyed.h"

namespace corvel::platform {

// What a running thread and its handle share; the thread keeps it alive
// after the handle is closed.
struct ThreadShared {
  std::mutex mutex;
  std::condition_variable ended_changed;
  bool ended = false;
  std::uint32_t exit_code = kStillActive;
};

struct ThreadObject {
  std::shared_ptr<ThreadShared> shared;
  std::thread thread;
};

struct EventObject {
  std::mutex mutex;
  std::condition_variable raised;
  bool signaled = false;
};

namespace {

// Waits on `condition` under `lock` until `ready()` or the timeout.
template <typename Ready>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
               std::uint32_t milliseconds, Ready ready) {
  if (milliseconds == kInfinite) {
    condition.wait(lock, ready);
    return true;
  }
  return condition.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
}

class PortableThreads final : public Threads {
 public:
  ThreadHandle StartThread(ThreadStart start, void* argument) override {
    if (start == nullptr) return nullptr;
    try {
      auto handle = std::make_unique<ThreadObject>();
      handle->shared = std::make_shared<ThreadShared>();
      handle->thread = std::thread([shared = handle->shared, start, argument] {
        const std::uint32_t code = start(argument);
        std::lock_guard<std::mutex> lock(shared->mutex);
        // A thread reported terminated keeps the exit code it was given.
        if (!shared->ended) {
          shared->ended = true;
          shared->exit_code = code;
        }
        shared->ended_changed.notify_all();
      });
      return handle.release();
    } catch (const std::exception&) {
      // std::system_error when no thread can be made, std::bad_alloc.
      return nullptr;
    }
  }

  WaitResult WaitForThread(ThreadHandle thread, std::uint32_t milliseconds) override {
    if (thread == nullptr) return WaitResult::kFailed;
    ThreadShared& shared = *thread->shared;
    std::unique_lock<std::mutex> lock(shared.mutex);
    return WaitUntil(lock, shared.ended_changed, milliseconds, [&] { return shared.ended; })
               ? WaitResult::kSignaled
               : WaitResult::kTimeout;
  }

  bool SuspendThread(ThreadHandle) override { return false; }

  bool TerminateThread(ThreadHandle thread, std::uint32_t exitCode) override {
    if (thread == nullptr) return false;
    {
      std::lock_guard<std::mutex> lock(thread->shared->mutex);
      if (thread->shared->ended) return true;
      thread->shared->ended = true;
      thread->shared->exit_code = exitCode;
      thread->shared->ended_changed.notify_all();
    }
    if (thread->thread.joinable()) thread->thread.detach();
    return true;
  }

  bool ThreadExitCode(ThreadHandle thread, std::uint32_t* exitCode) override {
    if (thread == nullptr || exitCode == nullptr) return false;
    std::lock_guard<std::mutex> lock(thread->shared->mutex);
    *exitCode = thread->shared->exit_code;
    return true;
  }

  void CloseThread(ThreadHandle thread) override {
    if (thread == nullptr) return;
    if (thread->thread.joinable()) {
      bool ended;
      {
        std::lock_guard<std::mutex> lock(thread->shared->mutex);
        ended = thread->shared->ended;
      }
      // An ended thread is past its start routine and about to return, so
      // joining it is quick; one still running goes on by itself.
      if (ended) {
        thread->thread.join();
      } else {
        thread->thread.detach();
      }
    }
    delete thread;
  }

  EventHandle CreateAutoResetEvent(bool initiallySignaled) override {
    EventObject* event = new (std::nothrow) EventObject;
    if (event != nullptr) event->signaled = initiallySignaled;
    return event;
  }

  bool RaiseEvent(EventHandle event) override {
    if (event == nullptr) return false;
    std::lock_guard<std::mutex> lock(event->mutex);
    event->signaled = true;
    // Automatic reset: one waiter takes the signal.
    event->raised.notify_one();
    return true;
  }

  WaitResult WaitForEvent(EventHandle event, std::uint32_t milliseconds) override {
    if (event == nullptr) return WaitResult::kFailed;
    std::unique_lock<std::mutex> lock(event->mutex);
    if (!WaitUntil(lock, event->raised, milliseconds, [&] { return event->signaled; })) {
      return WaitResult::kTimeout;
    }
    event->signaled = false;
    return WaitResult::kSignaled;
  }

  void CloseEvent(EventHandle event) override { delete event; }

  void SleepFor(std::uint32_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
};

}  // namespace

Threads& PlatformThreads() {
  static NeverDestroyed<PortableThreads> threads;
  return threads.get();
}

}  // namespace corvel::platform
