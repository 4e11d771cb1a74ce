#include "http/internet_exchange.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_host_modules.h"
#include "fakes/fake_internet.h"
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

std::string Bytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

std::string Held(const BodyBuffer& buffer) {
  return buffer.data() != nullptr ? std::string(buffer.data(), buffer.size()) : std::string();
}

// ---------------------------------------------------------------------------
// The body buffer

TEST(BodyBufferTest, GrowsByHalfAgainInWholeStepsSoALargeBodyIsCopiedRarely) {
  for (const auto contents : {BodyBuffer::Contents::kPlain, BodyBuffer::Contents::kSecret}) {
    BodyBuffer buffer(contents);
    const std::string chunk = Bytes(8192);
    std::vector<std::size_t> capacities;
    for (int i = 0; i < 128; ++i) {
      ASSERT_TRUE(buffer.Append(chunk.data(), chunk.size()));
      if (capacities.empty() || capacities.back() != buffer.capacity()) {
        capacities.push_back(buffer.capacity());
      }
    }
    // Growing to the exact size instead would take 128 blocks for 1 MiB.
    EXPECT_EQ(capacities, (std::vector<std::size_t>{8192, 16384, 24576, 40960, 65536, 98304,
                                                     147456, 221184, 335872, 507904, 761856,
                                                     1146880}));
    EXPECT_EQ(buffer.size(), 128u * 8192u);
    std::string expected;
    for (int i = 0; i < 128; ++i) expected += chunk;
    EXPECT_TRUE(Held(buffer) == expected) << "the bytes survive every growth";
  }
}

TEST(BodyBufferTest, ReserveMakesRoomForExactlyWhatIsAnnounced) {
  BodyBuffer buffer;
  ASSERT_TRUE(buffer.Reserve(5000));
  EXPECT_EQ(buffer.capacity(), 5000u);
  ASSERT_TRUE(buffer.Reserve(100));
  EXPECT_EQ(buffer.capacity(), 5000u) << "a smaller reserve changes nothing";
  const std::string body = Bytes(5001);
  ASSERT_TRUE(buffer.Append(body.data(), 5000));
  EXPECT_EQ(buffer.capacity(), 5000u);
  ASSERT_TRUE(buffer.Append(body.data() + 5000, 1));
  EXPECT_EQ(buffer.capacity(), 8192u) << "past the announcement it grows in whole steps";
  EXPECT_EQ(Held(buffer), body);
}

TEST(BodyBufferTest, MoveTakesTheStorageAndLeavesTheSourceEmpty) {
  const std::string secret = Bytes(100);
  BodyBuffer source(BodyBuffer::Contents::kSecret);
  ASSERT_TRUE(source.Append(secret.data(), secret.size()));

  BodyBuffer moved(std::move(source));
  EXPECT_EQ(Held(moved), secret);
  EXPECT_TRUE(moved.secret());
  EXPECT_EQ(source.data(), nullptr);
  EXPECT_EQ(source.size(), 0u);
  EXPECT_EQ(source.capacity(), 0u);

  BodyBuffer target;
  ASSERT_TRUE(target.Append("old", 3));
  target = std::move(moved);
  EXPECT_EQ(Held(target), secret);
  EXPECT_TRUE(target.secret()) << "the storage stays secret wherever it goes";
  EXPECT_EQ(moved.data(), nullptr);
  EXPECT_EQ(moved.capacity(), 0u);
  ASSERT_TRUE(target.Append("!", 1));
  EXPECT_EQ(Held(target), secret + "!");
}

// ---------------------------------------------------------------------------
// The handles and the body read

// The gate runs for real with an empty host (no policy module, so the
// permitting fallback decides); WinINet is the fake.
class InternetExchangeTest : public ::testing::Test {
 protected:
  InternetExchangeTest() { ResetPermissionGateForTesting(); }
  ~InternetExchangeTest() override { ResetPermissionGateForTesting(); }

  static NetPermitRequest Permit() {
    NetPermitRequest permit;
    permit.url = kUrl;
    permit.fallbackPolicy = NetPermitRequest::kFallbackPermit;
    return permit;
  }

