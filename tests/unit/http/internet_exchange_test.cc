#include "http/internet_exchange.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/body_bytes.h"
#include "config/settings.h"
#include "fakes/fake_host_modules.h"
#include "fakes/fake_internet.h"
#include "fakes/fake_system.h"
#include "http/blocking_call.h"
#include "http/body_buffer.h"
#include "http/body_read.h"
#include "http/call_deadline.h"
#include "http/permission_gate.h"
#include "platform/internet.h"
#include "support/results.h"

namespace corvel {
namespace {

using fakes::Exchange;
using fakes::FakeInternet;

const WString kUrl = CORVEL_W("http://api.example.test/api.php");
const WString kHost = CORVEL_W("api.example.test");
const WString kPath = CORVEL_W("/api.php");

using testing_bytes::Bytes;
using testing_bytes::Held;

// ---------------------------------------------------------------------------
// The handles

// The gate runs for real with an empty host (no policy module, so the
// permitting fallback decides); WinINet is the fake.
class InternetExchangeTest : public ::testing::Test {
 protected:
  // The gate keeps state beyond a single test, so it is reset on both sides. The members are built
  // before this body runs and destroyed after the destructor's body, so both resets happen while
  // the fake modules are installed.
  InternetExchangeTest() { ResetPermissionGateForTesting(); }
  ~InternetExchangeTest() override { ResetPermissionGateForTesting(); }

  static NetPermitRequest Permit() {
    NetPermitRequest permit;
    permit.url = kUrl;
    permit.fallbackPolicy = NetPermitRequest::kFallbackPermit;
    return permit;
  }

  // Queues `exchange` under `name`; the named copy is what the test reads.
  static Exchange ExpectNamed(FakeInternet& internet, Exchange exchange, const char* name) {
    exchange.name = name;
    internet.Expect(exchange);
    return exchange;
  }

  // Opens the whole chain of `exchange`, up to its request.
  static void OpenChain(InternetExchange& exchange, std::uint16_t port = 80,
                        const WChar* verb = CORVEL_W("GET")) {
    NetPermitRequest permit = Permit();
    ASSERT_TRUE(exchange.OpenRoot(permit, CORVEL_W("agent")));
    ASSERT_TRUE(exchange.Connect(kHost.c_str(), port));
    ASSERT_TRUE(exchange.OpenRequest(verb, kPath.c_str(), 0));
  }

  // Opens and sends `exchange` on the whole chain.
  static void OpenAndSend(InternetExchange& exchange) {
    OpenChain(exchange);
    ASSERT_TRUE(exchange.Send(nullptr, 0, nullptr, 0));
  }

