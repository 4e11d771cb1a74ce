// Every WinINet exchange of the library ends within its time limits against
// servers that misbehave: one that accepts and never answers (over HTTP, and
// over HTTPS where it never starts TLS), one that sends the answer's head
// and then nothing, one that sends its body a byte at a time, well within
// the receive time-out, one whose TLS handshake stalls half-way, and a port
// whose listen queue is full, so that the connection is never answered.
// The servers are time_limits_servers.py's, on the ports it passes.
// The host links the library's core, so that it reaches the transfer, the
// keyed POST and the exchange itself with any URL; the limits are this
// build's settings, small in the test tree.

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include "host_probe.h"
}

#include "config/settings.h"
#include "http/blocking_call.h"
#include "http/http_transfer.h"
#include "http/internet_exchange.h"
#include "http/keyed_request.h"
#include "support/results.h"

namespace corvel {
namespace {

int g_silent_port = 0;
int g_trickle_port = 0;
int g_head_port = 0;
int g_halftls_port = 0;
int g_unanswered_port = 0;

// Above a limit, what Wine may take to end a call after its handle closed.
constexpr std::int64_t kSlackMs = 3000;

using Clock = std::chrono::steady_clock;

std::int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

WString Wide(const std::string& text) { return WString(text.begin(), text.end()); }

std::string Url(bool secure, int port) {
  return std::string(secure ? "https" : "http") + "://localhost:" + std::to_string(port) +
         "/api.php";
}

struct Server {
  const char* name;
  bool secure;
  int* port;
  // Whether the call must have run to the whole-exchange deadline: only a
  // server that keeps sending gets past the receive time-out.
  bool runs_to_deadline;
};

const Server kServers[] = {
    {"silent HTTP server", false, &g_silent_port, false},
    {"silent HTTPS server (never starts TLS)", true, &g_silent_port, false},
    {"HTTP server that sends the head and then nothing", false, &g_head_port, false},
    {"trickling HTTP server", false, &g_trickle_port, true},
    {"HTTPS server whose handshake stalls half-way", true, &g_halftls_port, false},
    {"unanswered connection", false, &g_unanswered_port, false},
};

std::int32_t RecordResult(std::int32_t result, const char*, std::int32_t, void* context) {
  *static_cast<std::int32_t*>(context) = result;
  return 0;
}

void ExpectWithinBounds(const char* name, std::int64_t elapsed, bool runsToDeadline) {
  EXPECT_LE(elapsed, static_cast<std::int64_t>(config::kExchangeDeadlineMs) + kSlackMs) << name;
  if (runsToDeadline) {
    EXPECT_GE(elapsed, static_cast<std::int64_t>(config::kExchangeDeadlineMs) - 500) << name;
  }
  std::printf("  %s: returned after %lld ms\n", name, static_cast<long long>(elapsed));
}

TEST(TimeLimitsE2eTest, DataTransferEndsWithItsFailureResult) {
  for (const Server& server : kServers) {
    const WString url = Wide(Url(server.secure, *server.port));
    NetPermitRequest permit;
    permit.url = url;
    permit.category = NetPermitRequest::kCategoryDataApi;
    permit.fallbackPolicy = NetPermitRequest::kFallbackPermit;
    CLumHttpTransfer transfer(permit);
    std::int32_t told = 1;
    transfer.SetUrl(url.c_str(), &RecordResult, &told);
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(transfer.Run()) << server.name;
    ExpectWithinBounds(server.name, MillisecondsSince(start), server.runs_to_deadline);
    // No answer head: the send failed; a body cut short by the deadline:
    // incomplete.
    EXPECT_EQ(told, server.runs_to_deadline || server.port == &g_head_port
                        ? TransferResult::kBodyIncomplete
                        : TransferResult::kFailed)
        << server.name;
  }
}

// An upload far larger than the socket's buffers, to a server that never
// reads it: the service's send time-out ends it.
TEST(TimeLimitsE2eTest, UploadTheServerNeverReadsEnds) {
  const WString url = Wide(Url(false, g_silent_port));
  NetPermitRequest permit;
  permit.url = url;
  permit.category = NetPermitRequest::kCategoryDataApi;
  permit.fallbackPolicy = NetPermitRequest::kFallbackPermit;
  const std::string body(16 * 1024 * 1024, 'u');
  CLumHttpTransfer transfer(permit);
  std::int32_t told = 1;
  transfer.SetUrl(url.c_str(), &RecordResult, &told);
  transfer.LendPostData(body.data(), static_cast<std::uint32_t>(body.size()));
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(transfer.Run());
  ExpectWithinBounds("16 MiB upload never read", MillisecondsSince(start), false);
  EXPECT_EQ(told, TransferResult::kFailed);
}

TEST(TimeLimitsE2eTest, KeyedPostFails) {
  for (const Server& server : kServers) {
    FormPostRequest request(Wide(Url(server.secure, *server.port)), server.secure ? 1 : 0);
    request.SetParam(CORVEL_W("token"), CORVEL_W("abc"));
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(PostForm(request)) << server.name;
    ExpectWithinBounds(server.name, MillisecondsSince(start), server.runs_to_deadline);
    EXPECT_TRUE(request.body.empty()) << server.name;
  }
}

// Each mechanism alone against the silent server: the deadline with the
// service's time-outs out of the way, and the service's receive time-out
// with the deadline out of the way. Wine's receive time-out covers the wait
// for the answer head but not the TLS handshake (a silent HTTPS server holds
// that wait for as long as it likes), so it is tried over HTTP alone.
TEST(TimeLimitsE2eTest, EachMechanismAloneEndsASilentSend) {
  struct Case {
    const char* name;
    bool secure;
    ExchangeLimits limits;
    std::uint32_t bound_ms;
  };
  constexpr std::uint32_t kLong = 600000;
  // The tests before leave calls blocked on their servers: room for more.
  constexpr std::size_t kCap = 64;
  const Case cases[] = {
      {"the deadline alone, HTTP", false, {kLong, kLong, 2000, kCap}, 2000},
      {"the deadline alone, HTTPS", true, {kLong, kLong, 2000, kCap}, 2000},
      {"the service's receive time-out alone, HTTP", false, {kLong, 2000, kLong, kCap}, 2000},
  };
  for (const Case& c : cases) {
    const WString url = Wide(Url(c.secure, g_silent_port));
    NetPermitRequest permit;
    permit.url = url;
    permit.fallbackPolicy = NetPermitRequest::kFallbackPermit;
    InternetExchange exchange(c.limits);
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(exchange.OpenRoot(permit, CORVEL_W(""))) << c.name;
    ASSERT_TRUE(exchange.Connect(CORVEL_W("localhost"), static_cast<std::uint16_t>(g_silent_port)))
        << c.name;
    ASSERT_TRUE(exchange.OpenRequest(CORVEL_W("GET"), CORVEL_W("/api.php"),
                                     platform::kInternetFlagReload |
                                         (c.secure ? platform::kInternetFlagSecure : 0)))
        << c.name;
    EXPECT_FALSE(exchange.Send(nullptr, 0, nullptr, 0)) << c.name;
    const std::uint32_t error = exchange.internet().LastError();
    const std::int64_t elapsed = MillisecondsSince(start);
    exchange.Close();
    std::printf("  %s: send failed with error %u after %lld ms\n", c.name, error,
                static_cast<long long>(elapsed));
    EXPECT_LE(elapsed, static_cast<std::int64_t>(c.bound_ms) + kSlackMs) << c.name;
    EXPECT_GE(elapsed, static_cast<std::int64_t>(c.bound_ms) - 500) << c.name;
  }
}

int ThreadCount() {
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  int count = 0;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

int HandleCount() { return open_handles(); }

long long PrivateKiB() { return private_bytes() / 1024; }

// Waits up to `seconds` for `done`.
template <typename Condition>
bool Within(int seconds, Condition done) {
  const Clock::time_point start = Clock::now();
  while (!done() && MillisecondsSince(start) < seconds * 1000) Sleep(100);
  return done();
}

// However many calls meet a server that stalls the TLS handshake, the calls
// left blocked in WinINet (a thread and a connection each) stay under the
// cap: past it a call fails at once. All are given back once the server
// lets go (time_limits_servers.py: after 8 s): the second round ends with
// what the first ended with (the first also sets up TLS for the process,
// which keeps a few handles). Run in a process of its own, since the other
// tests leave calls blocked on the unanswered port.
TEST(TimeLimitsE2eTest, CallsLeftBlockedStayUnderTheCapAndGoWhenTheServerLetsGo) {
  constexpr std::size_t kCap = 3;
  constexpr std::uint32_t kDeadlineMs = 1000;
  const ExchangeLimits limits{kDeadlineMs, kDeadlineMs, kDeadlineMs, kCap};
  const WString url = Wide(Url(true, g_halftls_port));
  ASSERT_EQ(BlockingCall::Stranded(), 0u);
  const int threads_before = ThreadCount();
  int handles_after_first = 0;
  long long private_after_first = 0;
  for (int round = 1; round <= 2; ++round) {
    int most_threads = 0;
    for (int call = 0; call < 10; ++call) {
      NetPermitRequest permit;
      permit.url = url;
      permit.fallbackPolicy = NetPermitRequest::kFallbackPermit;
      InternetExchange exchange(limits);
      const Clock::time_point start = Clock::now();
      ASSERT_TRUE(exchange.OpenRoot(permit, CORVEL_W("")));
      ASSERT_TRUE(
          exchange.Connect(CORVEL_W("localhost"), static_cast<std::uint16_t>(g_halftls_port)));
      ASSERT_TRUE(exchange.OpenRequest(CORVEL_W("GET"), CORVEL_W("/api.php"),
                                       platform::kInternetFlagReload |
                                           platform::kInternetFlagSecure));
      EXPECT_FALSE(exchange.Send(nullptr, 0, nullptr, 0)) << "call " << call;
      const std::int64_t elapsed = MillisecondsSince(start);
      exchange.Close();
      if (call < static_cast<int>(kCap)) {
        EXPECT_GE(elapsed, kDeadlineMs - 100) << "call " << call << " waits for its deadline";
        EXPECT_LE(elapsed, kDeadlineMs + kSlackMs) << "call " << call;
      } else {
        EXPECT_LE(elapsed, 500) << "call " << call << " past the cap fails at once";
      }
      most_threads = std::max(most_threads, ThreadCount());
    }
    EXPECT_EQ(BlockingCall::Stranded(), kCap) << "round " << round;
    const int handles_blocked = HandleCount();
    // The calls' threads, the timer's and those its expiries run on: ten
    // calls left blocked would need ten.
    EXPECT_LE(most_threads, threads_before + static_cast<int>(kCap) + 3) << "round " << round;
    EXPECT_TRUE(Within(30, [] { return BlockingCall::Stranded() == 0; }))
        << "round " << round << ": the server let go, and the calls with it";
    // The pool lets its idle threads go after a few seconds.
    EXPECT_TRUE(Within(30, [&] { return ThreadCount() <= threads_before + 1; }))
        << "round " << round << ": threads " << ThreadCount();
    if (round == 1) {
      handles_after_first = HandleCount();
      private_after_first = PrivateKiB();
    } else {
      EXPECT_LE(HandleCount(), handles_after_first + 2);
    }
    std::printf("  round %d: threads %d before, at most %d with %zu calls left blocked; handles %d "
                "with them, %d after the server let go; private %lld KiB after\n",
                round, threads_before, most_threads, kCap, handles_blocked, HandleCount(),
                PrivateKiB());
  }
  std::printf("  private KiB after the first round %lld\n", private_after_first);
}

}  // namespace
}  // namespace corvel

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--silent-port=", 14) == 0) {
      corvel::g_silent_port = std::atoi(argv[i] + 14);
    } else if (std::strncmp(argv[i], "--trickle-port=", 15) == 0) {
      corvel::g_trickle_port = std::atoi(argv[i] + 15);
    } else if (std::strncmp(argv[i], "--head-port=", 12) == 0) {
      corvel::g_head_port = std::atoi(argv[i] + 12);
    } else if (std::strncmp(argv[i], "--halftls-port=", 15) == 0) {
      corvel::g_halftls_port = std::atoi(argv[i] + 15);
    } else if (std::strncmp(argv[i], "--unanswered-port=", 18) == 0) {
      corvel::g_unanswered_port = std::atoi(argv[i] + 18);
    }
  }
  if (corvel::g_silent_port == 0 || corvel::g_trickle_port == 0 || corvel::g_head_port == 0 ||
      corvel::g_halftls_port == 0 || corvel::g_unanswered_port == 0) {
    std::fprintf(stderr,
                 "usage: time_limits_e2e_test --silent-port=N --trickle-port=N --head-port=N "
                 "--halftls-port=N --unanswered-port=N\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
