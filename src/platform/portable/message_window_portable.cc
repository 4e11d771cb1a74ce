// Message-only windows modelled in the process, so the native tests run the
// push channel on real threads: each window belongs to the thread that made
// it, posts go to that thread's queue in order, and the owner's
// DispatchPendingMessages hands them to the window's sink, with WM_TIMER for
// timers that are due when the queue is empty. WM_CLOSE reaching a window
// destroys it, as the default window procedure does. Handles are never
// reused, so a stale one names nothing.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/message_window.h"
#include "platform/never_destroyed.h"

namespace corvel::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWindowMessageClose = 0x0010;  // WM_CLOSE
// A thread's queue takes this many posts before PostMessage fails, as on
// Windows.
constexpr std::size_t kQueueLimit = 10000;

struct Posted {
  std::uintptr_t window;
  std::uint32_t message;
  std::uintptr_t wParam;
  std::intptr_t lParam;
};

struct Timer {
  Clock::time_point due;
  std::chrono::milliseconds period;
};

struct Window {
  MessageSink* sink = nullptr;
  std::thread::id owner;
  std::map<std::uintptr_t, Timer> timers;
};

std::uintptr_t Key(WindowHandle window) { return reinterpret_cast<std::uintptr_t>(window); }
WindowHandle Handle(std::uintptr_t key) { return reinterpret_cast<WindowHandle>(key); }

class PortableMessageWindows final : public MessageWindows {
 public:
  WindowHandle CreateMessageWindow(MessageSink* sink) override {
    std::lock_guard<std::mutex> lock(mutex_);
    registered_ = true;
    const std::uintptr_t key = next_key_;
    next_key_ += 0x10;
    Window& window = windows_[key];
    window.sink = sink;
    window.owner = std::this_thread::get_id();
    return Handle(key);
  }

  bool DestroyMessageWindow(WindowHandle handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = windows_.find(Key(handle));
    if (found == windows_.end()) return false;
    if (found->second.owner == std::this_thread::get_id()) {
      windows_.erase(found);
      return true;
    }
    found->second.sink = nullptr;
    PostLocked(found->first, found->second.owner, kWindowMessageClose, 0, 0);
    return false;
  }

  bool UnregisterWindowClass() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!registered_ || !windows_.empty()) return false;
    registered_ = false;
    return true;
  }

  bool IsWindow(WindowHandle window) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return windows_.count(Key(window)) != 0;
  }

  bool PostMessageNarrow(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                         std::intptr_t lParam) override {
    return Post(window, message, wParam, lParam);
  }

  bool PostMessageWide(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam) override {
    return Post(window, message, wParam, lParam);
  }

  bool SetTimer(WindowHandle handle, std::uintptr_t id, std::uint32_t milliseconds) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = windows_.find(Key(handle));
    if (found == windows_.end()) return false;
    const std::chrono::milliseconds period(milliseconds);
    found->second.timers[id] = Timer{Clock::now() + period, period};
    changed_.notify_all();
    return true;
  }

  bool KillTimer(WindowHandle handle, std::uintptr_t id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = windows_.find(Key(handle));
    return found != windows_.end() && found->second.timers.erase(id) != 0;
  }

  int DispatchPendingMessages(std::uint32_t milliseconds) override {
    int dispatched = Drain();
    if (dispatched != 0 || milliseconds == 0) return dispatched;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const std::thread::id self = std::this_thread::get_id();
      while (!HasWorkLocked(self)) {
        Clock::time_point wake = deadline;
        if (const auto next_timer = NextTimerLocked(self)) wake = std::min(wake, *next_timer);
        if (Clock::now() >= deadline) break;
        changed_.wait_until(lock, wake);
      }
    }
    return Drain();
  }

 private:
  bool Post(WindowHandle handle, std::uint32_t message, std::uintptr_t wParam,
            std::intptr_t lParam) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = windows_.find(Key(handle));
    if (found == windows_.end()) return false;
    return PostLocked(found->first, found->second.owner, message, wParam, lParam);
  }

  bool PostLocked(std::uintptr_t key, std::thread::id owner, std::uint32_t message,
                  std::uintptr_t wParam, std::intptr_t lParam) {
    std::deque<Posted>& queue = queues_[owner];
    if (queue.size() >= kQueueLimit) return false;
    queue.push_back(Posted{key, message, wParam, lParam});
    changed_.notify_all();
    return true;
  }

  // A posted message or a due timer waits for `self`.
  bool HasWorkLocked(std::thread::id self) {
    const auto queue = queues_.find(self);
    if (queue != queues_.end() && !queue->second.empty()) return true;
    const auto next_timer = NextTimerLocked(self);
    return next_timer && *next_timer <= Clock::now();
  }

  std::optional<Clock::time_point> NextTimerLocked(std::thread::id self) {
    std::optional<Clock::time_point> next;
    for (const auto& [key, window] : windows_) {
      if (window.owner != self) continue;
      for (const auto& [id, timer] : window.timers) {
        if (!next || timer.due < *next) next = timer.due;
      }
    }
    return next;
  }

  // The next message for the calling thread: a posted one first, else a
  // timer that is due (rescheduled one period on). Messages for windows
  // that are gone are dropped on the way.
  std::optional<Posted> NextLocked(std::thread::id self) {
    const auto queue = queues_.find(self);
    while (queue != queues_.end() && !queue->second.empty()) {
      const Posted posted = queue->second.front();
      queue->second.pop_front();
      if (windows_.count(posted.window) != 0) return posted;
    }
    const Clock::time_point now = Clock::now();
    for (auto& [key, window] : windows_) {
      if (window.owner != self) continue;
      for (auto& [id, timer] : window.timers) {
        if (timer.due <= now) {
          timer.due = now + timer.period;
          return Posted{key, kWindowMessageTimer, id, 0};
        }
      }
    }
    return std::nullopt;
  }

  int Drain() {
    int dispatched = 0;
    const std::thread::id self = std::this_thread::get_id();
    for (;;) {
      MessageSink* sink = nullptr;
      Posted posted{};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::optional<Posted> next = NextLocked(self);
        if (!next) break;
        posted = *next;
        sink = windows_[posted.window].sink;
      }
      // Outside the lock: the sink may post, set timers or destroy windows.
      if (sink != nullptr) {
        sink->OnWindowMessage(Handle(posted.window), posted.message, posted.wParam,
                              posted.lParam);
      }
      if (posted.message == kWindowMessageClose) {
        std::lock_guard<std::mutex> lock(mutex_);
        windows_.erase(posted.window);
      }
      ++dispatched;
    }
    return dispatched;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uintptr_t, Window> windows_;
  std::map<std::thread::id, std::deque<Posted>> queues_;
  std::uintptr_t next_key_ = 0x1000;
  bool registered_ = false;
};

}  // namespace

MessageWindows& PlatformMessageWindows() {
  static NeverDestroyed<PortableMessageWindows> windows;
  return windows.get();
}

}  // namespace corvel::platform