  // Declared before the object that installs it, so it is destroyed after it: the installed
  // service never points to modules that are already gone.
  fakes::FakeHostModules modules_;
  fakes::ScopedService<platform::HostModules> installed_modules_{modules_};
};

std::vector<std::string> Closes(const FakeInternet& internet) {
  std::vector<std::string> closes;
  for (const std::string& call : internet.calls()) {
    // A search that may match only at position 0 is a test for the prefix. The order of the calls
    // is kept, since the tests compare the order of the closes too.
    if (call.rfind("CloseHandle", 0) == 0) closes.push_back(call);
  }
  return closes;
}

TEST_F(InternetExchangeTest, EachHandleIsClosedOnceChildFirstWhereverTheChainStops) {
  struct Case {
    const char* name;
    int opened;          // 0 none, 1 root, 2 and connection, 3 and request
    bool closed_early;   // Close() before the object goes
    std::vector<std::string> closes;
  };
  // A handle belongs to the one opened before it, so the expected order is the reverse of opening:
  // request, connection, root. The last case expects the same three closes as the one before it,
  // which proves that the destructor does not repeat what Close did.
  const Case cases[] = {
      {"nothing opened", 0, false, {}},
      {"root", 1, false, {"CloseHandle(root)"}},
      {"root and connection", 2, false, {"CloseHandle(connection)", "CloseHandle(root)"}},
      {"whole chain", 3, false,
       {"CloseHandle(request)", "CloseHandle(connection)", "CloseHandle(root)"}},
      {"closed, then dropped", 3, true,
       {"CloseHandle(request)", "CloseHandle(connection)", "CloseHandle(root)"}},
  };
  for (const Case& c : cases) {
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    // The script step is taken by the connect.
    if (c.opened >= 2) internet.Expect(Exchange().Named(c.name));
    {
      // The exchange lives in a block of its own, so its destructor has run before the closes are
      // counted. The fake is declared outside and outlives it, as the destructor still calls the
      // service.
      InternetExchange exchange;
      NetPermitRequest permit = Permit();
      if (c.opened >= 1) {
        ASSERT_TRUE(exchange.OpenRoot(permit, CORVEL_W("agent"))) << c.name;
      }
      if (c.opened >= 2) {
        ASSERT_TRUE(exchange.Connect(kHost.c_str(), 80)) << c.name;
      }
      if (c.opened >= 3) {
        ASSERT_TRUE(exchange.OpenRequest(CORVEL_W("GET"), kPath.c_str(), 0)) << c.name;
        EXPECT_NE(exchange.request(), nullptr) << c.name;
      }
      if (c.closed_early) {
        exchange.Close();
        // Close must also forget the handle, or a later call could use one that is no longer open.
        EXPECT_EQ(exchange.request(), nullptr) << c.name;
      }
    }
    EXPECT_EQ(Closes(internet), c.closes) << c.name;
    EXPECT_EQ(internet.open_handle_count(), 0u) << c.name;
  }
}

TEST_F(InternetExchangeTest, ClosedChainCanBeOpenedAgainFromANewRoot) {
  FakeInternet internet;
  fakes::ScopedService<platform::Internet> installed(internet);
  internet.Expect(Exchange().Named("first"));
  internet.Expect(Exchange().Named("second"));
  {
    InternetExchange exchange;
    OpenAndSend(exchange);
    exchange.Close();
    OpenAndSend(exchange);
  }
  const auto roots = internet.roots();
  const auto requests = internet.requests();
  ASSERT_EQ(roots.size(), 2u);
  ASSERT_EQ(requests.size(), 2u);
  // The second request has to hang from the second root. A chain that kept its first root would
  // still send, but on a closed handle.
  EXPECT_EQ(requests[1].root, roots[1].handle);
  // Two chains of three handles each: the reopening neither drops a close of the first chain nor
  // repeats one.
  EXPECT_EQ(Closes(internet).size(), 6u);
  EXPECT_EQ(internet.open_handle_count(), 0u);
}

// A close that reads what is left of the body (as Wine's does) must not hold
// the caller: an answer not read to its end is closed on a thread of its
// own, child first, while a finished one is closed on the caller's, so
// that its connection is free again when the call returns.
TEST_F(InternetExchangeTest, AnswerNotReadToItsEndIsClosedWithoutHoldingTheCaller) {
  struct Case {
    const char* name;
    bool send;
    std::size_t reads;  // reads of 8192 bytes before the close
    bool closed_by_caller;
  };
  // The body of 10000 bytes takes three reads to finish: 8192, 1808 and the 0 that marks its end.
  // After one read the answer is still unfinished, and a request never sent has no answer to
  // drain, so it too is closed by the caller.
  const Case cases[] = {
      {"never sent", false, 0, true},
      {"sent, body left unread", true, 0, false},
      {"a chunk of the body read", true, 1, false},
      {"body read to its read of 0", true, 3, true},
  };
  for (const Case& c : cases) {
    // All that the hook touches is declared outside the block that holds the fake, so it outlives
    // the fake's threads.
    std::mutex mutex;
    std::condition_variable changed;
    bool caller_left = false;
    bool closed = false;
    bool caller_had_left = false;
    std::thread::id closing_thread;
    const std::thread::id caller = std::this_thread::get_id();
    {
      FakeInternet internet;
      fakes::ScopedService<platform::Internet> installed(internet);
      Exchange script = Exchange().Named(c.name).RespondWith(200, Bytes(10000));
      // The hook notes which thread closes. On the caller's own thread it must not wait, because
      // that thread sets caller_left only after Close returns. On another thread the wait is
      // limited to 5 seconds, so a Close that does hold its caller ends with caller_had_left false
      // and fails the test instead of locking it up.
      script.before_close = [&](std::size_t) {
        std::unique_lock<std::mutex> lock(mutex);
        closing_thread = std::this_thread::get_id();
        // Off the caller's thread, the close lasts until the caller has left.
        if (closing_thread != caller) {
          changed.wait_for(lock, std::chrono::seconds(5), [&] { return caller_left; });
        }
        caller_had_left = caller_left;
        closed = true;
        changed.notify_all();
      };
      internet.Expect(script);
      {
        InternetExchange exchange;
        NetPermitRequest permit = Permit();
        ASSERT_TRUE(exchange.OpenRoot(permit, CORVEL_W("agent"))) << c.name;
        ASSERT_TRUE(exchange.Connect(kHost.c_str(), 80)) << c.name;
        ASSERT_TRUE(exchange.OpenRequest(CORVEL_W("GET"), kPath.c_str(), 0)) << c.name;
        if (c.send) {
          ASSERT_TRUE(exchange.Send(nullptr, 0, nullptr, 0)) << c.name;
        }
        char chunk[8192];
        for (std::size_t i = 0; i < c.reads; ++i) {
          std::uint32_t got = 0;
          ASSERT_TRUE(
              exchange.internet().ReadData(exchange.request(), chunk, sizeof chunk, &got))
              << c.name;
        }
        exchange.Close();
        // The lock is declared after the exchange and so is released before the exchange's
        // destructor runs; the hook can take the mutex while that happens.
        std::lock_guard<std::mutex> lock(mutex);
        caller_left = true;
        changed.notify_all();
      }
      {
        // The hook can still be running on the other thread here, so the test waits for it to
        // finish before it looks at the closes.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return closed; });
      }
      // The fake's threads are joined as it goes, so the other closes are in.
      for (int i = 0; i < 500 && internet.open_handle_count() > 0; ++i) {
        // The hook returns before its handle is closed, and more closes follow it, so the count of
        // open handles is polled for up to 5 seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(Closes(internet), (std::vector<std::string>{"CloseHandle(request)",
                                                            "CloseHandle(connection)",
                                                            "CloseHandle(root)"}))
          << c.name;
    }
    // The fake is gone and its threads are joined, so these variables can be read without the
    // mutex.
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(closing_thread == caller, c.closed_by_caller) << c.name;
    if (!c.closed_by_caller) {
      EXPECT_TRUE(caller_had_left) << c.name << ": Close waited for the close";
    }
  }
}

