// user32's message-only windows. The window procedure hands every message
// to the sink kept in the window's user data and always answers with
// DefWindowProcW. The class is registered on first use and unregistered
// when the last owner asks for it.

#include <windows.h>

#include "platform/message_window.h"
#include "platform/never_destroyed.h"

namespace corvel::platform {
namespace {

static_assert(kWindowMessageTimer == WM_TIMER);

constexpr wchar_t kClassName[] = L"SingleThreadProxyWindowClass";
constexpr DWORD kWindowStyle = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;

// Any address inside this module names it to GetModuleHandleExW.
const char kModuleAnchor = 0;

// Guards g_registered; statically initialised, never torn down.
SRWLOCK g_class_lock = SRWLOCK_INIT;
bool g_registered = false;

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&kModuleAnchor), &module);
  return module;
}

HWND Native(WindowHandle window) { return reinterpret_cast<HWND>(window); }

LRESULT CALLBACK ProxyWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* sink = reinterpret_cast<MessageSink*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (sink != nullptr) {
    sink->OnWindowMessage(reinterpret_cast<WindowHandle>(window), message, wParam, lParam);
  }
  if (message == WM_NCDESTROY) SetWindowLongPtrW(window, GWLP_USERDATA, 0);
  return DefWindowProcW(window, message, wParam, lParam);
}

// Under g_class_lock.
bool EnsureClassLocked(HINSTANCE module) {
  if (g_registered) return true;
  WNDCLASSEXW klass = {};
  klass.cbSize = sizeof(klass);
  klass.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
  klass.lpfnWndProc = &ProxyWindowProc;
  klass.hInstance = module;
  klass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  klass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  klass.lpszClassName = kClassName;
  if (RegisterClassExW(&klass) != 0) {
    g_registered = true;
    return true;
  }
  if (GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
  // Left behind by an earlier load of this module whose window could not be
  // destroyed. It is usable when its procedure is this one; otherwise it is
  // replaced, which works once no window of it is left.
  WNDCLASSEXW existing = {};
  existing.cbSize = sizeof(existing);
  if (GetClassInfoExW(module, kClassName, &existing) && existing.lpfnWndProc == &ProxyWindowProc) {
    g_registered = true;
    return true;
  }
  if (!UnregisterClassW(kClassName, module) || RegisterClassExW(&klass) == 0) return false;
  g_registered = true;
  return true;
}

class Win32MessageWindows final : public MessageWindows {
 public:
  WindowHandle CreateMessageWindow(MessageSink* sink) override {
    const HINSTANCE module = ThisModule();
    AcquireSRWLockExclusive(&g_class_lock);
    const bool registered = EnsureClassLocked(module);
    ReleaseSRWLockExclusive(&g_class_lock);
    if (!registered) return nullptr;
    HWND window = CreateWindowExW(0, kClassName, nullptr, kWindowStyle, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, HWND_MESSAGE,
                                  nullptr, module, nullptr);
    if (window == nullptr) return nullptr;
    // Bound after creation: the messages of creation itself need no owner.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(sink));
    return reinterpret_cast<WindowHandle>(window);
  }

  bool DestroyMessageWindow(WindowHandle handle) override {
    HWND window = Native(handle);
    if (window == nullptr) return false;
    const DWORD owner = GetWindowThreadProcessId(window, nullptr);
    if (owner == 0) return false;
    if (owner == GetCurrentThreadId()) return DestroyWindow(window) != FALSE;
    // Another thread's window (the module is unloading on a thread of its
    // own): detach it from our code so that nothing of ours runs for it
    // again, and let its owner close it through the default procedure.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcW));
    PostMessageW(window, WM_CLOSE, 0, 0);
    return false;
  }

  bool UnregisterWindowClass() override {
    AcquireSRWLockExclusive(&g_class_lock);
    bool done = false;
    if (g_registered && UnregisterClassW(kClassName, ThisModule())) {
      g_registered = false;
      done = true;
    }
    ReleaseSRWLockExclusive(&g_class_lock);
    return done;
  }

  bool IsWindow(WindowHandle window) override {
    return window != nullptr && ::IsWindow(Native(window)) != FALSE;
  }

  bool PostMessageNarrow(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                         std::intptr_t lParam) override {
    return ::PostMessageA(Native(window), message, wParam, lParam) != FALSE;
  }

  bool PostMessageWide(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam) override {
    return ::PostMessageW(Native(window), message, wParam, lParam) != FALSE;
  }

  bool SetTimer(WindowHandle window, std::uintptr_t id, std::uint32_t milliseconds) override {
    return ::SetTimer(Native(window), id, milliseconds, nullptr) != 0;
  }

  bool KillTimer(WindowHandle window, std::uintptr_t id) override {
    return ::KillTimer(Native(window), id) != FALSE;
  }

  int DispatchPendingMessages(std::uint32_t milliseconds) override {
    int dispatched = Drain();
    if (dispatched == 0 && milliseconds != 0) {
      MsgWaitForMultipleObjectsEx(0, nullptr, milliseconds, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      dispatched = Drain();
    }
    return dispatched;
  }

 private:
  static int Drain() {
    int dispatched = 0;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      DispatchMessageW(&message);
      ++dispatched;
    }
    return dispatched;
  }
};

}  // namespace

MessageWindows& PlatformMessageWindows() {
  static NeverDestroyed<Win32MessageWindows> windows;
  return windows.get();
}

}  // namespace corvel::platform
