#include "push_host_window.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "corvel/corvel.h"

namespace corvel::e2e {
namespace {

const wchar_t kClassName[] = L"CorvelE2ePushHostWindow";

using PreciseTimeFn = VOID(WINAPI*)(LPFILETIME);

PreciseTimeFn PreciseTime() {
  // Looked up rather than linked, so the host also starts where the call is
  // missing (it came with Windows 8); the coarse clock stands in there.
  static const PreciseTimeFn fn = reinterpret_cast<PreciseTimeFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
  return fn;
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == CORVEL_PUSH_MESSAGE) {
    PushDeliveries().push_back(
        {window, static_cast<std::uint32_t>(wparam), lparam, UnixMicroseconds()});
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void RegisterClassOnce() {
  static const bool registered = [] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = WindowProc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kClassName;
    return RegisterClassExW(&window_class) != 0;
  }();
  if (!registered) throw std::runtime_error("RegisterClassExW failed");
}

}  // namespace

std::vector<PushDelivery>& PushDeliveries() {
  static std::vector<PushDelivery> deliveries;
  return deliveries;
}

PushWindow::PushWindow() {
  RegisterClassOnce();
  // Message-only: the tests run without a display, and posts reach such a
  // window as they reach any other.
  handle_ = CreateWindowExW(0, kClassName, L"push test host", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  if (handle_ == nullptr) {
    throw std::runtime_error("CreateWindowExW failed with " + std::to_string(GetLastError()));
  }
}

PushWindow::~PushWindow() {
  if (handle_ != nullptr) DestroyWindow(handle_);
}

std::vector<std::uint32_t> PushWindow::Ids() const {
  std::vector<std::uint32_t> ids;
  for (const PushDelivery& delivery : PushDeliveries()) {
    if (delivery.window == handle_) ids.push_back(delivery.id);
  }
  return ids;
}

bool PumpUntil(const std::function<bool()>& done, DWORD limit_ms) {
  const ULONGLONG deadline = GetTickCount64() + limit_ms;
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
      if (done()) return true;
    }
    if (done()) return true;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    // Wakes for posted messages and timers alike (the library's reconnection
    // timer arrives as WM_TIMER on this thread), and every few milliseconds
    // in any case, for a done() that another thread makes true.
    const DWORD wait = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 10));
    MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_ALLINPUT);
  }
}

void PumpFor(DWORD ms) {
  PumpUntil([] { return false; }, ms);
}

std::int64_t UnixMicroseconds() {
  FILETIME now;
  if (PreciseTime() != nullptr) {
    PreciseTime()(&now);
  } else {
    GetSystemTimeAsFileTime(&now);
  }
  const std::int64_t ticks =
      (static_cast<std::int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // 100 ns units since 1601; 11644473600 s lie between 1601 and 1970.
  return ticks / 10 - 11644473600LL * 1000000;
}

}  // namespace corvel::e2e
