// The fault matrix: each way a server or the network can misbehave, tried
// through the real DLL's exports against the development server's faults
// and its message server's controls. Every row checks the result the host
// gets, that the call returned within its bound, and that the next normal
// call works; that the process lives is this host running on to the next.
//
// The data API's address is a build setting, so the data rows use the
// development server's faults on this build's ports (a silent server is a
// delay longer than every limit; over HTTPS it is silent after the TLS
// handshake; a trickle is the server's byte-at-a-time body). The push rows use the message server's controls and scripted
// locator answers. The limits are this build's settings, small in the test
// tree.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvel/corvel.h"
#include "devserver_admin.h"
#include "downloaded_records.h"
#include "push_host_window.h"
#include "push_server_admin.h"

namespace corvel::e2e {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
// Above a limit, what Wine may take to end a call after its handle closed.
constexpr std::int64_t kSlackMs = 3000;
// The whole-exchange deadline, the longest any one request may take.
constexpr std::int64_t kExchangeBoundMs = CORVEL_E2E_EXCHANGE_DEADLINE_MS + kSlackMs;
constexpr DWORD kArrivalLimitMs = 10000;
constexpr DWORD kQuietMs = 1500;

const wchar_t kApp[] = L"e2e.faults";
const char kAppText[] = "e2e.faults";
const wchar_t kUser[] = L"faultuser";
const char kUserText[] = "faultuser";
const char kUnit[] = "the unit a normal call gets";

using Clock = std::chrono::steady_clock;

std::int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct Timed {
  int32_t result;
  std::int64_t elapsed_ms;
};

Timed Download(int32_t https, Records& out) {
  out.Release();
  const Clock::time_point start = Clock::now();
  const int32_t result =
      IncrementDataGetW(kApp, kUser, https, nullptr, nullptr, &out.records, &out.count, &out.info);
  return {result, MillisecondsSince(start)};
}

template <typename Check>
bool PollUntil(Check check, DWORD limit_ms) {
  const ULONGLONG deadline = GetTickCount64() + limit_ms;
  for (;;) {
    if (check()) return true;
    if (GetTickCount64() >= deadline) return false;
    PumpFor(50);
  }
}

std::wstring FreshToken(const wchar_t* stem) {
  static int serial = 0;
  return std::wstring(stem) + std::to_wstring(++serial);
}

class FaultMatrixE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DevServerAdmin admin;
    admin.ClearFaults();
    admin.SeedUnit(kUserText, kAppText, 1, kUnit);
  }
  void SetUp() override {
    admin_.ClearFaults();
    push_.ClearLocator();
    push_.Refuse(false);
  }
  void TearDown() override {
    admin_.ClearFaults();
    push_.ClearLocator();
    push_.Refuse(false);
    DisConnection();
    PumpFor(100);
    PushDeliveries().clear();
  }

  int LogMark() const { return admin_.Get("/admin/log?limit=0")["next_id"].asInt() - 1; }

  // Downloads since the mark, as the request log has them.
  int DownloadsSince(int mark) const {
    int count = 0;
    for (const Json::Value& r : admin_.Log(mark)) {
      if (r["query"].asString().find("m=dataGet") != std::string::npos) ++count;
    }
    return count;
  }

  Json::Value DownloadFault(Json::Value fields) const {
    fields["match"]["m"] = "dataGet";
    return fields;
  }

  // The normal call after a fault: the seeded unit, whole, over both schemes.
  void ExpectNormalDownload() const {
    for (int32_t https : {0, 1}) {
      Records got;
      const Timed t = Download(https, got);
      ASSERT_EQ(t.result, CORVEL_OK) << "the normal call after the fault, https " << https;
      ASSERT_EQ(got.count, 1);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(got.records[0].data), got.records[0].dataLength),
                kUnit);
    }
  }

  // The normal push channel after a fault: a new token's lookup, a
  // handshake, and a frame delivered to a window of this host.
  void ExpectNormalPush() const {
    DisConnection();
    PushDeliveries().clear();
    PushWindow window;
    static std::uint32_t next_block = 0x05000000;
    const std::uint32_t n = next_block += 0x10000;
    ASSERT_EQ(RegMsgRange(window.handle(), n, n + 0xFF), 0);
    const PushMark mark = push_.Mark();
    const std::wstring token = FreshToken(L"faultpush");
    ASSERT_EQ(CreateConnection(token.c_str()), CORVEL_LOOKUP_STARTED);
    std::vector<PushSession> handshakes;
    PollUntil([&] { return (handshakes = push_.Handshakes(mark)).size() >= 1; }, kArrivalLimitMs);
    ASSERT_EQ(handshakes.size(), 1u) << "a handshake after the fault";
    PushWriteOptions options;
    options.sid = handshakes[0].sid;
    push_.Send({{n + 1}}, options);
    ASSERT_TRUE(PumpUntil([&] { return !window.Ids().empty(); }, kArrivalLimitMs));
    EXPECT_EQ(window.Ids(), (std::vector<std::uint32_t>{n + 1}));
    DisConnection();
  }

  DevServerAdmin admin_;
  PushServerAdmin push_{admin_};
};

