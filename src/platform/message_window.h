#ifndef CORVEL_PLATFORM_MESSAGE_WINDOW_H_
#define CORVEL_PLATFORM_MESSAGE_WINDOW_H_

#include <cstdint>

#include "platform/window_handle.h"

namespace corvel::platform {

// Receives every message that reaches a message-only window, on the thread
// that owns the window, before the default window procedure answers it.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void OnWindowMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                               std::intptr_t lParam) = 0;
};

// The Windows user-interface services of the push channel: one window class
// of its own ("SingleThreadProxyWindowClass": CS_HREDRAW | CS_VREDRAW |
// CS_DBLCLKS, arrow cursor, window-colour background), message-only windows
// of it (parent HWND_MESSAGE, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS |
// WS_CLIPCHILDREN), posted messages and timers. A window's procedure hands
// each message to its sink and always returns what DefWindowProcW answers.
// Posting and IsWindow are safe from any thread; creating, destroying and
// the timers belong to the window's thread.
class MessageWindows {
 public:
  MessageWindows() = default;
  MessageWindows(const MessageWindows&) = delete;
  MessageWindows& operator=(const MessageWindows&) = delete;
  virtual ~MessageWindows() = default;

  // Registers the class when it is not registered yet and creates one
  // window of it on the calling thread, bound to `sink` (which must outlive
  // the window or be detached by DestroyMessageWindow). Null on failure.
  virtual WindowHandle CreateMessageWindow(MessageSink* sink) = 0;

  // On the window's thread: DestroyWindow, true when it went. From any other
  // thread a window cannot be destroyed; the sink is detached at once (no
  // further message reaches it, and none of the library's code runs for the
  // window again) and the window is asked to close itself on its own thread.
  // Then false.
  virtual bool DestroyMessageWindow(WindowHandle window) = 0;

  // UnregisterClassW of the class; false while a window of it exists or when
  // it was not registered. The next CreateMessageWindow registers it again.
  virtual bool UnregisterWindowClass() = 0;

  // IsWindow: whether the handle names an existing window.
  virtual bool IsWindow(WindowHandle window) = 0;

  // PostMessageA and PostMessageW: false when the message was not queued
  // (no such window, or its queue is full).
  virtual bool PostMessageNarrow(WindowHandle window, std::uint32_t message,
                                 std::uintptr_t wParam, std::intptr_t lParam) = 0;
  virtual bool PostMessageWide(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                               std::intptr_t lParam) = 0;

  // SetTimer without a callback: WM_TIMER with `id` after `milliseconds`,
  // and again each period until KillTimer. Setting a timer that exists
  // restarts it with the new period.
  virtual bool SetTimer(WindowHandle window, std::uintptr_t id, std::uint32_t milliseconds) = 0;
  virtual bool KillTimer(WindowHandle window, std::uintptr_t id) = 0;

  // The host's message loop in small: dispatches the messages pending for
  // the calling thread's windows, timers that are due included; when there
  // were none, waits up to `milliseconds` for one and dispatches what came.
  // Returns how many were dispatched. The library itself never pumps (the
  // host's thread does); tests call this as the host would.
  virtual int DispatchPendingMessages(std::uint32_t milliseconds) = 0;
};

// The window message the library's timers arrive as (WM_TIMER).
inline constexpr std::uint32_t kWindowMessageTimer = 0x0113;

// The window services in use: the platform's own unless a test installed
// others.
MessageWindows& GetMessageWindows();

// Installs `replacement` (null restores the platform's own) and returns the
// one it replaces. For tests; not safe while other threads use the service.
MessageWindows* SetMessageWindowsForTesting(MessageWindows* replacement);

// The platform's own services, defined by the backend the build compiles:
// user32, or an in-process model with one message queue per window.
MessageWindows& PlatformMessageWindows();

}  // namespace corvel::platform

#endif  // CORVEL_PLATFORM_MESSAGE_WINDOW_H_