// ---------------------------------------------------------------------------
// Time limits

constexpr ExchangeLimits kLimits{1111, 2222, 3333};

TEST_F(InternetExchangeTest, EveryHandleGetsTheTimeOutsAndOneDeadlineRunsFromRootToClose) {
  FakeInternet internet;
  fakes::ScopedService<platform::Internet> installed(internet);
  internet.Expect(Exchange().RespondWith(200, "body"));
  {
    InternetExchange exchange(kLimits);
    OpenAndSend(exchange);
    // The three limits differ from each other so that a mix-up shows: 3333 may appear only as the
    // timer's time, 1111 and 2222 only among the options.
    EXPECT_EQ(internet.timer_times(), std::vector<std::uint32_t>{3333});
    EXPECT_EQ(internet.running_timer_count(), 1u);
    exchange.Close();
    EXPECT_EQ(internet.running_timer_count(), 0u) << "Close cancels the deadline";
    // A deadline cancelled by Close has not passed, so an exchange that ended in time must not
    // report itself as expired.
    EXPECT_FALSE(exchange.expired());
  }
  std::vector<std::string> got;
  for (const fakes::OptionRecord& option : internet.options()) {
    got.push_back(option.handle_kind + " " + std::to_string(option.option) + "=" +
                  std::to_string(option.value));
  }
  // The order shows that a handle gets its three options before the next one is opened from it.
  // Option 2 takes the connect limit, options 5 and 6 both take the receive limit.
  EXPECT_EQ(got, (std::vector<std::string>{"root 2=1111", "root 5=2222", "root 6=2222",
                                            "connection 2=1111", "connection 5=2222",
                                            "connection 6=2222", "request 2=1111",
                                            "request 5=2222", "request 6=2222"}));
  // One timer in all: connecting, opening the request and sending run on the time started with the
  // root, so slow steps cannot each claim a full deadline.
  EXPECT_EQ(internet.timer_times().size(), 1u);
}

