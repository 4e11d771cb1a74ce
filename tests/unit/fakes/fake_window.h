#ifndef CORVEL_TESTS_UNIT_FAKES_FAKE_WINDOW_H_
#define CORVEL_TESTS_UNIT_FAKES_FAKE_WINDOW_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/scoped_service.h"
#include "platform/message_window.h"

namespace corvel::fakes {

// One message as posted.
struct PostedMessage {
  platform::WindowHandle window = nullptr;
  std::uint32_t message = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
  bool wide = false;  // PostMessageW rather than ...A
};

// One SetTimer or KillTimer call.
struct TimerCall {
  bool set = false;  // SetTimer; else KillTimer
  platform::WindowHandle window = nullptr;
  std::uintptr_t id = 0;
  std::uint32_t milliseconds = 0;
};

// Window services that record what the core does. Windows the core creates
// get a queue: posts to them wait there until the test pumps them (Pump,
// PumpUntil or DispatchPendingMessages), which hands them to the window's
// sink on the pumping thread, as the host's message loop would. Host
// windows made with AddHostWindow only record what is posted to them.
// Timers never fire by themselves: FireTimer delivers WM_TIMER for one that
// is set. Every post is recorded, to any window. Safe from any thread.
class FakeWindows : public platform::MessageWindows {
 public:
  bool fail_create = false;

  // A window of the host's, able to receive posts.
  platform::WindowHandle AddHostWindow();

  // Hands every queued message to its sink: how many.
  int Pump();
  // Pumps until `done()` holds, waiting for posts in between, at most
  // `limit`; whether it held.
  bool PumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Delivers WM_TIMER for a timer that is set: false when it is not set.
  bool FireTimer(platform::WindowHandle window, std::uintptr_t id);

  std::vector<PostedMessage> posts() const;
  std::vector<PostedMessage> PostsTo(platform::WindowHandle window) const;
  std::vector<PostedMessage> PostsOf(std::uint32_t message) const;
  std::vector<TimerCall> timer_calls() const;
  bool TimerIsSet(platform::WindowHandle window, std::uintptr_t id) const;
  std::size_t created_count() const;
  std::size_t live_window_count() const;
  std::size_t queued_count() const;
  std::vector<std::string> calls() const;  // "Create", "Destroy", "Unregister"
  std::thread::id creating_thread() const;

  // platform::MessageWindows
  platform::WindowHandle CreateMessageWindow(platform::MessageSink* sink) override;
  bool DestroyMessageWindow(platform::WindowHandle window) override;
  bool UnregisterWindowClass() override;
  bool IsWindow(platform::WindowHandle window) override;
  bool PostMessageNarrow(platform::WindowHandle window, std::uint32_t message,
                         std::uintptr_t wParam, std::intptr_t lParam) override;
  bool PostMessageWide(platform::WindowHandle window, std::uint32_t message,
                       std::uintptr_t wParam, std::intptr_t lParam) override;
  bool SetTimer(platform::WindowHandle window, std::uintptr_t id,
                std::uint32_t milliseconds) override;
  bool KillTimer(platform::WindowHandle window, std::uintptr_t id) override;
  int DispatchPendingMessages(std::uint32_t milliseconds) override;

 private:
  struct Window {
    platform::MessageSink* sink = nullptr;  // null for a host window
    std::set<std::uintptr_t> timers;
  };

  bool Post(platform::WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
            std::intptr_t lParam, bool wide);
  platform::WindowHandle NewHandleLocked();

  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::map<platform::WindowHandle, Window> windows_;
  std::deque<PostedMessage> queue_;
  std::vector<PostedMessage> posts_;
  std::vector<TimerCall> timer_calls_;
  std::vector<std::string> calls_;
  std::size_t created_ = 0;
  std::thread::id creating_thread_;
  std::uintptr_t next_handle_ = 0x5000;
};

}  // namespace corvel::fakes

#endif  // CORVEL_TESTS_UNIT_FAKES_FAKE_WINDOW_H_