// -- the data API -----------------------------------------------------------

struct DataRow {
  const char* name;
  int32_t https;
  std::function<Json::Value()> fault;
  int32_t result;
  // What the call may take at most.
  std::int64_t bound_ms;
  // What it must take at least: a server that keeps sending is ended only
  // by the whole-exchange deadline.
  std::int64_t at_least_ms = 0;
  bool persistent = false;
  // Another result the row may give, where Wine and Windows differ; 0: none.
  int32_t or_result = 0;
};

Json::Value Fields(std::initializer_list<std::pair<const char*, Json::Value>> pairs) {
  Json::Value fields(Json::objectValue);
  for (const auto& pair : pairs) fields[pair.first] = pair.second;
  return fields;
}

Json::Value HeaderLines(int count, std::size_t value_size) {
  Json::Value headers(Json::arrayValue);
  for (int i = 0; i < count; ++i) {
    Json::Value pair(Json::arrayValue);
    pair.append("X-Fault-" + std::to_string(i));
    pair.append(std::string(value_size, 'v'));
    headers.append(pair);
  }
  return headers;
}

// The unit's answer is a few dozen bytes: a Content-Length of 100 000
// promises far more than comes, one of 4 less than what does.
const std::vector<DataRow>& DataRows() {
  static const std::vector<DataRow> rows = {
      {"silent HTTP server", 0, [] { return Fields({{"delay_ms", 60000}}); },
       CORVEL_ERR_TRANSFER, kExchangeBoundMs},
      {"silent HTTPS server (after the handshake)", 1,
       [] { return Fields({{"delay_ms", 60000}}); }, CORVEL_ERR_TRANSFER, kExchangeBoundMs},
      // A byte every 500 ms keeps the receive time-out from ending it.
      {"trickling HTTP server", 0,
       [] { return Fields({{"body_size", 1000}, {"trickle_ms", 500}}); }, CORVEL_ERR_TRANSFER,
       kExchangeBoundMs, CORVEL_E2E_EXCHANGE_DEADLINE_MS - 500},
      {"trickling HTTPS server", 1,
       [] { return Fields({{"body_size", 1000}, {"trickle_ms", 500}}); }, CORVEL_ERR_TRANSFER,
       kExchangeBoundMs, CORVEL_E2E_EXCHANGE_DEADLINE_MS - 500},
      {"close mid-body (FIN)", 0,
       [] { return Fields({{"drop_after", 10}, {"drop_mode", "close"}}); }, CORVEL_ERR_TRANSFER,
       kExchangeBoundMs},
      {"close mid-body (RST)", 0,
       [] { return Fields({{"drop_after", 10}, {"drop_mode", "reset"}}); }, CORVEL_ERR_TRANSFER,
       kExchangeBoundMs},
      {"close mid-body over HTTPS (RST)", 1,
       [] { return Fields({{"drop_after", 10}, {"drop_mode", "reset"}}); }, CORVEL_ERR_TRANSFER,
       kExchangeBoundMs},
      {"Content-Length above the body", 0, [] { return Fields({{"content_length", 100000}}); },
       CORVEL_ERR_TRANSFER, kExchangeBoundMs},
      // Windows stops reading at what was announced, so the digest fails;
      // Wine reads on to the close and gets the whole answer. Either way no
      // unit is handed out cut.
      {"Content-Length below the body", 0, [] { return Fields({{"content_length", 4}}); },
       CORVEL_ERR_VERIFY, kExchangeBoundMs, 0, false, CORVEL_OK},
      {"a body of 5 MiB + 1", 0,
       [] { return Fields({{"body_size", static_cast<Json::Int64>(5 * kMiB + 1)}}); },
       CORVEL_ERR_TRANSFER, kExchangeBoundMs},
      // Refused once past 5 MiB: reading the other 59 MiB would take longer
      // than the bound under Wine. (Plain HTTP: see the disabled test below.)
      {"a body of 64 MiB over HTTPS", 1,
       [] { return Fields({{"body_size", static_cast<Json::Int64>(64 * kMiB)}}); },
       CORVEL_ERR_TRANSFER, 3000},
      // Each answer renews the stamp; the third request's expiry ends it.
      {"API-RESULT 1002 on every answer", 0, [] { return Fields({{"result", 1002}}); },
       CORVEL_ERR_TRANSFER, 3 * kExchangeBoundMs, 0, true},
      // Headers the library does not read change nothing.
      {"a header of 64 KiB", 0,
       [] { return Fields({{"process", true}, {"headers", HeaderLines(1, 64 * 1024)}}); },
       CORVEL_OK, kExchangeBoundMs},
      {"4 000 header lines", 0,
       [] { return Fields({{"process", true}, {"headers", HeaderLines(4000, 8)}}); }, CORVEL_OK,
       kExchangeBoundMs},
  };
  return rows;
}

