// The proxy that binds an owner to one of the platform's windows (user32
// under Wine, the in-process model natively), then the manager over them
// with the host's windows receiving its pushes.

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
#include "fakes/recording_sink.h"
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

using fakes::DispatchUntil;
using fakes::RecordingSink;
using Seen = fakes::SeenMessage;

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
  fakes::ScopedService<platform::HostModules> installed_modules(modules);
  fakes::FakeInternet internet;
  fakes::ScopedService<platform::Internet> installed_internet(internet);
  // The frames come right after the handshake: the host's range is in force
  // before the connection.
  fakes::FakeSockets sockets(testing_support::WorkerConnects("127.0.0.1", 7001));
  fakes::ScopedService<platform::Sockets> installed_sockets(sockets);
  sockets.Add({fakes::steps::Write("Get /s\r\n"),
               fakes::steps::Read(testing_support::Frame(150, 2) + testing_support::Frame(250, 0) +
                                  testing_support::Frame(100, 0))});
  testing_support::TrackedThreads threads;
  fakes::ScopedService<platform::Threads> installed_threads(threads);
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
    ASSERT_TRUE(DispatchUntil([&] { return host.seen().size() >= 2; }));
    EXPECT_TRUE(sockets.WaitUntilDone());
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
