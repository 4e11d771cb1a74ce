// Every WinINet exchange of the library ends within its time limits against
// servers that misbehave: one that accepts and never answers (over HTTP, and
// over HTTPS where it never starts TLS) and one that sends its body a byte
// at a time, well within the receive time-out. The servers are time_limits_servers.py's, on the ports it passes.
// The host links the library's core, so that it reaches the transfer, the
// keyed POST and the exchange itself with any URL; the limits are this
// build's settings, small in the test tree.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "http/http_transfer.h"
#include "http/internet_exchange.h"
#include "http/keyed_request.h"
#include "support/results.h"

namespace corvel {
namespace {

int g_silent_port = 0;
int g_trickle_port = 0;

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
    {"trickling HTTP server", false, &g_trickle_port, true},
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
    EXPECT_EQ(told, server.runs_to_deadline ? TransferResult::kBodyIncomplete
                                            : TransferResult::kFailed)
        << server.name;
  }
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
  const Case cases[] = {
      {"the deadline alone, HTTP", false, {kLong, kLong, 2000}, 2000},
      {"the deadline alone, HTTPS", true, {kLong, kLong, 2000}, 2000},
      {"the service's receive time-out alone, HTTP", false, {kLong, 2000, kLong}, 2000},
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

}  // namespace
}  // namespace corvel

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--silent-port=", 14) == 0) {
      corvel::g_silent_port = std::atoi(argv[i] + 14);
    } else if (std::strncmp(argv[i], "--trickle-port=", 15) == 0) {
      corvel::g_trickle_port = std::atoi(argv[i] + 15);
    }
  }
  if (corvel::g_silent_port == 0 || corvel::g_trickle_port == 0) {
    std::fprintf(stderr, "usage: time_limits_e2e_test --silent-port=N --trickle-port=N\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