  // Opens and sends `exchange` on the whole chain.
  static void OpenAndSend(InternetExchange& exchange) {
    NetPermitRequest permit = Permit();
    ASSERT_TRUE(exchange.OpenRoot(permit, CORVEL_W("agent")));
    ASSERT_TRUE(exchange.Connect(kHost.c_str(), 80));
    ASSERT_TRUE(exchange.OpenRequest(CORVEL_W("GET"), kPath.c_str(), 0));
    ASSERT_TRUE(exchange.Send(nullptr, 0, nullptr, 0));
  }

  fakes::FakeHostModules modules_;
  fakes::ScopedService<platform::HostModules> installed_modules_{modules_};
};

std::vector<std::string> Closes(const FakeInternet& internet) {
  std::vector<std::string> closes;
  for (const std::string& call : internet.calls()) {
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
  EXPECT_EQ(requests[1].root, roots[1].handle);
  EXPECT_EQ(Closes(internet).size(), 6u);
  EXPECT_EQ(internet.open_handle_count(), 0u);
}

TEST_F(InternetExchangeTest, BodyReadEndsAsTheAnswerAndTheStopCheckSay) {
  struct Case {
    const char* name;
    Exchange exchange;
    std::size_t ceiling;
    int stop_at_check;  // the stop check that answers true; 0: none does
    std::int32_t result;
    std::size_t kept;
    int checks;  // stop checks made
  };
  const Case cases[] = {
      {"whole body: chunks of 8192, then a read of 0", Exchange().RespondWith(200, Bytes(20000)),
       kNoBodyCeiling, 0, BodyReadResult::kEnded, 20000, 4},
      {"empty body", Exchange().RespondWith(200), kNoBodyCeiling, 0, BodyReadResult::kEnded, 0, 1},
      {"read fails midway: what came stays",
       Exchange().RespondWith(200, Bytes(20000)).FailingReadAfter(9000), kNoBodyCeiling, 0,
       BodyReadResult::kReadFailed, 9000, 2},
      {"body of exactly the ceiling is kept", Exchange().RespondWith(200, Bytes(16384)), 16384, 0,
       BodyReadResult::kEnded, 16384, 3},
      {"the chunk past the ceiling is not kept nor checked",
       Exchange().RespondWith(200, Bytes(16385)), 16384, 0, BodyReadResult::kOverCeiling, 16384,
       2},
      {"stop after the first chunk", Exchange().RespondWith(200, Bytes(20000)), kNoBodyCeiling, 1,
       BodyReadResult::kStopped, 8192, 1},
      {"stop is asked after the read of 0 too", Exchange().RespondWith(200, Bytes(100)),
       kNoBodyCeiling, 2, BodyReadResult::kStopped, 100, 2},
  };
  for (const Case& c : cases) {
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    Exchange script = c.exchange;
    script.name = c.name;
    internet.Expect(script);
    InternetExchange exchange;
    OpenAndSend(exchange);
    BodyBuffer body;
    int checks = 0;
    const std::int32_t result =
        ReadBody(internet, exchange.request(), body, c.ceiling,
                 [&] { return ++checks == c.stop_at_check; });
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(body.size(), c.kept) << c.name;
    EXPECT_EQ(Held(body), script.response_body.substr(0, c.kept)) << c.name;
    EXPECT_EQ(checks, c.checks) << c.name;
  }
}

TEST_F(InternetExchangeTest, BodyReadWithoutAStopCheckRunsToTheEnd) {
  FakeInternet internet;
  fakes::ScopedService<platform::Internet> installed(internet);
  internet.Expect(Exchange().RespondWith(200, Bytes(9000)).InChunks({1, 8191}));
  InternetExchange exchange;
  OpenAndSend(exchange);
  BodyBuffer body(BodyBuffer::Contents::kSecret);
  EXPECT_EQ(ReadBody(internet, exchange.request(), body, kNoBodyCeiling, {}),
            BodyReadResult::kEnded);
  EXPECT_EQ(Held(body), Bytes(9000));
}

}  // namespace
}  // namespace corvel