TEST_F(FaultMatrixE2eTest, DataRowsEndWithTheirResultAndTheNextCallWorks) {
  ExpectNormalDownload();
  for (const DataRow& row : DataRows()) {
    SCOPED_TRACE(row.name);
    Json::Value fault = DownloadFault(row.fault());
    if (row.persistent) fault["persistent"] = true;
    admin_.AddFault(fault);
    const int mark = LogMark();
    Records got;
    const Timed t = Download(row.https, got);
    std::printf("  %s: %d after %lld ms\n", row.name, t.result,
                static_cast<long long>(t.elapsed_ms));
    if (row.or_result != 0 && t.result == row.or_result) {
      ASSERT_EQ(got.count, 1);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(got.records[0].data), got.records[0].dataLength),
                kUnit);
    } else {
      EXPECT_EQ(t.result, row.result);
    }
    EXPECT_LE(t.elapsed_ms, row.bound_ms);
    EXPECT_GE(t.elapsed_ms, row.at_least_ms);
    if (row.persistent) {
      EXPECT_EQ(DownloadsSince(mark), 3) << "three requests in all";
    }
    admin_.ClearFaults();
    ExpectNormalDownload();
  }
}

// Closing a request whose body is not read to its end makes Wine read and
// throw away what is left of it (4-6 s at 64 MiB), so the call must not wait
// for that close.
TEST_F(FaultMatrixE2eTest, PlainHttpBodyOf64MiBReturnsPromptly) {
  admin_.AddFault(DownloadFault(
      Fields({{"body_size", static_cast<Json::Int64>(64 * kMiB)}})));
  Records got;
  const Timed t = Download(0, got);
  std::printf("  a body of 64 MiB over HTTP: %d after %lld ms\n", t.result,
              static_cast<long long>(t.elapsed_ms));
  EXPECT_EQ(t.result, CORVEL_ERR_TRANSFER);
  EXPECT_LE(t.elapsed_ms, 3000);
  admin_.ClearFaults();
  ExpectNormalDownload();
}

// -- the push channel -------------------------------------------------------

