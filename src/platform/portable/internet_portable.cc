// The native build has no WinINet. Every call fails with a last error that
// says so, so that code reaching the network without a test's fake installed
// fails at once and visibly instead of hanging or crashing. The thread's last
// error itself is real.

#include "platform/internet.h"
#include "platform/never_destroyed.h"
#include "platform/threads.h"
#include "platform/timer_thread.h"

namespace corvel::platform {
namespace {

thread_local std::uint32_t t_last_error = kErrorSuccess;

bool RunDetached(std::uint32_t (*work)(void* context), void* context) {
  // The platform's own threads, never a test's: they keep the module.
  Threads& threads = PlatformThreads();
  const ThreadHandle thread = threads.StartThread(work, context);
  if (thread == nullptr) return false;
  threads.CloseThread(thread);
  return true;
}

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
  bool QueryDataAvailable(InternetHandle, std::uint32_t* bytesAvailable) override {
    if (bytesAvailable != nullptr) *bytesAvailable = 0;
    return InvalidHandle();
  }
  bool CloseHandle(InternetHandle) override { return InvalidHandle(); }
  bool SetNumericOption(InternetHandle, std::uint32_t, std::uint32_t) override {
    return InvalidHandle();
  }
  // The timers are real, so that their contract holds natively as on
  // Windows.
  InternetTimerHandle StartTimer(std::uint32_t milliseconds, InternetTimerExpiry expire,
                                 void* context) override {
    return timers_.Start(milliseconds, expire, context);
  }
  void CancelTimer(InternetTimerHandle timer) override { timers_.Cancel(timer); }
  bool RunOnOwnThread(std::uint32_t (*work)(void* context), void* context) override {
    return RunDetached(work, context);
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

  TimerThread timers_{&RunDetached};
};

}  // namespace

Internet& PlatformInternet() {
  static NeverDestroyed<PortableInternet> internet;
  return internet.get();
}

}  // namespace corvel::platform
