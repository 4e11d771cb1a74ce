// The window services of the platform (user32 under Wine, the in-process
// model natively) and the proxy that binds an owner to one of them, then
// the manager over them with the host's windows receiving its pushes.

#include "platform/message_window.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "fakes/fake_host_modules.h"
#include "fakes/fake_internet.h"
#include "fakes/fake_sockets.h"
#include "fakes/fake_threads.h"
#include "http/permission_gate.h"
#include "push/long_net_mgr.h"
#include "push/push_messages.h"
#include "push/push_test_support.h"
#include "push/single_thread_proxy.h"
#include "push/tracked_threads.h"

namespace corvel {
namespace {

using platform::MessageWindows;
using platform::WindowHandle;

MessageWindows& Service() { return platform::PlatformMessageWindows(); }

struct Seen {
  std::uint32_t message;
  std::uintptr_t wParam;
  std::intptr_t lParam;
};

// Records the messages of the library's own range that reach it; the system
// sends windows messages of its own as well, which are left out.
class RecordingSink : public platform::MessageSink {
 public:
  void OnWindowMessage(WindowHandle, std::uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam) override {
    if (message != platform::kWindowMessageTimer && (message < 2000 || message > 4000)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(Seen{message, wParam, lParam});
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Dispatches until `done()` or the generous limit.
template <typename Done>
bool DispatchUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Service().DispatchPendingMessages(20);
  }
  return true;
}

TEST(MessageWindowTest, PostedMessagesReachTheSinkInOrderOnTheOwnersThread) {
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

TEST(MessageWindowTest, TimerFiresUntilKilled) {
  RecordingSink sink;
  const WindowHandle window = Service().CreateMessageWindow(&sink);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(Service().SetTimer(window, IDT_LONGNET_RECONNECT, 1));
  ASSERT_TRUE(DispatchUntil([&] { return !sink.seen().empty(); }));
  EXPECT_EQ(sink.seen()[0].message, platform::kWindowMessageTimer);
  EXPECT_EQ(sink.seen()[0].wParam, IDT_LONGNET_RECONNECT);
  EXPECT_TRUE(Service().KillTimer(window, IDT_LONGNET_RECONNECT));
  EXPECT_FALSE(Service().KillTimer(window, IDT_LONGNET_RECONNECT));
  EXPECT_TRUE(Service().DestroyMessageWindow(window));
}

TEST(MessageWindowTest, ClassIsGivenBackOnceNoWindowIsLeft) {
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

// An owner that counts what the proxy forwards.
struct CountingOwner {
  std::intptr_t OnMessage(std::uint32_t message, std::uintptr_t, std::intptr_t, bool& handled) {
    handled = true;  // the proxy lets the default procedure answer anyway
    forwarded.push_back(message);
    return 0;
  }
  std::vector<std::uint32_t> forwarded;
};

TEST(SingleThreadProxyTest, ForwardsOnlyTheChosenMessagesAndDestroysItsWindow) {
  CountingOwner owner;
  WindowHandle window = nullptr;
  {
    CSingleThreadProxy<CountingOwner> proxy(&owner);
    EXPECT_TRUE(proxy.AddMessageId(WM_LONGNET_STATUS));
    EXPECT_FALSE(proxy.AddMessageId(WM_LONGNET_STATUS));
    window = proxy.Create();
    ASSERT_NE(window, nullptr);
    Service().PostMessageNarrow(window, WM_LONGNET_FRAME, 0, 0);
    Service().PostMessageNarrow(window, WM_LONGNET_STATUS, 3, 2);
    Service().PostMessageNarrow(window, WM_LONGNET_PUSH, 0, 0);
    ASSERT_TRUE(DispatchUntil([&] { return !owner.forwarded.empty(); }));
    Service().DispatchPendingMessages(0);
    EXPECT_EQ(owner.forwarded, (std::vector<std::uint32_t>{WM_LONGNET_STATUS}));

    std::intptr_t result = 7;
    EXPECT_FALSE(proxy.ProcessWindowMessage(window, WM_LONGNET_STATUS, 1, 0, result, 1));
    EXPECT_EQ(owner.forwarded.size(), 1u);  // another message map: not offered
    EXPECT_FALSE(proxy.ProcessWindowMessage(window, WM_LONGNET_STATUS, 1, 0, result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(owner.forwarded.size(), 2u);
  }
  EXPECT_FALSE(Service().IsWindow(window));
}

TEST(SingleThreadProxyTest, ProxyGoneOnAnotherThreadLeavesAWindowThatReachesNobody) {
  CountingOwner owner;
  auto proxy = std::make_unique<CSingleThreadProxy<CountingOwner>>(&owner);
  proxy->AddMessageId(WM_LONGNET_STATUS);
  fakes::Notification created;
  fakes::Notification destroyed;
  WindowHandle window = nullptr;
  bool closed = false;
  std::size_t forwarded_after = 99;
  std::thread owner_thread([&] {
    window = proxy->Create();
    created.Notify();
    destroyed.Wait();
    // Its owner still has it, detached; whatever arrives now reaches no one,
    // and the close asked for on the way out takes it away.
    Service().PostMessageNarrow(window, WM_LONGNET_STATUS, 3, 2);
    closed = DispatchUntil([&] { return !Service().IsWindow(window); });
    forwarded_after = owner.forwarded.size();
  });
  created.Wait();
  ASSERT_NE(window, nullptr);
  proxy.reset();  // not the window's thread
  destroyed.Notify();
  owner_thread.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(forwarded_after, 0u);
}

// The manager with the platform's own windows: the host's window is one of
// them too, and receives the pushes through its own message loop.
TEST(ManagerOverSystemWindowsTest, PushReachesTheHostsWindow) {
  ResetPermissionGateForTesting();
  fakes::FakeHostModules modules;
  fakes::ScopedHostModules installed_modules(modules);
  fakes::FakeInternet internet;
  fakes::ScopedInternet installed_internet(internet);
  fakes::FakeSockets sockets;
  testing_support::TrackedThreads threads;
  RecordingSink host;
  const WindowHandle host_window = Service().CreateMessageWindow(&host);
  ASSERT_NE(host_window, nullptr);
  {
    CLongNetMgr manager;
    manager.AddMsgRange(host_window, 100, 200);
    fakes::Exchange lookup;
    lookup.name = "lookup";
    lookup.RespondWith(200, "{\"status\":\"ok\",\"ip\":\"127.0.0.1\",\"port\":\"7001\",\"sid\":\"s\"}");
    internet.Expect(lookup);
    ASSERT_EQ(CreateConnectionOn(manager, CORVEL_W("user1")), 0);
    ASSERT_NE(manager.window(), nullptr);
    EXPECT_TRUE(Service().IsWindow(manager.window()));
    ASSERT_TRUE(DispatchUntil([&] { return sockets.sent() == "Get /s\r\n"; }));
    sockets.Deliver(testing_support::Frame(150, 2) + testing_support::Frame(250, 0) +
                    testing_support::Frame(100, 0));
    ASSERT_TRUE(DispatchUntil([&] { return host.seen().size() >= 2; }));
    const auto seen = host.seen();
    EXPECT_EQ(seen[0].message, WM_LONGNET_PUSH);
    EXPECT_EQ(seen[0].wParam, 150u);
    EXPECT_EQ(seen[1].wParam, 100u);
    EXPECT_EQ(manager.Disconnect(), 0);
    ASSERT_TRUE(DispatchUntil([&] { return threads.running() == 0; }));
    Service().DispatchPendingMessages(0);
  }
  EXPECT_TRUE(Service().DestroyMessageWindow(host_window));
  ResetPermissionGateForTesting();
}

}  // namespace
}  // namespace corvel