TEST_F(FaultMatrixE2eTest, MessageServerRefusingConnectionsLeavesTheNextChannelWorking) {
  push_.Refuse(true);
  const PushMark mark = push_.Mark();
  const std::wstring token = FreshToken(L"refused");
  ASSERT_EQ(CreateConnection(token.c_str()), CORVEL_LOOKUP_STARTED);
  std::vector<LocatorLookup> lookups;
  PollUntil([&] { return (lookups = push_.Lookups(mark)).size() >= 1; }, kArrivalLimitMs);
  ASSERT_EQ(lookups.size(), 1u);
  PumpFor(kQuietMs);
  EXPECT_TRUE(push_.Handshakes(mark).empty());
  push_.Refuse(false);
  ExpectNormalPush();
  ExpectNormalDownload();
}

TEST_F(FaultMatrixE2eTest, LocatorAnsweringGarbageLeavesTheNextChannelWorking) {
  std::mt19937 random(14);
  std::string garbage(512, '\0');
  for (char& c : garbage) c = static_cast<char>(random() % 95 + 32);
  const std::string answers[] = {garbage, "{\"status\":\"ok\",\"ip\":", std::string(64 * 1024, '{')};
  for (const std::string& answer : answers) {
    DisConnection();
    push_.ScriptLocator(answer, 200, 1);
    const PushMark mark = push_.Mark();
    const std::wstring token = FreshToken(L"garbage");
    ASSERT_EQ(CreateConnection(token.c_str()), CORVEL_LOOKUP_STARTED);
    std::vector<LocatorLookup> lookups;
    PollUntil([&] { return (lookups = push_.Lookups(mark)).size() >= 1; }, kArrivalLimitMs);
    ASSERT_EQ(lookups.size(), 1u);
    PumpFor(kQuietMs);
    EXPECT_TRUE(push_.Connections(mark).empty()) << "no server named, no connection";
  }
  push_.ClearLocator();
  ExpectNormalPush();
  ExpectNormalDownload();
}

TEST_F(FaultMatrixE2eTest, MessageServerSendingRandomBytesLeavesTheNextChannelWorking) {
  PushWindow window;
  // Identifiers the bytes happen to spell in this range reach this window;
  // a range of its own, since ranges are never removed.
  ASSERT_EQ(RegMsgRange(window.handle(), 0x10000000u, 0x7FFFFFFFu), 0);
  const PushMark mark = push_.Mark();
  const std::wstring token = FreshToken(L"random");
  ASSERT_EQ(CreateConnection(token.c_str()), CORVEL_LOOKUP_STARTED);
  std::vector<PushSession> handshakes;
  PollUntil([&] { return (handshakes = push_.Handshakes(mark)).size() >= 1; }, kArrivalLimitMs);
  ASSERT_EQ(handshakes.size(), 1u);
  std::mt19937 random(7);
  std::string bytes(256 * 1024, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  PushWriteOptions options;
  options.sid = handshakes[0].sid;
  options.split = {1, 100, 4097, 65536};
  push_.SendRaw(bytes, options);
  PumpFor(kQuietMs);
  std::printf("  random bytes: %zu pushes delivered\n", PushDeliveries().size());
  DisConnection();
  PumpFor(100);
  PushDeliveries().clear();
  ExpectNormalPush();
  ExpectNormalDownload();
}

// Twenty sessions in a row, each closed by the server right after its
// handshake; the host says stop before the reconnection could start.
TEST_F(FaultMatrixE2eTest, MessageServerClosingAfterTheHandshakeTwentyTimes) {
  for (int close = 1; close <= 20; ++close) {
    SCOPED_TRACE("close " + std::to_string(close));
    DisConnection();
    const PushMark mark = push_.Mark();
    const std::wstring token = FreshToken(L"closing");
    ASSERT_EQ(CreateConnection(token.c_str()), CORVEL_LOOKUP_STARTED);
    std::vector<PushSession> handshakes;
    PollUntil([&] { return (handshakes = push_.Handshakes(mark)).size() >= 1; }, kArrivalLimitMs);
    ASSERT_EQ(handshakes.size(), 1u);
    push_.Close(handshakes[0].sid);
    PumpFor(50);
  }
  DisConnection();
  ExpectNormalPush();
  ExpectNormalDownload();
}

}  // namespace
}  // namespace corvel::e2e
