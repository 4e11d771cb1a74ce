// The contract of the message-window services, run against the platform's
// own: the in-process model natively and user32 under Wine. The test's
// thread owns the windows and pumps, as the host's does.

#include "platform/message_window.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/recording_sink.h"

namespace corvel::platform {
namespace {

MessageWindows& Service() { return PlatformMessageWindows(); }

constexpr std::uintptr_t kTimerId = 3;

using fakes::DispatchUntil;
using fakes::RecordingSink;
using Seen = fakes::SeenMessage;

TEST(MessageWindowsContractTest, PostedMessagesReachTheSinkInOrderOnTheOwnersThread) {
  RecordingSink sink;
  const WindowHandle window = Service().CreateMessageWindow(&sink);
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(Service().IsWindow(window));
  EXPECT_TRUE(Service().PostMessageNarrow(window, 2028, 1, 11));
  // From another thread, as the worker and the lookup post.
  std::thread poster([&] { EXPECT_TRUE(Service().PostMessageWide(window, 3025, 200, 22)); });
  poster.join();
  EXPECT_TRUE(Service().PostMessageNarrow(window, 2029, 3, 2));
  ASSERT_TRUE(DispatchUntil([&] { return sink.seen().size() >= 3; }));
  const auto seen = sink.seen();
  EXPECT_EQ(seen[0].message, 2028u);
  EXPECT_EQ(seen[0].lParam, 11);
  EXPECT_EQ(seen[1].message, 3025u);
  EXPECT_EQ(seen[1].wParam, 200u);
  EXPECT_EQ(seen[2].message, 2029u);
  EXPECT_TRUE(Service().DestroyMessageWindow(window));
  EXPECT_FALSE(Service().IsWindow(window));
  EXPECT_FALSE(Service().PostMessageNarrow(window, 2028, 0, 0));
}

TEST(MessageWindowsContractTest, TimerFiresUntilKilled) {
  RecordingSink sink;
  const WindowHandle window = Service().CreateMessageWindow(&sink);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(Service().SetTimer(window, kTimerId, 1));
  ASSERT_TRUE(DispatchUntil([&] { return !sink.seen().empty(); }));
  EXPECT_EQ(sink.seen()[0].message, kWindowMessageTimer);
  EXPECT_EQ(sink.seen()[0].wParam, kTimerId);
  EXPECT_TRUE(Service().KillTimer(window, kTimerId));
  EXPECT_FALSE(Service().KillTimer(window, kTimerId));
  EXPECT_TRUE(Service().DestroyMessageWindow(window));
}

TEST(MessageWindowsContractTest, ClassIsGivenBackOnceNoWindowIsLeft) {
  RecordingSink sink;
  const WindowHandle first = Service().CreateMessageWindow(&sink);
  const WindowHandle second = Service().CreateMessageWindow(&sink);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_FALSE(Service().UnregisterWindowClass());
  EXPECT_TRUE(Service().DestroyMessageWindow(first));
  EXPECT_TRUE(Service().DestroyMessageWindow(second));
  EXPECT_TRUE(Service().UnregisterWindowClass());
  EXPECT_FALSE(Service().UnregisterWindowClass());
  // And registered again when needed.
  const WindowHandle again = Service().CreateMessageWindow(&sink);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(Service().DestroyMessageWindow(again));
  EXPECT_TRUE(Service().UnregisterWindowClass());
}

// What the proxy relies on when it goes on another thread than its
// window's: the window cannot be destroyed from there, but nothing reaches
// its sink any more, and it goes away on its own thread.
TEST(MessageWindowsContractTest, WindowOfAnotherThreadIsDetachedAndClosesOnItsOwn) {
  RecordingSink sink;
  const WindowHandle window = Service().CreateMessageWindow(&sink);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(Service().PostMessageNarrow(window, 2028, 1, 1));
  bool destroyed = true;
  std::thread other([&] { destroyed = Service().DestroyMessageWindow(window); });
  other.join();
  EXPECT_FALSE(destroyed);
  EXPECT_TRUE(DispatchUntil([&] { return !Service().IsWindow(window); }));
  EXPECT_TRUE(sink.seen().empty()) << "a message reached the sink after it was detached";
}

TEST(MessageWindowsContractTest, NoWindowIsNoWindow) {
  EXPECT_FALSE(Service().IsWindow(nullptr));
  EXPECT_FALSE(Service().DestroyMessageWindow(nullptr));
}

}  // namespace
}  // namespace corvel::platform
