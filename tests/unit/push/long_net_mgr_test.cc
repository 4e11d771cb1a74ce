// The long-connection manager over a recording window, a scripted locator
// and a socket script for the message server, with its lookups and worker
// on real threads. The test's thread plays the host's: it owns the window
// and pumps.

#include "push/long_net_mgr.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "corvel/corvel.h"
#include "fakes/fake_host_modules.h"
#include "fakes/fake_internet.h"
#include "fakes/fake_sockets.h"
#include "fakes/fake_system.h"
#include "fakes/fake_threads.h"
#include "fakes/fake_window.h"
#include "http/permission_gate.h"
#include "push/push_messages.h"
#include "push/push_test_support.h"
#include "push/tracked_threads.h"

namespace corvel {
namespace {

using fakes::ConnectOutcome;
using fakes::Exchange;
using fakes::FakeSockets;
using fakes::PostedMessage;
using fakes::Utf8;
using testing_support::Frame;
using testing_support::RawFrame;
using testing_support::WorkerConnects;
namespace steps = fakes::steps;

// The locator's base URL split the way the transfer splits it.
struct LocatorParts {
  WString host;
  std::uint16_t port = 80;
  WString path;
};

LocatorParts SplitLocator() {
  const WString url(config::kLocatorUrl);
  const WString scheme = CORVEL_W("http://");
  WString rest = url.substr(url.compare(0, scheme.size(), scheme) == 0 ? scheme.size() : 0);
  LocatorParts parts;
  const std::size_t slash = rest.find(u'/');
  WString authority = rest.substr(0, slash);
  parts.path = slash == WString::npos ? WString(CORVEL_W("/")) : rest.substr(slash);
  const std::size_t colon = authority.find(u':');
  parts.host = authority.substr(0, colon);
  if (colon != WString::npos) {
    parts.port = static_cast<std::uint16_t>(std::stoi(Utf8(authority.substr(colon + 1))));
  }
  return parts;
}

WString W(const std::string& ascii) { return WString(ascii.begin(), ascii.end()); }

// The lookup of `token` (canonical form), answered with `status` and `body`.
Exchange Lookup(const std::string& token, int status, std::string body) {
  const LocatorParts locator = SplitLocator();
  Exchange exchange = Exchange::Get(locator.host, locator.port, locator.path + W(token));
  exchange.Named("lookup of " + token);
  exchange.RespondWith(status, std::move(body));
  return exchange;
}

std::string Answer(const std::string& ip, const std::string& port, const std::string& sid) {
  return "{\"status\":\"ok\",\"ip\":\"" + ip + "\",\"port\":\"" + port + "\",\"sid\":\"" + sid +
         "\"}";
}

const platform::WindowHandle kNoWindow = nullptr;

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() { ResetPermissionGateForTesting(); }

  ~ManagerTest() override {
    // Stop whatever runs, let every thread end while answering the window,
    // and only then take the manager and the fakes down.
    if (manager_) manager_->Disconnect();
    EXPECT_TRUE(threads_.WaitAllEnded());
    windows_.Pump();  // frees what the threads posted last
    manager_.reset();
    ResetPermissionGateForTesting();
  }

  std::int32_t Create(const WChar* token) { return CreateConnectionOn(*manager_, token); }

  platform::WindowHandle window() const { return manager_->window(); }

  std::size_t LookupsAnswered() const { return windows_.PostsOf(WM_LONGNET_LOOKUP).size(); }

  // Pumps until `count` lookup answers have reached the window.
  bool PumpLookups(std::size_t count) {
    return windows_.PumpUntil([&] { return LookupsAnswered() >= count; });
  }

  // Pumps until the worker reports it is connected (the `count`th time).
  bool PumpConnected(std::size_t count = 1) {
    return windows_.PumpUntil([&] {
      std::size_t connected = 0;
      for (const PostedMessage& p : windows_.PostsOf(WM_LONGNET_STATUS)) {
        connected += p.wParam == kStatusConnected ? 1 : 0;
      }
      return connected >= count;
    });
  }

  // Pumps until `window` has received `count` pushes.
  bool PumpPushes(platform::WindowHandle target, std::size_t count) {
    return windows_.PumpUntil([&] { return PushesTo(target).size() >= count; });
  }

  std::vector<std::uintptr_t> PushesTo(platform::WindowHandle target) const {
    std::vector<std::uintptr_t> ids;
    for (const PostedMessage& p : windows_.PostsTo(target)) {
      if (p.message == WM_LONGNET_PUSH) ids.push_back(p.wParam);
    }
    return ids;
  }