TEST_F(InternetExchangeTest, BuiltLimitsAreTheSettings) {
  const ExchangeLimits built = ExchangeLimits::Built();
  EXPECT_EQ(built.connectMs, config::kConnectTimeoutMs);
  EXPECT_EQ(built.receiveMs, config::kReceiveTimeoutMs);
  EXPECT_EQ(built.deadlineMs, config::kExchangeDeadlineMs);
  EXPECT_EQ(built.strandedCap, config::kMaxStrandedCalls);
}

// Waits a few seconds at most for `done`, which a thread of the fake's makes
// true.
template <typename Condition>
bool Eventually(Condition done) {
  for (int i = 0; i < 500 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

const std::vector<std::string> kWholeChain = {"CloseHandle(request)", "CloseHandle(connection)",
                                              "CloseHandle(root)"};

// A server that never answers the send (one that never starts TLS, or a
// connection never accepted: WinINet's own limits end neither): the caller
// leaves at the deadline, and nothing is closed under the send, which keeps
// the handles until the server lets go and then closes them, child first.
TEST_F(InternetExchangeTest, DeadlineLeavesABlockedSendTheHandlesToCloseOnceTheServerLetsGo) {
  FakeInternet internet;
  fakes::ScopedService<platform::Internet> installed(internet);
  Exchange silent = Exchange().Named("silent").RespondWith(200, "never");
  silent.block_send = true;
  internet.Expect(silent);
  {
    InternetExchange exchange(kLimits);
    OpenChain(exchange, 443, CORVEL_W("POST"));
    std::string form = "token=secret";
    EXPECT_FALSE(exchange.Send(nullptr, 0, form.data(), static_cast<std::uint32_t>(form.size())));
    // The caller's bytes may go now: the send has a copy of its own.
    form.assign(form.size(), 'x');
    EXPECT_EQ(exchange.internet().LastError(), platform::kErrorInternetTimeout);
    EXPECT_TRUE(exchange.expired());
    EXPECT_EQ(exchange.request(), nullptr);
    exchange.Close();
    EXPECT_EQ(internet.running_timer_count(), 0u);
  }
  EXPECT_TRUE(Closes(internet).empty()) << "nothing is closed under the send";
  EXPECT_EQ(internet.calls_inside(), 1u);
  EXPECT_EQ(BlockingCall::Stranded(), 1u);
  internet.ReleaseBlockedCalls();
  ASSERT_TRUE(Eventually([&] { return BlockingCall::Stranded() == 0; }));
  EXPECT_EQ(Closes(internet), kWholeChain);
  EXPECT_EQ(internet.open_handle_count(), 0u);
  EXPECT_EQ(internet.requests()[0].sent_body, "token=secret");
}

// The caller's wait for a blocking call has the deadline as its own limit,
// so it ends on time where the timer cannot run (no timer could be made, or
// its thread cannot start: a thread stuck under the loader lock holds up
// every new thread of the process).
TEST_F(InternetExchangeTest, WaitForABlockedSendEndsAtTheDeadlineWithoutTheTimer) {
  FakeInternet internet;
  fakes::ScopedService<platform::Internet> installed(internet);
  internet.refuse_timers = true;
  Exchange silent = Exchange().Named("silent");
  silent.block_send = true;
  internet.Expect(silent);
  const auto started = std::chrono::steady_clock::now();
  {
    InternetExchange exchange(ExchangeLimits{1111, 2222, 200});
    OpenChain(exchange, 443);
    EXPECT_FALSE(exchange.Send(nullptr, 0, nullptr, 0));
    EXPECT_EQ(exchange.internet().LastError(), platform::kErrorInternetTimeout);
    EXPECT_TRUE(exchange.expired()) << "every later call is refused as after the timer";
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(BlockingCall::Stranded(), 1u);
  internet.ReleaseBlockedCalls();
  ASSERT_TRUE(Eventually([&] { return BlockingCall::Stranded() == 0; }));
  EXPECT_EQ(Closes(internet), kWholeChain);
}

// The proxy check's URL open is made the same way.
TEST_F(InternetExchangeTest, DeadlineLeavesABlockedUrlOpenItsRootToClose) {
  FakeInternet internet;
  fakes::ScopedService<platform::Internet> installed(internet);
  fakes::ProxyCheck check = fakes::ProxyCheck::Answering(200);
  check.block_open = true;
  internet.Expect(check);
  {
    InternetExchange exchange(kLimits);
    NetPermitRequest permit = Permit();
    ASSERT_TRUE(exchange.OpenRoot(permit, CORVEL_W("")));
    EXPECT_FALSE(exchange.OpenUrl(kUrl.c_str(), 0));
    EXPECT_EQ(exchange.internet().LastError(), platform::kErrorInternetTimeout);
  }
  EXPECT_TRUE(Closes(internet).empty());
  internet.ReleaseBlockedCalls();
  ASSERT_TRUE(Eventually([&] { return internet.open_handle_count() == 0; }));
  EXPECT_EQ(Closes(internet), std::vector<std::string>{"CloseHandle(root)"});
}

// Calls left blocked hold a thread and a connection each: while the cap of
// them remain, a new exchange's send fails at once without reaching the
// service; once the server lets go, sends go out again.
TEST_F(InternetExchangeTest, SendIsRefusedAtOnceWhileTheCapOfBlockedCallsRemain) {
  ExchangeLimits limits = kLimits;
  limits.strandedCap = 2;
  FakeInternet internet;
  fakes::ScopedService<platform::Internet> installed(internet);
  for (const char* name : {"silent 1", "silent 2"}) {
    Exchange silent = Exchange().Named(name);
    silent.block_send = true;
    internet.Expect(silent);
  }
  internet.Expect(Exchange().Named("refused"));
  internet.Expect(Exchange().Named("after the server let go").RespondWith(200, "ok"));
  for (int i = 0; i < 2; ++i) {
    InternetExchange exchange(limits);
    OpenChain(exchange, 443);
    EXPECT_FALSE(exchange.Send(nullptr, 0, nullptr, 0));
  }
  EXPECT_EQ(BlockingCall::Stranded(), 2u);
  {
    InternetExchange exchange(limits);
    OpenChain(exchange, 443);
    EXPECT_FALSE(exchange.Send(nullptr, 0, nullptr, 0));
    EXPECT_EQ(exchange.internet().LastError(), platform::kErrorInternetTimeout);
    EXPECT_FALSE(exchange.expired()) << "refused at once, not at the deadline";
    EXPECT_EQ(internet.requests()[2].sends, 0) << "nothing sent";
  }
  EXPECT_EQ(internet.calls_inside(), 2u) << "no third call is left behind";
  internet.ReleaseBlockedCalls();
  ASSERT_TRUE(Eventually([&] { return BlockingCall::Stranded() == 0; }));
  InternetExchange exchange(limits);
  OpenAndSend(exchange);
  BodyBuffer body;
  EXPECT_EQ(ReadBody(exchange.internet(), exchange.request(), body, kNoBodyCeiling, {}),
            BodyReadResult::kEnded);
  EXPECT_EQ(Held(body), "ok");
}

// The body is read on the caller's thread, each read of what has arrived:
// WinINet's receive time-out ends a stalled body, and the deadline is seen
// between the reads of one that trickles in, however long it goes on.
TEST_F(InternetExchangeTest, BodyReadsOnTheCallersThreadEndByTheReceiveTimeOutOrTheDeadline) {
  struct Case {
    const char* name;
    bool trickle;        // else stalled after 10 bytes
    std::size_t kept;
    bool expired;
  };
  const Case cases[] = {{"stalled body: the receive time-out", false, 10, false},
                        {"trickling body: the deadline between reads", true, 11, true}};
  for (const Case& c : cases) {
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    Exchange script = Exchange().Named(c.name).RespondWith(200, Bytes(100));
    const std::thread::id caller = std::this_thread::get_id();
    bool read_elsewhere = false;
    if (c.trickle) {
      script.InChunks(std::vector<std::size_t>(100, 1));
      script.before_read = [&](std::size_t delivered) {
        if (delivered == 10) internet.ExpireTimers();
        if (std::this_thread::get_id() != caller) read_elsewhere = true;
      };
    } else {
      script.block_read_after = 10;
    }
    internet.Expect(script);
    InternetExchange exchange(kLimits);
    OpenAndSend(exchange);
    BodyBuffer body;
    EXPECT_EQ(ReadBody(exchange.internet(), exchange.request(), body, kNoBodyCeiling, {}),
              BodyReadResult::kReadFailed)
        << c.name;
    EXPECT_EQ(exchange.internet().LastError(), platform::kErrorInternetTimeout) << c.name;
    EXPECT_EQ(Held(body), Bytes(c.kept)) << c.name << ": what came stays";
    EXPECT_EQ(exchange.expired(), c.expired) << c.name;
    EXPECT_FALSE(read_elsewhere) << c.name;
    exchange.Close();
    ASSERT_TRUE(Eventually([&] { return internet.open_handle_count() == 0; })) << c.name;
    EXPECT_EQ(Closes(internet), kWholeChain) << c.name;
  }
}

// A TLS handshake that failed sent nothing of the request: the send is made
// once more, and only once; other failures are not repeated.
TEST_F(InternetExchangeTest, SendWhoseHandshakeFailedIsMadeOnceMore) {
  struct Case {
    const char* name;
    std::uint32_t error;
    int failing;
    bool sent;
    int sends;
  };
  const Case cases[] = {
      {"one failed handshake", platform::kErrorInternetSecurityChannelError, 1, true, 2},
      {"two failed handshakes", platform::kErrorInternetSecurityChannelError, 2, false, 2},
      {"a connection refused", platform::kErrorInternetCannotConnect, 1, false, 1},
  };
  for (const Case& c : cases) {
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    Exchange script = Exchange().Named(c.name).RespondWith(200, "ok");
    script.failing_sends = c.failing;
    script.failure_error = c.error;
    internet.Expect(script);
    InternetExchange exchange(kLimits);
    NetPermitRequest permit = Permit();
    ASSERT_TRUE(exchange.OpenRoot(permit, CORVEL_W("agent"))) << c.name;
    ASSERT_TRUE(exchange.Connect(kHost.c_str(), 443)) << c.name;
    ASSERT_TRUE(exchange.OpenRequest(CORVEL_W("POST"), kPath.c_str(), 0)) << c.name;
    EXPECT_EQ(exchange.Send(nullptr, 0, "form", 4), c.sent) << c.name;
    if (!c.sent) {
      EXPECT_EQ(exchange.internet().LastError(), c.error) << c.name;
    }
    const auto requests = internet.requests();
    EXPECT_EQ(requests[0].sends, c.sends) << c.name;
    EXPECT_EQ(requests[0].sent_body, "form") << c.name << ": the same body each time";
  }
}

// One bound for the whole export call: each exchange's deadline is what is
// left of it, and an exchange that would start after it sends nothing.
TEST_F(InternetExchangeTest, WholeCallBoundShortensEachDeadlineAndStopsTheNextExchange) {
  fakes::FakeSystem system;
  fakes::ScopedService<platform::System> installed_system(system);
  FakeInternet internet;
  fakes::ScopedService<platform::Internet> installed(internet);
  internet.Expect(Exchange().Named("first"));
  internet.Expect(Exchange().Named("second"));
  const CallDeadline call(5000);
  {
    const CallDeadline inner(100);  // the outer bound stands
    InternetExchange exchange(kLimits);
    OpenAndSend(exchange);
  }
  system.tick += 4000;
  {
    InternetExchange exchange(kLimits);
    OpenAndSend(exchange);
  }
  system.tick += 1000;
  {
    InternetExchange exchange(kLimits);
    NetPermitRequest permit = Permit();
    EXPECT_FALSE(exchange.OpenRoot(permit, CORVEL_W("agent")));
    EXPECT_EQ(platform::GetInternet().LastError(), platform::kErrorInternetTimeout);
    EXPECT_FALSE(exchange.Send(nullptr, 0, nullptr, 0));
  }
  EXPECT_EQ(internet.timer_times(), (std::vector<std::uint32_t>{3333, 1000}));
  EXPECT_EQ(internet.roots().size(), 2u) << "the third opened nothing";
  EXPECT_EQ(CallDeadline::Remaining(7), 0u);
}

TEST(CallDeadlineTest, RemainingIsTheCeilingWithoutAScopeAndCountsAcrossTheTickWrap) {
  fakes::FakeSystem system;
  fakes::ScopedService<platform::System> installed_system(system);
  EXPECT_EQ(CallDeadline::Remaining(1234), 1234u);
  system.tick = 0xFFFFFF00u;
  {
    const CallDeadline call(1000);
    system.tick = 0x00000100u;  // 512 ms later, past the wrap
    EXPECT_EQ(CallDeadline::Remaining(100000), 488u);
    CallDeadline::Postpone(12);
    EXPECT_EQ(CallDeadline::Remaining(100000), 500u);
    EXPECT_EQ(CallDeadline::Remaining(20), 20u);
  }
  EXPECT_EQ(CallDeadline::Remaining(1234), 1234u) << "the scope's end ends the bound";
}

// Once the deadline has passed, nothing reaches the service: a handle the
// deadline closed is never used again, whichever call comes next.
TEST_F(InternetExchangeTest, AfterTheDeadlineEveryCallFailsWithoutReachingTheService) {
  FakeInternet internet;
  fakes::ScopedService<platform::Internet> installed(internet);
  internet.Expect(Exchange().RespondWith(200, "body").WithHeader("API-RESULT", "1"));
  InternetExchange exchange(kLimits);
  OpenAndSend(exchange);
  internet.ExpireTimers();
  ASSERT_TRUE(exchange.expired());
  const std::size_t calls_before = internet.calls().size();
  platform::Internet& guarded = exchange.internet();
  const platform::InternetHandle request = exchange.request();
  char buffer[64] = {};
  std::uint32_t length = sizeof(buffer);
  std::uint32_t got = 99;
  const struct {
    const char* name;
    bool ok;
  } results[] = {
      {"ReadData", guarded.ReadData(request, buffer, sizeof(buffer), &got)},
      {"QueryDataAvailable", guarded.QueryDataAvailable(request, &got)},
      {"QueryInfoWide", guarded.QueryInfoWide(request, platform::kHttpQueryStatusCode, buffer,
                                              &length, nullptr)},
      {"AddRequestHeadersNarrow",
       guarded.AddRequestHeadersNarrow(request, "A: b\r\n", platform::kTextToTerminator, 0)},
      {"Send", exchange.Send(nullptr, 0, nullptr, 0)},
      {"OpenRequest", exchange.OpenRequest(CORVEL_W("GET"), kPath.c_str(), 0)},
  };
  for (const auto& r : results) EXPECT_FALSE(r.ok) << r.name;
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(guarded.LastError(), platform::kErrorInternetTimeout);
  EXPECT_EQ(internet.calls().size(), calls_before) << "no call reached the service";
  exchange.Close();
  EXPECT_EQ(internet.open_handle_count(), 0u);
}

TEST_F(InternetExchangeTest, ANewRootStartsAFreshDeadline) {
  FakeInternet internet;
  fakes::ScopedService<platform::Internet> installed(internet);
  internet.Expect(Exchange().Named("first"));
  internet.Expect(Exchange().RespondWith(200, "second").Named("second"));
  InternetExchange exchange(kLimits);
  OpenAndSend(exchange);
  // The first deadline is spent before the chain is closed, so the second chain shows that
  // OpenRoot clears the expired state and does not only start another timer.
  internet.ExpireTimers();
  exchange.Close();
  OpenAndSend(exchange);
  EXPECT_FALSE(exchange.expired());
  BodyBuffer body;
  EXPECT_EQ(ReadBody(exchange.internet(), exchange.request(), body, kNoBodyCeiling, {}),
            BodyReadResult::kEnded);
  EXPECT_EQ(Held(body), "second");
  // One timer for each root opened, none added by the reads.
  EXPECT_EQ(internet.timer_times().size(), 2u);
}

// The credentials dialog is the user's time: no deadline runs while it is
// up, and a whole one starts after it.
TEST_F(InternetExchangeTest, NoDeadlineRunsWhileTheCredentialsDialogIsUp) {
  FakeInternet internet;
  fakes::ScopedService<platform::Internet> installed(internet);
  fakes::ProxyCheck check = fakes::ProxyCheck::Answering(407);
  internet.Expect(check);
  InternetExchange exchange(kLimits);
  NetPermitRequest permit = Permit();
  ASSERT_TRUE(exchange.OpenRoot(permit, CORVEL_W("")));
  // OpenUrl leads from the root to a request without a separate Connect, and the proxy check
  // answers 407, the status with which a proxy asks for credentials.
  ASSERT_TRUE(exchange.OpenUrl(kUrl.c_str(), 0));
  std::size_t running_in_dialog = 99;
  // The fake's dialog runs on this thread; ask about timers once it is back.
  platform::Internet& guarded = exchange.internet();
  EXPECT_EQ(guarded.ErrorDialog(guarded.DesktopWindow(), exchange.request(),
                                platform::kErrorInternetIncorrectPassword, 0, nullptr),
            platform::kErrorCancelled);
  running_in_dialog = internet.running_timer_count();
  EXPECT_EQ(running_in_dialog, 1u) << "one deadline again after the dialog";
  // Two timers started and one running means that the first was stopped and a new one started with
  // its whole time. A deadline left running through the dialog would give a single entry.
  EXPECT_EQ(internet.timer_times().size(), 2u) << "the first was cancelled for the dialog";
  exchange.Close();
}

// The service's timer itself, as the platform builds it: natively a thread
// of its own, on Windows (the unit tests under Wine) the timer queue.
TEST(InternetTimerTest, FiresOnceUnlessCancelledFirstAndCancelWaitsForItsCall) {
  // No fake is installed here: this is the platform's service, so the delays below are real.
  platform::Internet& service = platform::PlatformInternet();
  struct Count {
    std::mutex mutex;
    std::condition_variable changed;
    int fired = 0;
  };
  const auto expire = [](void* context) {
    auto& count = *static_cast<Count*>(context);
    std::lock_guard<std::mutex> lock(count.mutex);
    ++count.fired;
    count.changed.notify_all();
  };
  {
    Count count;
    platform::InternetTimerHandle timer = service.StartTimer(20, expire, &count);
    ASSERT_NE(timer, nullptr);
    {
      std::unique_lock<std::mutex> lock(count.mutex);
      ASSERT_TRUE(count.changed.wait_for(lock, std::chrono::seconds(10),
                                         [&] { return count.fired > 0; }));
    }
    // Cancelling after the call has fired must also work. It waits for a call still on its way
    // out, so the count can then be read without the mutex and can leave the scope.
    service.CancelTimer(timer);
    EXPECT_EQ(count.fired, 1);
  }
  {
    Count count;
    // A minute is far longer than the test runs, so the call cannot fire before the cancel. A
    // cancel that waited for the time to run out would show as a test lasting a minute.
    platform::InternetTimerHandle timer = service.StartTimer(60000, expire, &count);
    ASSERT_NE(timer, nullptr);
    service.CancelTimer(timer);
    EXPECT_EQ(count.fired, 0);
  }
  {
    // A call under way when the cancel comes is waited for.
    struct Slow {
      std::atomic<bool> started{false};
      std::atomic<bool> finished{false};
    } slow;
    platform::InternetTimerHandle timer = service.StartTimer(
        0,
        [](void* context) {
          auto& s = *static_cast<Slow*>(context);
          s.started = true;
          // Holds the call open for 100 ms, so that the cancel below meets it halfway.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          s.finished = true;
        },
        &slow);
    ASSERT_NE(timer, nullptr);
    while (!slow.started) std::this_thread::yield();
    // Called only once the call has started, so there is one to wait for. Without that wait
    // finished would still be false, and the call would later write to a local object that no
    // longer exists.
    service.CancelTimer(timer);
    EXPECT_TRUE(slow.finished);
  }
}

}  // namespace
}  // namespace corvel
