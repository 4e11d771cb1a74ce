// Windows threads and events. Every thread started here holds a reference
// to the module that contains this code while it runs: the host may unload
// the library while a worker is still inside it, and the reference keeps the
// code mapped until the thread leaves through FreeLibraryAndExitThread.

#include <windows.h>

#include <new>

#include "platform/threads.h"
#include "platform/never_destroyed.h"

namespace corvel::platform {
namespace {

static_assert(kInfinite == INFINITE);
static_assert(kStillActive == STILL_ACTIVE);

// Any address inside this module names it to GetModuleHandleExW.
const char kModuleAnchor = 0;

struct StartBlock {
  ThreadStart start;
  void* argument;
  HMODULE module;  // the reference the thread gives back when it leaves
};

DWORD WINAPI ThreadMain(LPVOID parameter) {
  // Copied out and freed first, so that a thread ended by TerminateThread
  // leaves nothing of ours behind but its module reference.
  const StartBlock block = *static_cast<StartBlock*>(parameter);
  delete static_cast<StartBlock*>(parameter);
  const DWORD code = block.start(block.argument);
  if (block.module != nullptr) FreeLibraryAndExitThread(block.module, code);
  return code;
}

HANDLE Native(ThreadHandle handle) { return reinterpret_cast<HANDLE>(handle); }
HANDLE Native(EventHandle handle) { return reinterpret_cast<HANDLE>(handle); }

WaitResult Wait(HANDLE handle, std::uint32_t milliseconds) {
  if (handle == nullptr) return WaitResult::kFailed;
  switch (WaitForSingleObject(handle, milliseconds)) {
    case WAIT_OBJECT_0:
      return WaitResult::kSignaled;
    case WAIT_TIMEOUT:
      return WaitResult::kTimeout;
    default:
      return WaitResult::kFailed;
  }
}

class Win32Threads final : public Threads {
 public:
  ThreadHandle StartThread(ThreadStart start, void* argument) override {
    if (start == nullptr) return nullptr;
    StartBlock* block = new (std::nothrow) StartBlock{start, argument, nullptr};
    if (block == nullptr) return nullptr;
    // Without the unchanged-refcount flag this adds a reference. Should it
    // fail, the thread still runs, only without the protection.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&kModuleAnchor), &block->module)) {
      block->module = nullptr;
    }
    const HMODULE module = block->module;
    HANDLE thread = CreateThread(nullptr, 0, ThreadMain, block, 0, nullptr);
    if (thread == nullptr) {
      delete block;
      if (module != nullptr) FreeLibrary(module);
      return nullptr;
    }
    return reinterpret_cast<ThreadHandle>(thread);
  }

  WaitResult WaitForThread(ThreadHandle thread, std::uint32_t milliseconds) override {
    return Wait(Native(thread), milliseconds);
  }

  bool SuspendThread(ThreadHandle thread) override {
    return thread != nullptr && ::SuspendThread(Native(thread)) != static_cast<DWORD>(-1);
  }

  bool TerminateThread(ThreadHandle thread, std::uint32_t exitCode) override {
    return thread != nullptr && ::TerminateThread(Native(thread), exitCode) != FALSE;
  }

  bool ThreadExitCode(ThreadHandle thread, std::uint32_t* exitCode) override {
    if (thread == nullptr || exitCode == nullptr) return false;
    DWORD code = 0;
    if (!GetExitCodeThread(Native(thread), &code)) return false;
    *exitCode = code;
    return true;
  }

  void CloseThread(ThreadHandle thread) override {
    if (thread != nullptr) CloseHandle(Native(thread));
  }

  EventHandle CreateAutoResetEvent(bool initiallySignaled) override {
    return reinterpret_cast<EventHandle>(
        CreateEventW(nullptr, FALSE, initiallySignaled ? TRUE : FALSE, nullptr));
  }

  bool RaiseEvent(EventHandle event) override {
    return event != nullptr && SetEvent(Native(event)) != FALSE;
  }

  WaitResult WaitForEvent(EventHandle event, std::uint32_t milliseconds) override {
    return Wait(Native(event), milliseconds);
  }

  void CloseEvent(EventHandle event) override {
    if (event != nullptr) CloseHandle(Native(event));
  }

  void SleepFor(std::uint32_t milliseconds) override { Sleep(milliseconds); }
};

}  // namespace

Threads& PlatformThreads() {
  static NeverDestroyed<Win32Threads> threads;
  return threads.get();
}

}  // namespace corvel::platform
