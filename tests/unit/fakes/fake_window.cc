#include "fakes/fake_window.h"

#include <utility>

namespace corvel::fakes {

platform::WindowHandle FakeWindows::NewHandleLocked() {
  const auto handle = reinterpret_cast<platform::WindowHandle>(next_handle_);
  next_handle_ += 0x10;
  return handle;
}

platform::WindowHandle FakeWindows::AddHostWindow() {
  std::lock_guard<std::mutex> lock(mutex_);
  const platform::WindowHandle handle = NewHandleLocked();
  windows_[handle] = Window{};
  return handle;
}

int FakeWindows::Pump() {
  int delivered = 0;
  for (;;) {
    PostedMessage next;
    platform::MessageSink* sink = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) break;
      next = queue_.front();
      queue_.pop_front();
      const auto found = windows_.find(next.window);
      if (found == windows_.end()) continue;  // destroyed since
      sink = found->second.sink;
    }
    if (sink != nullptr) {
      sink->OnWindowMessage(next.window, next.message, next.wParam, next.lParam);
      ++delivered;
    }
  }
  return delivered;
}

bool FakeWindows::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Pump();
    if (done()) {
      // What was posted before it came true is delivered too.
      Pump();
      return true;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_.empty() &&
        !posted_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) {
      lock.unlock();
      Pump();
      return done();
    }
  }
}

bool FakeWindows::FireTimer(platform::WindowHandle window, std::uintptr_t id) {
  platform::MessageSink* sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = windows_.find(window);
    if (found == windows_.end() || found->second.timers.count(id) == 0) return false;
    sink = found->second.sink;
  }
  if (sink != nullptr) sink->OnWindowMessage(window, platform::kWindowMessageTimer, id, 0);
  return true;
}

std::vector<PostedMessage> FakeWindows::posts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return posts_;
}

std::vector<PostedMessage> FakeWindows::PostsTo(platform::WindowHandle window) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<PostedMessage> found;
  for (const PostedMessage& post : posts_) {
    if (post.window == window) found.push_back(post);
  }
  return found;
}

std::vector<PostedMessage> FakeWindows::PostsOf(std::uint32_t message) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<PostedMessage> found;
  for (const PostedMessage& post : posts_) {
    if (post.message == message) found.push_back(post);
  }
  return found;
}

std::vector<TimerCall> FakeWindows::timer_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timer_calls_;
}

bool FakeWindows::TimerIsSet(platform::WindowHandle window, std::uintptr_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = windows_.find(window);
  return found != windows_.end() && found->second.timers.count(id) != 0;
}

std::size_t FakeWindows::created_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return created_;
}

std::size_t FakeWindows::live_window_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  for (const auto& [handle, window] : windows_) count += window.sink != nullptr ? 1 : 0;
  return count;
}

std::size_t FakeWindows::queued_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

std::vector<std::string> FakeWindows::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::thread::id FakeWindows::creating_thread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return creating_thread_;
}

platform::WindowHandle FakeWindows::CreateMessageWindow(platform::MessageSink* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("Create");
  if (fail_create) return nullptr;
  const platform::WindowHandle handle = NewHandleLocked();
  windows_[handle] = Window{sink, {}};
  ++created_;
  creating_thread_ = std::this_thread::get_id();
  return handle;
}

bool FakeWindows::DestroyMessageWindow(platform::WindowHandle window) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("Destroy");
  return windows_.erase(window) != 0;
}

bool FakeWindows::UnregisterWindowClass() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("Unregister");
  return true;
}

bool FakeWindows::IsWindow(platform::WindowHandle window) {
  std::lock_guard<std::mutex> lock(mutex_);
  return windows_.count(window) != 0;
}

bool FakeWindows::Post(platform::WindowHandle window, std::uint32_t message,
                       std::uintptr_t wParam, std::intptr_t lParam, bool wide) {
  std::lock_guard<std::mutex> lock(mutex_);
  const PostedMessage post{window, message, wParam, lParam, wide};
  const auto found = windows_.find(window);
  if (found == windows_.end()) return false;
  posts_.push_back(post);
  if (found->second.sink != nullptr) {
    queue_.push_back(post);
    posted_.notify_all();
  }
  return true;
}

bool FakeWindows::PostMessageNarrow(platform::WindowHandle window, std::uint32_t message,
                                    std::uintptr_t wParam, std::intptr_t lParam) {
  return Post(window, message, wParam, lParam, false);
}

bool FakeWindows::PostMessageWide(platform::WindowHandle window, std::uint32_t message,
                                  std::uintptr_t wParam, std::intptr_t lParam) {
  return Post(window, message, wParam, lParam, true);
}

bool FakeWindows::SetTimer(platform::WindowHandle window, std::uintptr_t id,
                           std::uint32_t milliseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  timer_calls_.push_back(TimerCall{true, window, id, milliseconds});
  const auto found = windows_.find(window);
  if (found == windows_.end()) return false;
  found->second.timers.insert(id);
  return true;
}

bool FakeWindows::KillTimer(platform::WindowHandle window, std::uintptr_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  timer_calls_.push_back(TimerCall{false, window, id, 0});
  const auto found = windows_.find(window);
  return found != windows_.end() && found->second.timers.erase(id) != 0;
}

int FakeWindows::DispatchPendingMessages(std::uint32_t milliseconds) {
  int delivered = Pump();
  if (delivered != 0 || milliseconds == 0) return delivered;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    posted_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                     [this] { return !queue_.empty(); });
  }
  return Pump();
}

}  // namespace corvel::fakes
