#ifndef CORVEL_TESTS_UNIT_FAKES_RECORDING_SINK_H_
#define CORVEL_TESTS_UNIT_FAKES_RECORDING_SINK_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/message_window.h"

namespace corvel::fakes {

// One message a window received.
struct SeenMessage {
  std::uint32_t message;
  std::uintptr_t wParam;
  std::intptr_t lParam;
};

// Records timers and the messages of the library's own range that reach a
// window of the platform's; the system sends windows messages of its own as
// well, which are left out. Safe to read from another thread.
class RecordingSink : public platform::MessageSink {
 public:
  void OnWindowMessage(platform::WindowHandle, std::uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam) override {
    if (message != platform::kWindowMessageTimer && (message < 2000 || message > 4000)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(SeenMessage{message, wParam, lParam});
  }
  std::vector<SeenMessage> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<SeenMessage> seen_;
};

// Dispatches the calling thread's messages of the platform's windows until
// `done()`, or false after the generous limit.
template <typename Done>
bool DispatchUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    platform::PlatformMessageWindows().DispatchPendingMessages(20);
  }
  return true;
}

}  // namespace corvel::fakes

#endif  // CORVEL_TESTS_UNIT_FAKES_RECORDING_SINK_H_
