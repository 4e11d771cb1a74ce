#ifndef CORVEL_PUSH_SINGLE_THREAD_PROXY_H_
#define CORVEL_PUSH_SINGLE_THREAD_PROXY_H_

#include <cstdint>
#include <set>

#include "platform/message_window.h"
#include "platform/window_handle.h"

namespace corvel {

// Binds an owner object to a message-only window of its own and hands the
// window messages chosen in messageIds to the owner's OnMessage on the
// window's thread; every message then goes on to the default window
// procedure, whose answer is what the window returns. T provides
//   std::intptr_t OnMessage(std::uint32_t message, std::uintptr_t wParam,
//                           std::intptr_t lParam, bool& handled);
// which must not throw. Everything here runs on the window's thread.
template <typename T>
class CSingleThreadProxy final : private platform::MessageSink {
 public:
  explicit CSingleThreadProxy(T* owner) : owner_(owner) {}
  CSingleThreadProxy(const CSingleThreadProxy&) = delete;
  CSingleThreadProxy& operator=(const CSingleThreadProxy&) = delete;

  // Destroys the window if it still exists and gives the window class back.
  // On a thread other than the window's (the library unloading on one of its
  // own threads) the window cannot be destroyed; it is detached from the
  // owner instead and closes on its own thread.
  ~CSingleThreadProxy() override {
    platform::MessageWindows& windows = platform::GetMessageWindows();
    if (window_ != nullptr && windows.IsWindow(window_)) windows.DestroyMessageWindow(window_);
    window_ = nullptr;
    windows.UnregisterWindowClass();
  }

  // The window last created; it may have been destroyed since.
  platform::WindowHandle window() const { return window_; }

  // Creates the window on the calling thread: its handle, or null.
  platform::WindowHandle Create() {
    window_ = platform::GetMessageWindows().CreateMessageWindow(this);
    return window_;
  }

  // Adds a message to those forwarded; false when it was there already.
  bool AddMessageId(std::uint32_t message) { return message_ids_.insert(message).second; }

  // The message-map hook: offers the message to the owner when it is one
  // of messageIds and the map is the default one (0). `handled` is left
  // false in every case, so the default procedure always answers too.
  bool ProcessWindowMessage(platform::WindowHandle, std::uint32_t message, std::uintptr_t wParam,
                            std::intptr_t lParam, std::intptr_t& result,
                            std::uint32_t messageMapId = 0) {
    if (messageMapId != 0) return false;
    bool handled = false;
    if (message_ids_.count(message) != 0 && owner_ != nullptr) {
      result = owner_->OnMessage(message, wParam, lParam, handled);
    }
    handled = false;
    return handled;
  }

 private:
  void OnWindowMessage(platform::WindowHandle window, std::uint32_t message,
                       std::uintptr_t wParam, std::intptr_t lParam) override {
    std::intptr_t result = 0;
    ProcessWindowMessage(window, message, wParam, lParam, result);
  }

  T* const owner_;
  std::set<std::uint32_t> message_ids_;
  platform::WindowHandle window_ = nullptr;
};

}  // namespace corvel

#endif  // CORVEL_PUSH_SINGLE_THREAD_PROXY_H_
