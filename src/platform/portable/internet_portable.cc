// The native build has no WinINet. Every call fails with a last error that
// says so, so that code reaching the network without a test's fake installed
// fails at once and visibly instead of hanging or crashing. The thread's last
// error itself is real.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "platform/internet.h"
#include "platform/never_destroyed.h"
#include "platform/threads.h"

namespace corvel::platform {
namespace {

thread_local std::uint32_t t_last_error = kErrorSuccess;

// The timer is real, so that its contract holds natively as on Windows: a
// thread that waits out the time unless told to stop first.
class PortableTimer {
 public:
  PortableTimer(std::uint32_t milliseconds, InternetTimerExpiry expire, void* context)
      : thread_([this, milliseconds, expire, context] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                [this] { return cancelled_; })) {
            return;
          }
          lock.unlock();
          expire(context);
        }) {}
  ~PortableTimer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool cancelled_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

class PortableInternet final : public Internet {
 public:
  InternetHandle OpenRoot(const WChar*, std::uint32_t, const WChar*, const WChar*,
                          std::uint32_t) override {
    return Unavailable();
  }
  InternetHandle Connect(InternetHandle, const WChar*, std::uint16_t, const WChar*, const WChar*,
                         std::uint32_t, std::uint32_t, std::uintptr_t) override {
    return Unavailable();
  }
  InternetHandle OpenRequest(InternetHandle, const WChar*, const WChar*, const WChar*,
                             const WChar*, const WChar* const*, std::uint32_t,
                             std::uintptr_t) override {
    return Unavailable();
  }
  // No handle can exist here, so every call on one gets ERROR_INVALID_HANDLE.
  bool AddRequestHeadersWide(InternetHandle, const WChar*, std::uint32_t,
                             std::uint32_t) override {
    return InvalidHandle();
  }
  bool AddRequestHeadersNarrow(InternetHandle, const char*, std::uint32_t,
                               std::uint32_t) override {
    return InvalidHandle();
  }
  bool SendRequest(InternetHandle, const WChar*, std::uint32_t, const void*,
                   std::uint32_t) override {
    return InvalidHandle();
  }
  bool QueryInfoWide(InternetHandle, std::uint32_t, void*, std::uint32_t*,
                     std::uint32_t*) override {
    return InvalidHandle();
  }
  bool QueryInfoNarrow(InternetHandle, std::uint32_t, void*, std::uint32_t*,
                       std::uint32_t*) override {
    return InvalidHandle();
  }
  bool ReadData(InternetHandle, void*, std::uint32_t, std::uint32_t* bytesRead) override {
    if (bytesRead != nullptr) *bytesRead = 0;
    return InvalidHandle();
  }
  bool CloseHandle(InternetHandle) override { return InvalidHandle(); }
  bool SetNumericOption(InternetHandle, std::uint32_t, std::uint32_t) override {
    return InvalidHandle();
  }
  InternetTimerHandle StartTimer(std::uint32_t milliseconds, InternetTimerExpiry expire,
                                 void* context) override {
    if (expire == nullptr) return nullptr;
    try {
      return reinterpret_cast<InternetTimerHandle>(new PortableTimer(milliseconds, expire, context));
    } catch (...) {
      // No memory or no thread.
      return nullptr;
    }
  }
  void CancelTimer(InternetTimerHandle timer) override {
    delete reinterpret_cast<PortableTimer*>(timer);
  }
  bool RunOnOwnThread(std::uint32_t (*work)(void* context), void* context) override {
    // The platform's own threads, never a test's: they keep the module.
    Threads& threads = PlatformThreads();
    const ThreadHandle thread = threads.StartThread(work, context);
    if (thread == nullptr) return false;
    threads.CloseThread(thread);
    return true;
  }

  InternetHandle OpenUrl(InternetHandle, const WChar*, const WChar*, std::uint32_t, std::uint32_t,
                         std::uintptr_t) override {
    return Unavailable();
  }
  std::uint32_t ErrorDialog(WindowHandle, InternetHandle, std::uint32_t, std::uint32_t,
                            void**) override {
    return kErrorCallNotImplemented;
  }
  WindowHandle DesktopWindow() override { return nullptr; }
  std::uint32_t LastError() override { return t_last_error; }
  void SetLastErrorCode(std::uint32_t error) override { t_last_error = error; }

 private:
  static InternetHandle Unavailable() {
    t_last_error = kErrorCallNotImplemented;
    return nullptr;
  }
  static bool InvalidHandle() {
    t_last_error = kErrorInvalidHandle;
    return false;
  }
};

}  // namespace

Internet& PlatformInternet() {
  static NeverDestroyed<PortableInternet> internet;
  return internet.get();
}

}  // namespace corvel::platform