  // Waits, without pumping, until `count` posts of `message` have been made.
  bool WaitForPosts(std::uint32_t message, std::size_t count) {
    for (int i = 0; i < 10000; ++i) {
      if (windows_.PostsOf(message).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // The SetTimer calls of the reconnection timer so far.
  std::size_t ReconnectArmings() const {
    std::size_t armed = 0;
    for (const fakes::TimerCall& call : windows_.timer_calls()) {
      armed += call.set && call.id == IDT_LONGNET_RECONNECT ? 1 : 0;
    }
    return armed;
  }

  // Connects, then lets the server close the session, up to the armed
  // reconnection timer.
  void ConnectAndLose(const std::string& token, const std::string& sid) {
    Connect(token, sid);
    sockets_.Add({steps::ReadEof()});
    ASSERT_TRUE(windows_.PumpUntil([&] { return windows_.TimerIsSet(window(), 1001); }));
  }

  // The message server's side of one connection up to the handshake.
  void ScriptConnection(const std::string& sid, std::uint16_t port = 7001) {
    sockets_.Add(WorkerConnects("127.0.0.1", port));
    sockets_.Add({steps::Write("Get /" + sid + "\r\n")});
  }

  // Connects through one lookup of `token` answered with `sid`, up to the
  // handshake sent; the test scripts what follows.
  void Connect(const std::string& token, const std::string& sid, std::size_t connection = 1) {
    ScriptConnection(sid);
    internet_.Expect(Lookup(token, 200, Answer("127.0.0.1", "7001", sid)));
    // Counted before the lookup starts: its answer may be posted at once.
    const std::size_t answered = LookupsAnswered();
    ASSERT_EQ(Create(W(token).c_str()), 0);
    ASSERT_TRUE(PumpLookups(answered + 1));
    ASSERT_TRUE(PumpConnected(connection));
    ASSERT_TRUE(sockets_.WaitUntilDone());
  }

  fakes::FakeHostModules modules_;
  fakes::ScopedService<platform::HostModules> installed_modules_{modules_};
  fakes::FakeInternet internet_;
  fakes::ScopedService<platform::Internet> installed_internet_{internet_};
  FakeSockets sockets_;
  fakes::ScopedService<platform::Sockets> installed_sockets_{sockets_};
  fakes::FakeWindows windows_;
  fakes::ScopedService<platform::MessageWindows> installed_windows_{windows_};
  fakes::FakeSystem system_;
  fakes::ScopedService<platform::System> installed_system_{system_};
  testing_support::TrackedThreads threads_;
  fakes::ScopedService<platform::Threads> installed_threads_{threads_};
  std::unique_ptr<CLongNetMgr> manager_ = std::make_unique<CLongNetMgr>();
};

// ---------------------------------------------------------------------------
// Tokens and lookups

TEST_F(ManagerTest, SameTokenTwiceStartsOneLookup) {
  internet_.Expect(Lookup("user1", 404, ""));
  EXPECT_EQ(Create(CORVEL_W("user1")), 0);
  EXPECT_EQ(Create(CORVEL_W("user1")), 1);
  ASSERT_TRUE(PumpLookups(1));
  EXPECT_EQ(internet_.requests().size(), 1u);
  EXPECT_EQ(threads_.started(), 1u);
}

TEST_F(ManagerTest, NothingStartsForAnEmptyOrNullTokenOnAFreshManager) {
  EXPECT_EQ(Create(CORVEL_W("")), 1);
  EXPECT_EQ(Create(nullptr), 1);
  EXPECT_EQ(windows_.created_count(), 0u);
  EXPECT_EQ(threads_.started(), 0u);
}

TEST_F(ManagerTest, MessageIdsAreRegisteredOnceAndCreateNoWindow) {
  EXPECT_EQ(manager_->RegisterMessageIds(), 0);
  EXPECT_EQ(manager_->RegisterMessageIds(), 1);
  EXPECT_EQ(windows_.created_count(), 0u);
}

TEST_F(ManagerTest, TokenIsCanonicalBeforeItIsCompared) {
  internet_.Expect(Lookup("a%2Eb", 404, ""));
  EXPECT_EQ(Create(CORVEL_W("a.b")), 0);
  EXPECT_EQ(Create(CORVEL_W("a%2Eb")), 1);  // the same token, escaped already
  ASSERT_TRUE(PumpLookups(1));
  EXPECT_EQ(Utf8(manager_->token().text()), "a%2Eb");
}

TEST_F(ManagerTest, DisconnectThenTheSameTokenLooksUpAgain) {
  internet_.Expect(Lookup("user1", 404, ""));
  internet_.Expect(Lookup("user1", 404, ""));
  EXPECT_EQ(Create(CORVEL_W("user1")), 0);
  ASSERT_TRUE(PumpLookups(1));
  EXPECT_EQ(manager_->Disconnect(), 0);
  EXPECT_EQ(Create(CORVEL_W("user1")), 0);
  ASSERT_TRUE(PumpLookups(2));
  EXPECT_EQ(internet_.requests().size(), 2u);
}

TEST_F(ManagerTest, LookupAsksTheGateAsTheLocatorAndIsAPlainGet) {
  modules_.SetStringValue(kHostAppPathKey, kHostAppPathValue, CORVEL_W("C:\\Host"));
  modules_.LoadModule(CORVEL_W("C:\\Host\\statistic.dll"));
  modules_.SetPolicyAnswer(1);
  internet_.Expect(Lookup("user1", 404, ""));
  ASSERT_EQ(Create(CORVEL_W("user1")), 0);
  ASSERT_TRUE(PumpLookups(1));
  const auto asked = modules_.policy_calls();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(Utf8(asked[0].url), Utf8(WString(config::kLocatorUrl) + CORVEL_W("user1")));
  EXPECT_EQ(asked[0].category, NetPermitRequest::kCategoryLocator);
  EXPECT_EQ(asked[0].fallbackPolicy, NetPermitRequest::kFallbackPermit);
  // The window came into being on the thread of that CreateConnection.
  EXPECT_EQ(windows_.created_count(), 1u);
  EXPECT_EQ(windows_.creating_thread(), std::this_thread::get_id());
  EXPECT_TRUE(windows_.PostsOf(WM_LONGNET_LOOKUP)[0].wide);
}

TEST_F(ManagerTest, OnlyAWellFormedOkAnswerConnects) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::uint16_t port;  // the port connected to; 0: no connection
  };
  const Case cases[] = {
      {"ok", 200, Answer("10.0.0.5", "7001", "s1"), 7001},
      {"status in capitals", 200,
       "{\"status\":\"OK\",\"ip\":\"10.0.0.5\",\"port\":\"7001\",\"sid\":\"s1\"}", 0},
      {"port as a JSON number", 200,
       "{\"status\":\"ok\",\"ip\":\"10.0.0.5\",\"port\":7001,\"sid\":\"s1\"}", 0},
      {"empty sid", 200, Answer("10.0.0.5", "7001", ""), 0},
      {"empty ip", 200, Answer("", "7001", "s1"), 0},
      {"missing port", 200, "{\"status\":\"ok\",\"ip\":\"10.0.0.5\",\"sid\":\"s1\"}", 0},
      {"not JSON", 200, "status=ok", 0},
      {"empty body", 200, "", 0},
      {"not an object", 200, "[\"ok\"]", 0},
      {"not found", 404, Answer("10.0.0.5", "7001", "s1"), 0},
      {"port with trailing junk", 200, Answer("10.0.0.5", "7002xyz", "s1"), 7002},
      {"port beyond 16 bits", 200, Answer("10.0.0.5", "72539", "s1"), 7003},  // 65536 + 7003
      {"port after blanks", 200, Answer("10.0.0.5", "  7004", "s1"), 7004},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's address is looked up by name; the script answers with
    // loopback. Without a port no socket is scripted, and none may be made.
    FakeSockets sockets;
    fakes::ScopedService<platform::Sockets> installed_sockets(sockets);
    if (c.port != 0) {
      sockets.Add(WorkerConnects("10.0.0.5", c.port));
      sockets.Add({steps::Write("Get /s1\r\n")});
    }
    const std::string token = "case" + std::to_string(n++);
    internet_.Expect(Lookup(token, c.status, c.body));
    ASSERT_EQ(Create(W(token).c_str()), 0);
    ASSERT_TRUE(PumpLookups(static_cast<std::size_t>(n)));
    if (c.port != 0) {
      ASSERT_TRUE(sockets.WaitUntilDone());
      EXPECT_EQ(Utf8(manager_->GetSid().text()), "s1");
    }
    manager_->Disconnect();
    ASSERT_TRUE(threads_.WaitAllEnded());
    windows_.Pump();
    if (c.port == 0) {
      EXPECT_TRUE(sockets.calls().empty());
    }
  }
}

TEST_F(ManagerTest, FailedLookupLeavesTheRunningWorkerAlone) {
  Connect("user1", "s1");
  internet_.Expect(Lookup("user2", 500, ""));
  ASSERT_EQ(Create(CORVEL_W("user2")), 0);
  ASSERT_TRUE(PumpLookups(2));
  // The first connection still relays.
  const platform::WindowHandle host = windows_.AddHostWindow();
  manager_->AddMsgRange(host, 1, 100);
  // On the one socket there is: no other is scripted.
  sockets_.Add({steps::Read(Frame(42, 0))});
  ASSERT_TRUE(PumpPushes(host, 1));
  EXPECT_EQ(Utf8(manager_->GetSid().text()), "s1");
}

// A second lookup waits for the first, held at its send, and replaces it:
// the first's answer is not told, the second connects.
TEST_F(ManagerTest, OnlyTheLatestOfTwoLookupsCounts) {
  ScriptConnection("new", 7002);
  fakes::Notification first_sending;
  fakes::Notification release_first;
  Exchange first = Lookup("user1", 200, Answer("127.0.0.1", "7001", "old"));
  first.before_send = [&] {
    first_sending.Notify();
    release_first.Wait();
  };
  internet_.Expect(first);
  internet_.Expect(Lookup("user2", 200, Answer("127.0.0.1", "7002", "new")));
  ASSERT_EQ(Create(CORVEL_W("user1")), 0);
  first_sending.Wait();
  ASSERT_EQ(Create(CORVEL_W("user2")), 0);
  release_first.Notify();
  ASSERT_TRUE(PumpConnected());
  ASSERT_TRUE(sockets_.WaitUntilDone());
  ASSERT_TRUE(threads_.WaitForRunning(1));  // the worker alone
  windows_.Pump();
  EXPECT_EQ(LookupsAnswered(), 1u) << "the replaced lookup tells nothing";
  EXPECT_EQ(threads_.started(), 2u) << "one lookup thread for both, and the worker";
  EXPECT_TRUE(internet_.requests()[0].queries.empty()) << "its answer was never read";
  EXPECT_EQ(Utf8(manager_->GetSid().text()), "new");
}

TEST_F(ManagerTest, NoWindowNoLookup) {
  windows_.fail_create = true;
  EXPECT_EQ(Create(CORVEL_W("user1")), 0);
  EXPECT_EQ(threads_.started(), 0u);
  EXPECT_EQ(internet_.requests().size(), 0u);
}

TEST_F(ManagerTest, LookupWhoseThreadCannotStartLeavesNothingBehind) {
  threads_.fail_starts = true;
  EXPECT_EQ(Create(CORVEL_W("user1")), 0);
  EXPECT_EQ(internet_.requests().size(), 0u);
}

// ---------------------------------------------------------------------------
// Relaying frames

TEST_F(ManagerTest, FrameGoesToEveryMatchingRangeInRegistrationOrder) {
  const platform::WindowHandle w1 = windows_.AddHostWindow();
  const platform::WindowHandle w2 = windows_.AddHostWindow();
  const platform::WindowHandle w3 = windows_.AddHostWindow();
  // Registered before the first CreateConnection: accepted and in force.
  EXPECT_EQ(manager_->AddMsgRange(w1, 10, 20), 0);
  EXPECT_EQ(manager_->AddMsgRange(w2, 15, 15), 0);
  EXPECT_EQ(manager_->AddMsgRange(w1, 12, 30), 0);     // the same window again
  EXPECT_EQ(manager_->AddMsgRange(w3, 50, 40), 0);     // first above last: never matches
  EXPECT_EQ(manager_->AddMsgRange(w3, 0x80000000u, 0xFFFFFFFFu), 0);  // unsigned
  EXPECT_EQ(manager_->AddMsgRange(kNoWindow, 0, 0xFFFFFFFFu), 0);  // accepted, posts fail
  Connect("user1", "s1");

  sockets_.Add({steps::Read(Frame(15, 3) + Frame(45, 0) + RawFrame(3, "abc") +
                           Frame(0xFFFFFFF0u, 0) + Frame(11, 0))});
  ASSERT_TRUE(PumpPushes(w1, 3));

  EXPECT_EQ(PushesTo(w1), (std::vector<std::uintptr_t>{15, 15, 11}));
  EXPECT_EQ(PushesTo(w2), (std::vector<std::uintptr_t>{15}));
  EXPECT_EQ(PushesTo(w3), (std::vector<std::uintptr_t>{0xFFFFFFF0u}));
  // w1, w2, w1 for the first frame, in that order, through PostMessageA.
  std::vector<platform::WindowHandle> order;
  for (const PostedMessage& p : windows_.PostsOf(WM_LONGNET_PUSH)) {
    EXPECT_FALSE(p.wide);
    EXPECT_EQ(p.lParam, 0);
    if (p.wParam == 15) order.push_back(p.window);
  }
  EXPECT_EQ(order, (std::vector<platform::WindowHandle>{w1, w2, w1}));
  EXPECT_EQ(manager_->range_count(), 6u);
}

TEST_F(ManagerTest, LongFrameIsRelayedByItsIdentifier) {
  const platform::WindowHandle host = windows_.AddHostWindow();
  manager_->AddMsgRange(host, 0, 1000);
  Connect("user1", "s1");
  // 257 bytes, more than a record carries, then another.
  sockets_.Add({steps::Read(Frame(777, 251)), steps::Read(Frame(778, 0))});
  ASSERT_TRUE(PumpPushes(host, 2));
  EXPECT_EQ(PushesTo(host), (std::vector<std::uintptr_t>{777, 778}));
}

TEST_F(ManagerTest, MessagesItDoesNotServeChangeNothing) {
  Connect("user1", "s1");
  const std::size_t timer_calls = windows_.timer_calls().size();
  // Another timer, status pairs other than a lost connection, a message id
  // the window does not forward, and an empty frame or lookup message.
  windows_.PostMessageNarrow(window(), platform::kWindowMessageTimer, 999, 0);
  windows_.PostMessageNarrow(window(), WM_LONGNET_STATUS, kStatusDown, kDetailAttempt);
  windows_.PostMessageNarrow(window(), WM_LONGNET_STATUS, kStatusConnecting, kDetailNone);
  windows_.PostMessageNarrow(window(), WM_LONGNET_PUSH, 5, 0);
  windows_.PostMessageNarrow(window(), WM_LONGNET_FRAME, 1, 0);
  windows_.PostMessageWide(window(), WM_LONGNET_LOOKUP, 200, 0);
  windows_.Pump();
  EXPECT_EQ(windows_.timer_calls().size(), timer_calls);
  EXPECT_EQ(internet_.requests().size(), 1u);
}

// ---------------------------------------------------------------------------
// Losing the connection and coming back

// The shipped window: ten minutes. The Windows test tree is built with a
// short one so that its end-to-end reconnection test can wait it out.
TEST_F(ManagerTest, DefaultReconnectionDelayIsTheTickCountModuloTenMinutes) {
  if (config::kReconnectWindowMs != 600000u) GTEST_SKIP() << "built with another window";
  system_.tick = 600000u * 7 + 599999u;
  Connect("user1", "sid-1");
  sockets_.Add({steps::ReadEof()});
  ASSERT_TRUE(windows_.PumpUntil([&] { return windows_.TimerIsSet(window(), 1001); }));
  EXPECT_EQ(windows_.timer_calls().back().milliseconds, 599999u);
}

TEST_F(ManagerTest, LostConnectionLooksUpAgainAfterTheTickCountDelay) {
  system_.tick = 600000u * 3 + 12345u;
  Connect("user1", "sid-1");

  sockets_.Add({steps::ReadEof()});
  ASSERT_TRUE(windows_.PumpUntil([&] { return windows_.TimerIsSet(window(), 1001); }));
  const auto timers = windows_.timer_calls();
  ASSERT_FALSE(timers.empty());
  EXPECT_TRUE(timers.back().set);
  EXPECT_EQ(timers.back().window, window());
  EXPECT_EQ(timers.back().id, IDT_LONGNET_RECONNECT);
  EXPECT_EQ(timers.back().milliseconds, (600000u * 3 + 12345u) % config::kReconnectWindowMs);

  ScriptConnection("sid-2");
  internet_.Expect(Lookup("user1", 200, Answer("127.0.0.1", "7001", "sid-2")));
  ASSERT_TRUE(windows_.FireTimer(window(), IDT_LONGNET_RECONNECT));
  EXPECT_FALSE(windows_.TimerIsSet(window(), IDT_LONGNET_RECONNECT));  // one-shot
  ASSERT_TRUE(PumpLookups(2));
  ASSERT_TRUE(PumpConnected(2));
  ASSERT_TRUE(sockets_.WaitUntilDone());
  EXPECT_EQ(Utf8(manager_->GetSid().text()), "sid-2");
}

// The first connection of a CreateConnection keeps the host's rule: one
// that never comes up is not tried again.
TEST_F(ManagerTest, ConnectionThatNeverCameUpIsNotRetried) {
  struct Case {
    const char* name;
    std::vector<fakes::SocketStep> script;
  };
  const Case cases[] = {
      {"never answered", WorkerConnects("127.0.0.1", 7001, ConnectOutcome::kNeverAnswers)},
      {"refused", WorkerConnects("127.0.0.1", 7001, ConnectOutcome::kRefused)},
      {"no socket", {steps::OpenFails()}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One connection, and no other socket for a retry.
    sockets_.Add(c.script);
    const std::string token = "first" + std::to_string(n++);
    internet_.Expect(Lookup(token, 200, Answer("127.0.0.1", "7001", "s1")));
    const std::size_t down_before = [&] {
      std::size_t down = 0;
      for (const PostedMessage& p : windows_.PostsOf(WM_LONGNET_STATUS)) {
        down += p.wParam == kStatusDown ? 1 : 0;
      }
      return down;
    }();
    ASSERT_EQ(Create(W(token).c_str()), 0);
    ASSERT_TRUE(windows_.PumpUntil([&] {
      std::size_t down = 0;
      for (const PostedMessage& p : windows_.PostsOf(WM_LONGNET_STATUS)) {
        down += p.wParam == kStatusDown ? 1 : 0;
      }
      return down > down_before;
    }));
    ASSERT_TRUE(sockets_.WaitUntilDone());
    EXPECT_TRUE(windows_.timer_calls().empty());
  }
}

TEST_F(ManagerTest, CreateConnectionForgetsADueReconnection) {
  Connect("user1", "s1");
  sockets_.Add({steps::ReadEof()});
  ASSERT_TRUE(windows_.PumpUntil([&] { return windows_.TimerIsSet(window(), 1001); }));
  EXPECT_EQ(Create(CORVEL_W("user1")), 1);  // same token: nothing started...
  ASSERT_TRUE(windows_.FireTimer(window(), IDT_LONGNET_RECONNECT));
  windows_.Pump();
  EXPECT_EQ(internet_.requests().size(), 1u);  // ...and no lookup when the timer comes
}

TEST_F(ManagerTest, DisconnectCancelsTheReconnection) {
  Connect("user1", "s1");
  sockets_.Add({steps::ReadEof()});
  ASSERT_TRUE(windows_.PumpUntil([&] { return windows_.TimerIsSet(window(), 1001); }));
  EXPECT_EQ(manager_->Disconnect(), 0);
  EXPECT_FALSE(windows_.TimerIsSet(window(), IDT_LONGNET_RECONNECT));
  EXPECT_TRUE(manager_->token().empty());
  // A late loss report of the stopped worker arms nothing either.
  const std::size_t timer_calls = windows_.timer_calls().size();
  windows_.PostMessageNarrow(window(), WM_LONGNET_STATUS, kStatusDown, kDetailLost);
  windows_.Pump();
  EXPECT_EQ(windows_.timer_calls().size(), timer_calls);
  EXPECT_EQ(internet_.requests().size(), 1u);
  // The session identifier stays for uploads.
  EXPECT_EQ(Utf8(manager_->GetSid().text()), "s1");
}

TEST_F(ManagerTest, DisconnectDropsTheAnswerOfALookupInFlight) {
  fakes::Notification sending;
  fakes::Notification release;
  Exchange lookup = Lookup("user1", 200, Answer("127.0.0.1", "7001", "s1"));
  lookup.before_send = [&] {
    sending.Notify();
    release.Wait();
  };
  internet_.Expect(lookup);
  ASSERT_EQ(Create(CORVEL_W("user1")), 0);
  sending.Wait();
  EXPECT_EQ(manager_->Disconnect(), 0);
  release.Notify();
  ASSERT_TRUE(threads_.WaitAllEnded());
  windows_.Pump();
  EXPECT_EQ(LookupsAnswered(), 0u);
  EXPECT_TRUE(sockets_.calls().empty());
  EXPECT_TRUE(manager_->GetSid().empty());
}

TEST_F(ManagerTest, DisconnectStopsTheWorker) {
  Connect("user1", "s1");
  ASSERT_TRUE(threads_.WaitForRunning(1));  // the worker; the lookup thread ends after its answer
  EXPECT_EQ(threads_.running(), 1u);
  EXPECT_EQ(manager_->Disconnect(), 0);
  ASSERT_TRUE(threads_.WaitAllEnded());
  windows_.Pump();
  EXPECT_EQ(sockets_.open_socket_count(), 0u);
}

TEST_F(ManagerTest, FailedReconnectionLookupArmsTheTimerAgainUntilOneSucceeds) {
  struct Failure {
    const char* name;
    int status;
    std::string body;
    bool no_connection = false;  // the locator cannot be reached at all
  };
  const Failure failures[] = {
      {"not 200", 503, Answer("127.0.0.1", "7001", "s2")},
      {"unreadable JSON", 200, "{\"status\":\"ok\",\"ip\""},
      {"status not ok", 200,
       "{\"status\":\"busy\",\"ip\":\"127.0.0.1\",\"port\":\"7001\",\"sid\":\"s2\"}"},
      {"empty member", 200, Answer("127.0.0.1", "7001", "")},
      {"locator unreachable", 200, "", true},
  };
  system_.tick = 1000;
  ConnectAndLose("user1", "s1");
  std::size_t lookups = 1;
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    Exchange lookup = Lookup("user1", f.status, f.body);
    lookup.fail_connect = f.no_connection;
    internet_.Expect(lookup);
    const std::size_t armed = ReconnectArmings();
    system_.tick += 600000u + 777u;  // each delay from the tick count of its own arming
    ASSERT_TRUE(windows_.FireTimer(window(), IDT_LONGNET_RECONNECT));
    ASSERT_TRUE(PumpLookups(++lookups));
    ASSERT_TRUE(windows_.TimerIsSet(window(), IDT_LONGNET_RECONNECT));
    EXPECT_EQ(ReconnectArmings(), armed + 1);
    EXPECT_EQ(windows_.timer_calls().back().milliseconds,
              system_.tick % config::kReconnectWindowMs);
  }
  // Then the locator answers: connected again, and the timer stays off.
  ScriptConnection("s2");
  internet_.Expect(Lookup("user1", 200, Answer("127.0.0.1", "7001", "s2")));
  ASSERT_TRUE(windows_.FireTimer(window(), IDT_LONGNET_RECONNECT));
  ASSERT_TRUE(PumpConnected(2));
  ASSERT_TRUE(sockets_.WaitUntilDone());
  EXPECT_FALSE(windows_.TimerIsSet(window(), IDT_LONGNET_RECONNECT));
  EXPECT_EQ(Utf8(manager_->GetSid().text()), "s2");
  EXPECT_EQ(internet_.requests().size(), lookups + 1);
}

TEST_F(ManagerTest, ReconnectionWhoseLookupThreadCannotStartIsTriedAgain) {
  ConnectAndLose("user1", "s1");
  threads_.fail_starts = true;
  ASSERT_TRUE(windows_.FireTimer(window(), IDT_LONGNET_RECONNECT));
  EXPECT_TRUE(windows_.TimerIsSet(window(), IDT_LONGNET_RECONNECT));
  EXPECT_EQ(internet_.requests().size(), 1u);
}

// The channel was up and is being brought back: a connection that does not
// come up (refused, unanswered, or not even begun) is tried again through
// a fresh lookup after a delay, until one connects.
TEST_F(ManagerTest, ReconnectionWhoseConnectionFailsIsTriedAgainUntilItComesUp) {
  struct Failure {
    const char* name;
    std::vector<fakes::SocketStep> script;
  };
  const Failure failures[] = {
      {"refused", WorkerConnects("127.0.0.1", 7001, ConnectOutcome::kRefused)},
      {"never answered", WorkerConnects("127.0.0.1", 7001, ConnectOutcome::kNeverAnswers)},
      {"the wait fails", WorkerConnects("127.0.0.1", 7001, ConnectOutcome::kWaitFails)},
      {"no socket", {steps::OpenFails()}},
  };
  system_.tick = 5000;
  ConnectAndLose("user1", "s1");
  std::size_t lookups = 1;
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    sockets_.Add(f.script);
    internet_.Expect(Lookup("user1", 200, Answer("127.0.0.1", "7001", f.name)));
    const std::size_t armed = ReconnectArmings();
    system_.tick += 600000u + 333u;
    ASSERT_TRUE(windows_.FireTimer(window(), IDT_LONGNET_RECONNECT));
    ASSERT_TRUE(PumpLookups(++lookups));
    ASSERT_TRUE(windows_.PumpUntil([&] { return ReconnectArmings() == armed + 1; }));
    EXPECT_TRUE(windows_.TimerIsSet(window(), IDT_LONGNET_RECONNECT));
    EXPECT_EQ(windows_.timer_calls().back().milliseconds,
              system_.tick % config::kReconnectWindowMs);
    ASSERT_TRUE(sockets_.WaitUntilDone());
    // The failed worker is stopped rather than left idle.
    ASSERT_TRUE(threads_.WaitForRunning(0));
  }
  ScriptConnection("s2");
  internet_.Expect(Lookup("user1", 200, Answer("127.0.0.1", "7001", "s2")));
  ASSERT_TRUE(windows_.FireTimer(window(), IDT_LONGNET_RECONNECT));
  ASSERT_TRUE(PumpConnected(2));
  ASSERT_TRUE(sockets_.WaitUntilDone());
  windows_.Pump();
  EXPECT_FALSE(windows_.TimerIsSet(window(), IDT_LONGNET_RECONNECT));
  EXPECT_EQ(Utf8(manager_->GetSid().text()), "s2");
  // A late failure report, of a worker long replaced, arms nothing.
  const std::size_t armed = ReconnectArmings();
  windows_.PostMessageNarrow(window(), WM_LONGNET_STATUS, kStatusDown, kDetailAttempt);
  windows_.Pump();
  EXPECT_EQ(ReconnectArmings(), armed);
}

// The host's DisConnection while a reconnection's connect is under way
// ends the retrying too.
TEST_F(ManagerTest, DisconnectEndsTheRetriesOfAReconnection) {
  ConnectAndLose("user1", "s1");
  sockets_.Add({steps::Open(), steps::NonBlocking(),
                steps::KeepAlive(config::kPushKeepAliveIdleMs, config::kPushKeepAliveIntervalMs),
                steps::Pause(), steps::ResolveFails("127.0.0.1")});
  internet_.Expect(Lookup("user1", 200, Answer("127.0.0.1", "7001", "s2")));
  ASSERT_TRUE(windows_.FireTimer(window(), IDT_LONGNET_RECONNECT));
  ASSERT_TRUE(PumpLookups(2));
  ASSERT_TRUE(sockets_.WaitUntilPaused());
  const std::size_t armed = ReconnectArmings();
  EXPECT_EQ(manager_->Disconnect(), 0);
  sockets_.Resume();
  ASSERT_TRUE(threads_.WaitAllEnded());
  windows_.Pump();
  EXPECT_EQ(ReconnectArmings(), armed);
  EXPECT_FALSE(windows_.TimerIsSet(window(), IDT_LONGNET_RECONNECT));
}

// The host's own CreateConnection asks once; only the timer insists.
TEST_F(ManagerTest, FailedLookupOfCreateConnectionIsNotRetried) {
  internet_.Expect(Lookup("user1", 503, ""));
  ASSERT_EQ(Create(CORVEL_W("user1")), 0);
  ASSERT_TRUE(PumpLookups(1));
  EXPECT_TRUE(windows_.timer_calls().empty());

  // Nor is one that replaced a due reconnection.
  ConnectAndLose("user2", "s2");
  const std::size_t armed = ReconnectArmings();
  internet_.Expect(Lookup("user3", 503, ""));
  ASSERT_EQ(Create(CORVEL_W("user3")), 0);
  ASSERT_TRUE(PumpLookups(3));
  EXPECT_EQ(ReconnectArmings(), armed);
  ASSERT_TRUE(windows_.FireTimer(window(), IDT_LONGNET_RECONNECT));  // still set, now moot
  windows_.Pump();
  EXPECT_EQ(internet_.requests().size(), 3u);
}

TEST_F(ManagerTest, DisconnectCancelsAReconnectionArmedAgainAfterAFailedLookup) {
  ConnectAndLose("user1", "s1");
  internet_.Expect(Lookup("user1", 503, ""));
  ASSERT_TRUE(windows_.FireTimer(window(), IDT_LONGNET_RECONNECT));
  ASSERT_TRUE(PumpLookups(2));
  ASSERT_TRUE(windows_.TimerIsSet(window(), IDT_LONGNET_RECONNECT));
  EXPECT_EQ(manager_->Disconnect(), 0);
  EXPECT_FALSE(windows_.TimerIsSet(window(), IDT_LONGNET_RECONNECT));
  windows_.Pump();
  EXPECT_EQ(internet_.requests().size(), 2u);
}

// A reconnection lookup under way when the host disconnects is stopped at
// its first look at the stop event, right after its send: its answer is
// never read nor told, nothing connects and the timer is not armed again.
TEST_F(ManagerTest, DisconnectStopsAReconnectionLookupInFlight) {
  ConnectAndLose("user1", "s1");
  fakes::Notification sending;
  fakes::Notification release;
  Exchange lookup = Lookup("user1", 200, Answer("127.0.0.1", "7001", "s2"));
  lookup.before_send = [&] {
    sending.Notify();
    release.Wait();
  };
  internet_.Expect(lookup);
  ASSERT_TRUE(windows_.FireTimer(window(), IDT_LONGNET_RECONNECT));
  sending.Wait();
  const std::size_t armed = ReconnectArmings();
  EXPECT_EQ(manager_->Disconnect(), 0);
  release.Notify();
  ASSERT_TRUE(threads_.WaitAllEnded());
  windows_.Pump();
  EXPECT_EQ(LookupsAnswered(), 1u) << "only the first lookup's answer";
  EXPECT_TRUE(internet_.requests().back().queries.empty());
  EXPECT_EQ(ReconnectArmings(), armed);
  EXPECT_FALSE(windows_.TimerIsSet(window(), IDT_LONGNET_RECONNECT));
  EXPECT_EQ(Utf8(manager_->GetSid().text()), "s1");
}

// A host that calls CreateConnection and DisConnection in a tight loop
// while the locator holds the first lookup: the lookups it no longer wants
// are never sent, one thread runs them all, and after the loop only the
// last one goes out and connects.
TEST_F(ManagerTest, LookupsNoLongerWantedAreNeverSentAndShareOneThread) {
  constexpr int kCycles = 1000;
  fakes::Notification sending;
  fakes::Notification release;
  Exchange held = Lookup("user0", 200, Answer("127.0.0.1", "7001", "s0"));
  held.before_send = [&] {
    sending.Notify();
    release.Wait();
  };
  internet_.Expect(held);
  internet_.Expect(Lookup("last", 200, Answer("127.0.0.1", "7001", "s-last")));
  ScriptConnection("s-last");
  ASSERT_EQ(Create(CORVEL_W("user0")), 0);
  sending.Wait();
  for (int i = 1; i <= kCycles; ++i) {
    ASSERT_EQ(manager_->Disconnect(), 0);
    ASSERT_EQ(Create(W("user" + std::to_string(i)).c_str()), 0);
  }
  ASSERT_EQ(manager_->Disconnect(), 0);
  ASSERT_EQ(Create(CORVEL_W("last")), 0);
  EXPECT_EQ(threads_.started(), 1u);
  release.Notify();
  ASSERT_TRUE(PumpConnected());
  ASSERT_TRUE(sockets_.WaitUntilDone());
  ASSERT_TRUE(threads_.WaitForRunning(1));  // the worker alone
  windows_.Pump();
  EXPECT_EQ(internet_.requests().size(), 2u);
  EXPECT_EQ(threads_.started(), 2u) << "the lookup thread and the worker";
  EXPECT_EQ(LookupsAnswered(), 1u);
  EXPECT_EQ(Utf8(manager_->GetSid().text()), "s-last");
}

// A worker that a newer lookup replaced may have posted its loss before it
// was stopped; the report arrives after its successor is in place.
TEST_F(ManagerTest, LossReportOfAReplacedWorkerChangesNothing) {
  Connect("user1", "s1");
  // The second lookup's answer is queued first, the old connection's loss
  // after it.
  internet_.Expect(Lookup("user2", 200, Answer("127.0.0.1", "7001", "s2")));
  ASSERT_EQ(Create(CORVEL_W("user2")), 0);
  ASSERT_TRUE(WaitForPosts(WM_LONGNET_LOOKUP, 2));
  sockets_.Add({steps::ReadEof()});
  ASSERT_TRUE(WaitForPosts(WM_LONGNET_STATUS, 3));  // connecting, connected, lost
  ASSERT_TRUE(sockets_.WaitUntilDone());
  ScriptConnection("s2");
  ASSERT_TRUE(PumpConnected(2));
  ASSERT_TRUE(sockets_.WaitUntilDone());
  windows_.Pump();
  EXPECT_TRUE(windows_.timer_calls().empty());

  // The new worker's own loss still counts, once.
  sockets_.Add({steps::ReadEof()});
  ASSERT_TRUE(windows_.PumpUntil([&] { return windows_.TimerIsSet(window(), 1001); }));
  windows_.PostMessageNarrow(window(), WM_LONGNET_STATUS, kStatusDown, kDetailLost);
  windows_.Pump();
  EXPECT_EQ(ReconnectArmings(), 1u);
}

// The window dies with the thread that made it. A later CreateConnection
// on another thread, even with the same token, must bring the channel back
// rather than answer that nothing changed.
TEST_F(ManagerTest, CreateConnectionAfterTheWindowWentMakesANewOneAndLooksUpAgain) {
  const platform::WindowHandle host = windows_.AddHostWindow();
  manager_->AddMsgRange(host, 1, 100);
  Connect("user1", "s1");
  const platform::WindowHandle first_window = window();
  ASSERT_TRUE(windows_.DestroyMessageWindow(first_window));  // its thread has ended

  ScriptConnection("s2");
  internet_.Expect(Lookup("user1", 200, Answer("127.0.0.1", "7001", "s2")));
  std::int32_t created = -1;
  std::thread::id caller;
  std::thread other([&] {
    caller = std::this_thread::get_id();
    created = Create(CORVEL_W("user1"));
  });
  other.join();
  EXPECT_EQ(created, 0);
  EXPECT_NE(window(), first_window);
  EXPECT_EQ(windows_.created_count(), 2u);
  EXPECT_EQ(windows_.creating_thread(), caller);
  ASSERT_TRUE(PumpLookups(2));
  ASSERT_TRUE(PumpConnected(2));
  ASSERT_TRUE(sockets_.WaitUntilDone());
  // The old worker, which could only post into the void, is gone.
  ASSERT_TRUE(threads_.WaitForRunning(1));
  sockets_.Add({steps::Read(Frame(42, 0))});
  ASSERT_TRUE(PumpPushes(host, 1));
  // With the window alive again, the same token is the same token.
  EXPECT_EQ(Create(CORVEL_W("user1")), 1);
}

TEST_F(ManagerTest, WindowGoneAfterDisconnectStartsNothingForAnEmptyToken) {
  internet_.Expect(Lookup("user1", 404, ""));
  ASSERT_EQ(Create(CORVEL_W("user1")), 0);
  ASSERT_TRUE(PumpLookups(1));
  manager_->Disconnect();
  ASSERT_TRUE(windows_.DestroyMessageWindow(window()));
  EXPECT_EQ(Create(CORVEL_W("")), 1);
  EXPECT_EQ(windows_.created_count(), 1u);
  EXPECT_EQ(internet_.requests().size(), 1u);
}

// ---------------------------------------------------------------------------
// Teardown and the session identifier

TEST_F(ManagerTest, DestroyedManagerStopsItsWorkerAndDropsLateLookups) {
  fakes::Notification sending;
  fakes::Notification release;
  Connect("user1", "s1");
  Exchange lookup = Lookup("user2", 200, Answer("127.0.0.1", "7001", "s2"));
  lookup.before_send = [&] {
    sending.Notify();
    release.Wait();
  };
  internet_.Expect(lookup);
  ASSERT_EQ(Create(CORVEL_W("user2")), 0);
  sending.Wait();
  manager_.reset();
  EXPECT_EQ(windows_.live_window_count(), 0u);  // its window went with it
  release.Notify();
  // The worker ends by itself, the lookup finds no window and posts nothing.
  ASSERT_TRUE(threads_.WaitAllEnded());
  EXPECT_EQ(LookupsAnswered(), 1u);
  EXPECT_EQ(sockets_.open_socket_count(), 0u);
}

// The exports drive the process's one manager, whose session identifier
// the upload reads; it outlives the connection.
TEST_F(ManagerTest, ExportsConnectTheProcessManagerWhoseSidTheUploadReads) {
  ScriptConnection("sid-export");
  internet_.Expect(Lookup("exportuser", 200, Answer("127.0.0.1", "7001", "sid-export")));
  const std::size_t answered = LookupsAnswered();
  ASSERT_EQ(CreateConnection(CORVEL_W("exportuser")), 0);
  ASSERT_TRUE(PumpLookups(answered + 1));
  ASSERT_TRUE(PumpConnected());
  EXPECT_EQ(Utf8(GetPushSid().text()), "sid-export");
  ASSERT_TRUE(sockets_.WaitUntilDone());
  EXPECT_EQ(DisConnection(), 0);
  EXPECT_EQ(Utf8(GetPushSid().text()), "sid-export");
  EXPECT_TRUE(PushManager().token().empty());
}

TEST_F(ManagerTest, SidIsReadSafelyFromAnotherThread) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const CTString sid = manager_->GetSid();
      EXPECT_TRUE(sid.empty() || Utf8(sid.text()) == "s1" || Utf8(sid.text()) == "s2");
    }
  });
  Connect("user1", "s1");
  Connect("user2", "s2", 2);
  done.store(true);
  reader.join();
  EXPECT_EQ(Utf8(manager_->GetSid().text()), "s2");
}

}  // namespace
}  // namespace corvel
