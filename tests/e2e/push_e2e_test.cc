// The push channel through the real DLL: the locator lookup, the handshake
// and the frames of the development server's message server, delivered as
// CORVEL_PUSH_MESSAGE to windows of this host, which pumps its own messages.
//
// The library keeps one push channel per process and its ranges are never
// removed, so each test takes a block of identifiers of its own and a token
// no earlier test used. Suites that need a fresh channel run in processes of
// their own (see CMakeLists.txt).
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvel/corvel.h"
#include "devserver_admin.h"
extern "C" {
#include "host_probe.h"
}
#include "push_host_window.h"
#include "push_server_admin.h"

namespace corvel::e2e {
namespace {

// Generous bounds for what must happen; the quiet spell for what must not.
constexpr DWORD kArrivalLimitMs = 10000;
constexpr DWORD kQuietMs = 2000;

// From --reconnect-window-ms; 0 when not given.
DWORD g_reconnect_window_ms = 0;
// From --hold-ms: how long the keepalive case holds its connection open.
DWORD g_hold_ms = 0;

std::string Narrow(const std::wstring& ascii) { return std::string(ascii.begin(), ascii.end()); }

// Polls check() between spells of pumping until it holds or limit_ms pass.
template <typename Check>
bool PollUntil(Check check, DWORD limit_ms) {
  const ULONGLONG deadline = GetTickCount64() + limit_ms;
  for (;;) {
    if (check()) return true;
    if (GetTickCount64() >= deadline) return false;
    PumpFor(50);
  }
}

// Threads of this process, from a system snapshot.
int ThreadCount() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

// Open handles of this process. Wine has no GetProcessHandleCount, so the
// table is walked: every value a handle can take that names one.
int HandleCount() {
  int count = 0;
  for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  }
  return count;
}

bool AwaitDeliveries(std::size_t count) {
  return PumpUntil([count] { return PushDeliveries().size() >= count; }, kArrivalLimitMs);
}

class PushE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_.ClearFaults();
    push_.ClearLocator();
    push_.Refuse(false);
    PushDeliveries().clear();
    static std::uint32_t next_block = 0x01000000;
    base_ = next_block += 0x10000;
    mark_ = push_.Mark();
  }

  void TearDown() override {
    DisConnection();
    push_.ClearLocator();
    // Whatever the library still had queued for this thread goes now, not
    // into the next test.
    PumpFor(100);
    PushDeliveries().clear();
  }

  static std::wstring FreshToken(const wchar_t* stem) {
    static int serial = 0;
    return std::wstring(stem) + std::to_wstring(++serial);
  }

  std::vector<LocatorLookup> AwaitLookups(std::size_t count) const {
    std::vector<LocatorLookup> lookups;
    PollUntil([&] { return (lookups = push_.Lookups(mark_)).size() >= count; }, kArrivalLimitMs);
    return lookups;
  }

  std::vector<PushSession> AwaitHandshakes(std::size_t count, DWORD limit_ms = kArrivalLimitMs) const {
    std::vector<PushSession> handshakes;
    PollUntil([&] { return (handshakes = push_.Handshakes(mark_)).size() >= count; }, limit_ms);
    return handshakes;
  }

  // CreateConnection with a token no earlier test used, answered by the
  // server's own locator; returns the sid of the handshake that follows
  // (empty, with a failure recorded, when none does).
  std::string Connect(const wchar_t* stem = L"pushuser") {
    mark_ = push_.Mark();
    const std::wstring token = FreshToken(stem);
    EXPECT_EQ(CreateConnection(token.c_str()), CORVEL_LOOKUP_STARTED);
    const std::vector<LocatorLookup> lookups = AwaitLookups(1);
    if (lookups.size() != 1) {
      ADD_FAILURE() << "expected one lookup, the log has " << lookups.size();
      return std::string();
    }
    EXPECT_EQ(lookups[0].query, "qt=" + Narrow(token));
    const std::vector<PushSession> handshakes = AwaitHandshakes(1);
    if (handshakes.size() != 1) {
      ADD_FAILURE() << "expected one handshake, the server saw " << handshakes.size();
      return std::string();
    }
    EXPECT_FALSE(lookups[0].answered_sid.empty());
    EXPECT_EQ(handshakes[0].handshake, "Get /" + lookups[0].answered_sid + "\r\n");
    return handshakes[0].sid;
  }

  PushWriteOptions To(const std::string& sid) const {
    PushWriteOptions options;
    options.sid = sid;
    return options;
  }

  DevServerAdmin admin_;
  PushServerAdmin push_{admin_};
  std::uint32_t base_ = 0;
  PushMark mark_;
};

// One write of several frames with various lead bytes and payloads. Each
// identifier goes to every range that holds it, in registration order,
// bounds included, compared as unsigned values.
TEST_F(PushE2eTest, IdentifiersReachEveryMatchingRangeInOrder) {
  PushWindow a, b, c;
  const std::uint32_t n = base_;
  ASSERT_EQ(RegMsgRange(a.handle(), n + 0, n + 99), 0);
  ASSERT_EQ(RegMsgRange(a.handle(), n + 50, n + 149), 0);
  ASSERT_EQ(RegMsgRange(b.handle(), n + 100, n + 199), 0);
  // Across the sign bit: a signed comparison would make this range empty.
  ASSERT_EQ(RegMsgRange(c.handle(), 0x7FFFFFF0u, 0x80000010u), 0);
  const std::string sid = Connect();
  ASSERT_FALSE(sid.empty());

  const std::vector<PushFrame> frames = {
      {n + 0, "", 0x00},       {n + 60, "payload", 0xFF}, {n + 200, "nobody", 0x01},
      {n + 120, "x", 0x7F},    {n + 99, "", 0x80},        {0x80000000u, "", 0x00},
      {n + 150, "abc", 0x02},  {0x7FFFFFFFu, "", 0x00},   {n + 199, "", 0x00},
  };
  const Json::Value written = push_.Send(frames, To(sid));
  ASSERT_EQ(written["writes"].size(), 1u) << "all frames in one write";

  struct Expected {
    HWND window;
    std::uint32_t id;
  };
  const std::vector<Expected> expected = {
      {a.handle(), n + 0},       {a.handle(), n + 60},  {a.handle(), n + 60},
      {a.handle(), n + 120},     {b.handle(), n + 120}, {a.handle(), n + 99},
      {a.handle(), n + 99},      {c.handle(), 0x80000000u}, {b.handle(), n + 150},
      {c.handle(), 0x7FFFFFFFu}, {b.handle(), n + 199},
  };
  ASSERT_TRUE(AwaitDeliveries(expected.size())) << "got " << PushDeliveries().size();
  PumpFor(200);  // nothing more may follow
  const std::vector<PushDelivery>& got = PushDeliveries();
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].window, expected[i].window) << "delivery " << i;
    EXPECT_EQ(got[i].id, expected[i].id) << "delivery " << i;
    EXPECT_EQ(got[i].lparam, 0) << "delivery " << i;
  }
}

TEST_F(PushE2eTest, RangeWithFirstAboveLastNeverMatches) {
  PushWindow reversed, control;
  const std::uint32_t n = base_;
  // Registered first, so that any post it caused would come before the
  // control window's.
  ASSERT_EQ(RegMsgRange(reversed.handle(), n + 10, n + 5), 0);
  ASSERT_EQ(RegMsgRange(control.handle(), n + 0, n + 20), 0);
  const std::string sid = Connect();
  ASSERT_FALSE(sid.empty());
  push_.Send({{n + 5}, {n + 7}, {n + 10}}, To(sid));
  ASSERT_TRUE(AwaitDeliveries(3));
  PumpFor(200);
  EXPECT_EQ(control.Ids(), (std::vector<std::uint32_t>{n + 5, n + 7, n + 10}));
  EXPECT_TRUE(reversed.Ids().empty());
}

// The stream cut into separate writes at awkward places: inside the header,
// inside the identifier, inside the payload, across frame boundaries, one
// byte at a time. Each frame arrives once, whole, in order.
TEST_F(PushE2eTest, FramesCutAcrossWritesArriveOnceEach) {
  PushWindow window;
  const std::uint32_t n = base_;
  ASSERT_EQ(RegMsgRange(window.handle(), n, n + 0xFFFF), 0);
  const std::string sid = Connect();
  ASSERT_FALSE(sid.empty());

  // 11 + 6 + 36 bytes.
  const std::vector<PushFrame> frames = {
      {n + 1, "hello", 0}, {n + 2, "", 0}, {n + 3, std::string(30, 'p'), 0}};
  std::vector<int> every_byte;
  for (int offset = 1; offset < 53; ++offset) every_byte.push_back(offset);
  struct Case {
    const char* name;
    std::vector<int> split;
    int gap_ms;
  };
  const Case cases[] = {
      {"after the lead byte", {1}, 100},
      {"after L", {2}, 100},
      {"inside the identifier", {3, 5}, 100},
      {"five bytes, then the sixth", {5, 6}, 100},
      {"inside the payload", {8}, 100},
      {"across the frame boundaries", {9, 13, 20}, 100},
      {"at the frame boundaries", {11, 17}, 100},
      {"one byte at a time", every_byte, 10},
  };
  for (const Case& c : cases) {
    PushDeliveries().clear();
    PushWriteOptions options = To(sid);
    options.split = c.split;
    options.write_gap_ms = c.gap_ms;
    const Json::Value written = push_.Send(frames, options);
    EXPECT_EQ(written["writes"].size(), c.split.size() + 1) << c.name;
    EXPECT_TRUE(AwaitDeliveries(3)) << c.name;
    PumpFor(100);
    EXPECT_EQ(window.Ids(), (std::vector<std::uint32_t>{n + 1, n + 2, n + 3})) << c.name;
  }
}

// Registers a range of every identifier, which stays for the life of the
// process, so its tests run in a process of their own.
class PushCatchAllE2eTest : public PushE2eTest {};

// A frame with L below 4 has no identifier of its own: it is consumed and
// pushes nothing, and the frames after it are read in step. Sent with the
// next frame in one write, and on its own (where even a 5-byte frame waits
// for a sixth byte before it is consumed).
TEST_F(PushCatchAllE2eTest, FramesWithLBelowFourPushNothingAndKeepTheStreamInStep) {
  PushWindow window;
  const std::uint32_t n = base_;
  ASSERT_EQ(RegMsgRange(window.handle(), n, n + 0xFFFF), 0);
  // Catches a short frame read as one whose identifier is made of its
  // filler and the bytes that follow it.
  PushWindow everything;
  ASSERT_EQ(RegMsgRange(everything.handle(), 0, 0xFFFFFFFFu), 0);
  const std::string sid = Connect();
  ASSERT_FALSE(sid.empty());

  std::uint32_t next = n;
  for (int length = 0; length < 4; ++length) {
    for (bool own_write : {false, true}) {
      PushDeliveries().clear();
      const std::string short_frame =
          std::string(1, '\x5A') + static_cast<char>(length) + std::string(length, '\x01');
      const std::uint32_t first = ++next;
      const std::uint32_t second = ++next;
      const std::string bytes = short_frame + EncodeFrame({first, "after"}) + EncodeFrame({second});
      PushWriteOptions options = To(sid);
      if (own_write) {
        options.split = {static_cast<int>(short_frame.size())};
        options.write_gap_ms = 200;
      }
      push_.SendRaw(bytes, options);
      const std::string name =
          "L = " + std::to_string(length) + (own_write ? ", in a write of its own" : ", one write");
      EXPECT_TRUE(AwaitDeliveries(4)) << name;
      PumpFor(200);
      EXPECT_EQ(window.Ids(), (std::vector<std::uint32_t>{first, second})) << name;
      EXPECT_EQ(everything.Ids(), (std::vector<std::uint32_t>{first, second})) << name;
    }
  }
}

// L = 255: 257 bytes, longer than the record that carries a frame inside
// the library. Whole, and cut where that record ends.
TEST_F(PushE2eTest, LongestFrameIsDelivered) {
  PushWindow window;
  const std::uint32_t n = base_;
  ASSERT_EQ(RegMsgRange(window.handle(), n, n + 0xFFFF), 0);
  const std::string sid = Connect();
  ASSERT_FALSE(sid.empty());

  std::string payload;
  for (int i = 0; i < 251; ++i) payload.push_back(static_cast<char>(0xFF - i));
  ASSERT_EQ(EncodeFrame({n + 1, payload}).size(), 257u);
  const std::vector<std::vector<int>> splits = {{}, {128, 129}, {256}};
  for (const std::vector<int>& split : splits) {
    PushDeliveries().clear();
    PushWriteOptions options = To(sid);
    options.split = split;
    options.write_gap_ms = 100;
    push_.Send({{n + 1, payload, 0xEE}, {n + 2, "next"}, {n + 3, payload}}, options);
    EXPECT_TRUE(AwaitDeliveries(3)) << split.size() << " cuts";
    PumpFor(100);
    EXPECT_EQ(window.Ids(), (std::vector<std::uint32_t>{n + 1, n + 2, n + 3}))
        << split.size() << " cuts";
  }
}

// The lookup asks the locator path with the canonical token; the handshake
// is exactly "Get /" + the sid of the answer + CR LF and nothing follows.
TEST_F(PushE2eTest, LookupCarriesTheCanonicalTokenAndTheHandshakeTheAnsweredSid) {
  struct Case {
    const wchar_t* token;
    const char* query;
  };
  const Case cases[] = {
      {L"PushUser42", "qt=PushUser42"},
      {L"push user.1-~", "qt=push+user%2E1%2D%7E"},
      {L"escaped%2Ealready", "qt=escaped%2Ealready"},
  };
  for (const Case& c : cases) {
    DisConnection();
    mark_ = push_.Mark();
    ASSERT_EQ(CreateConnection(c.token), CORVEL_LOOKUP_STARTED) << c.query;
    const std::vector<LocatorLookup> lookups = AwaitLookups(1);
    ASSERT_EQ(lookups.size(), 1u) << c.query;
    EXPECT_EQ(lookups[0].method, "GET") << c.query;
    EXPECT_EQ(lookups[0].path, "/api.php") << c.query;
    EXPECT_EQ(lookups[0].query, c.query);
    const std::vector<PushSession> handshakes = AwaitHandshakes(1);
    ASSERT_EQ(handshakes.size(), 1u) << c.query;
    EXPECT_EQ(handshakes[0].handshake, "Get /" + lookups[0].answered_sid + "\r\n") << c.query;
    EXPECT_EQ(handshakes[0].sid, lookups[0].answered_sid) << c.query;
  }
  // Nothing is ever sent after the handshake.
  PumpFor(kQuietMs);
  const std::vector<PushSession> last = push_.Connections(mark_);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(last[0].connected);
  EXPECT_EQ(last[0].received_after_handshake, 0);
}

TEST_F(PushE2eTest, SameTokenAgainReturnsOneAndStartsNoLookup) {
  ASSERT_EQ(CreateConnection(L"same.token"), CORVEL_LOOKUP_STARTED);
  const std::vector<LocatorLookup> first = AwaitLookups(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].query, "qt=same%2Etoken");
  ASSERT_EQ(AwaitHandshakes(1).size(), 1u);
  const PushMark connected = push_.Mark();
  EXPECT_EQ(CreateConnection(L"same.token"), CORVEL_TOKEN_UNCHANGED);
  // Already escaped, even a letter: the same canonical token.
  EXPECT_EQ(CreateConnection(L"same%2Etoken"), CORVEL_TOKEN_UNCHANGED);
  EXPECT_EQ(CreateConnection(L"%73ame.token"), CORVEL_TOKEN_UNCHANGED);
  PumpFor(kQuietMs);
  EXPECT_TRUE(push_.Lookups(connected).empty());
  EXPECT_TRUE(push_.Handshakes(connected).empty());
}

// DisConnection ends the connection and forgets the token, so the same
// token starts a lookup again, and a new connection with the new sid.
TEST_F(PushE2eTest, DisConnectionThenTheSameTokenStartsANewLookup) {
  PushWindow window;
  const std::uint32_t n = base_;
  ASSERT_EQ(RegMsgRange(window.handle(), n, n + 0xFFFF), 0);
  mark_ = push_.Mark();
  const wchar_t token[] = L"again";
  ASSERT_EQ(CreateConnection(token), CORVEL_LOOKUP_STARTED);
  ASSERT_EQ(AwaitHandshakes(1).size(), 1u);
  const std::string first_sid = push_.Handshakes(mark_)[0].sid;

  EXPECT_EQ(DisConnection(), 0);
  EXPECT_EQ(CreateConnection(token), CORVEL_LOOKUP_STARTED);
  const std::vector<LocatorLookup> lookups = AwaitLookups(2);
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[1].query, "qt=again");
  const std::vector<PushSession> handshakes = AwaitHandshakes(2);
  ASSERT_EQ(handshakes.size(), 2u);
  EXPECT_EQ(handshakes[1].sid, lookups[1].answered_sid);
  EXPECT_NE(handshakes[1].sid, first_sid);

  EXPECT_TRUE(PollUntil([&] { return !push_.Connections(mark_)[0].connected; }, kArrivalLimitMs))
      << "DisConnection closes the first connection";
  EXPECT_EQ(push_.Connections(mark_)[0].closed_by, "client");

  push_.Send({{n + 1}}, To(handshakes[1].sid));
  ASSERT_TRUE(AwaitDeliveries(1));
  EXPECT_EQ(window.Ids(), (std::vector<std::uint32_t>{n + 1}));
}

// Answers that name no usable server: the library makes no connection and
// does not ask again.
TEST_F(PushE2eTest, LookupAnswersThatNameNoServerMakeNoConnection) {
  const std::string port = std::to_string(kPushPort);
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"status OK in capitals", LocatorAnswer("127.0.0.1", port, "s1", "OK"), 200},
      {"status fail", LocatorAnswer("127.0.0.1", port, "s1", "fail"), 200},
      {"port as a JSON number",
       "{\"status\":\"ok\",\"ip\":\"127.0.0.1\",\"port\":" + port + ",\"sid\":\"s1\"}", 200},
      {"empty ip", LocatorAnswer("", port, "s1"), 200},
      {"empty port", LocatorAnswer("127.0.0.1", "", "s1"), 200},
      {"empty sid", LocatorAnswer("127.0.0.1", port, ""), 200},
      {"no sid member", "{\"status\":\"ok\",\"ip\":\"127.0.0.1\",\"port\":\"" + port + "\"}", 200},
      {"not JSON", "status=ok", 200},
      {"a JSON array", "[\"ok\"]", 200},
      {"HTTP 500 with a good body", LocatorAnswer("127.0.0.1", port, "s1"), 500},
  };
  for (const Case& c : cases) {
    DisConnection();
    push_.ScriptLocator(c.body, c.status, 1);
    mark_ = push_.Mark();
    const std::wstring token = FreshToken(L"nothing");
    ASSERT_EQ(CreateConnection(token.c_str()), CORVEL_LOOKUP_STARTED) << c.name;
    ASSERT_EQ(AwaitLookups(1).size(), 1u) << c.name;
    PumpFor(kQuietMs);
    EXPECT_EQ(push_.Connections(mark_).size(), 0u) << c.name;
    EXPECT_EQ(push_.Lookups(mark_).size(), 1u) << c.name << ": no second lookup";
  }
}

// The port is read as a decimal number up to the first other character and
// cut to its low 16 bits.
TEST_F(PushE2eTest, PortTextIsReadAsLeadingDigitsCutToSixteenBits) {
  const std::string port = std::to_string(kPushPort);
  const std::string cases[] = {
      std::to_string(65536 + kPushPort),
      std::to_string(3 * 65536 + kPushPort),
      port + "abc",
      " " + port,
      "+" + port,
  };
  int serial = 0;
  for (const std::string& text : cases) {
    DisConnection();
    const std::string sid = "portcase" + std::to_string(++serial);
    push_.ScriptLocator(LocatorAnswer("127.0.0.1", text, sid), 200, 1);
    mark_ = push_.Mark();
    const std::wstring token = FreshToken(L"port");
    ASSERT_EQ(CreateConnection(token.c_str()), CORVEL_LOOKUP_STARTED) << text;
    const std::vector<PushSession> handshakes = AwaitHandshakes(1);
    ASSERT_EQ(handshakes.size(), 1u) << "port text '" << text << "'";
    EXPECT_EQ(handshakes[0].handshake, "Get /" + sid + "\r\n") << text;
  }
}

// A new token while connected: the old connection keeps delivering until a
// lookup for the new token succeeds, then the new one takes over.
TEST_F(PushE2eTest, NewTokenReplacesTheConnectionOnlyWhenItsLookupSucceeds) {
  PushWindow window;
  const std::uint32_t n = base_;
  ASSERT_EQ(RegMsgRange(window.handle(), n, n + 0xFFFF), 0);
  const std::string old_sid = Connect();
  ASSERT_FALSE(old_sid.empty());

  push_.ScriptLocator(LocatorAnswer("127.0.0.1", "", "unused"), 200, 1);
  mark_ = push_.Mark();
  const int threads_connected = ThreadCount();
  ASSERT_EQ(CreateConnection(FreshToken(L"failing").c_str()), CORVEL_LOOKUP_STARTED);
  ASSERT_EQ(AwaitLookups(1).size(), 1u);
  // The lookup's thread posts its answer and ends: once it has gone, the
  // answer waits in this thread's queue, and pumping hands it to the
  // library before the old connection is tried.
  PollUntil([&] { return ThreadCount() <= threads_connected; }, kArrivalLimitMs);
  PumpFor(500);
  push_.Send({{n + 1}}, To(old_sid));
  ASSERT_TRUE(AwaitDeliveries(1)) << "the old connection still runs";

  const std::string new_sid = Connect();
  ASSERT_FALSE(new_sid.empty());
  EXPECT_NE(new_sid, old_sid);
  push_.Send({{n + 2}}, To(new_sid));
  ASSERT_TRUE(AwaitDeliveries(2));
  EXPECT_EQ(window.Ids(), (std::vector<std::uint32_t>{n + 1, n + 2}));
  const auto old_closed = [&] {
    for (const PushSession& session : push_.Connections(PushMark{})) {
      if (session.sid == old_sid) return !session.connected && session.closed_by == "client";
    }
    return false;
  };
  EXPECT_TRUE(PollUntil(old_closed, kArrivalLimitMs)) << "the library closed the old connection";
}

// Waits for the library's reconnection delay, so it runs only in builds
// with a short one, which pass it as --reconnect-window-ms.
class PushReconnectE2eTest : public PushE2eTest {};

// After the server closes an established connection the library looks the
// server up again within its reconnection window and connects with the new
// sid.
TEST_F(PushReconnectE2eTest, ServerCloseLeadsToANewLookupAndHandshakeWithTheNewSid) {
  if (g_reconnect_window_ms == 0) GTEST_SKIP() << "needs --reconnect-window-ms";
  PushWindow window;
  const std::uint32_t n = base_;
  ASSERT_EQ(RegMsgRange(window.handle(), n, n + 0xFFFF), 0);
  const std::string first_sid = Connect(L"reconnect");
  ASSERT_FALSE(first_sid.empty());
  const PushMark connected = mark_;

  push_.Close(first_sid);
  const DWORD limit = g_reconnect_window_ms + kArrivalLimitMs;
  std::vector<LocatorLookup> lookups;
  PollUntil([&] { return (lookups = push_.Lookups(connected)).size() >= 2; }, limit);
  ASSERT_EQ(lookups.size(), 2u) << "one new lookup within " << limit << " ms";
  EXPECT_EQ(lookups[1].query, lookups[0].query) << "the same token";
  const std::vector<PushSession> handshakes = AwaitHandshakes(2);
  ASSERT_EQ(handshakes.size(), 2u);
  EXPECT_EQ(handshakes[1].handshake, "Get /" + lookups[1].answered_sid + "\r\n");
  EXPECT_NE(handshakes[1].sid, first_sid);

  push_.Send({{n + 7}}, To(handshakes[1].sid));
  ASSERT_TRUE(AwaitDeliveries(1));
  EXPECT_EQ(window.Ids(), (std::vector<std::uint32_t>{n + 7}));
}

// A reconnection lookup that gets an unreadable answer is not the end: the
// library looks up again after another delay and connects.
TEST_F(PushReconnectE2eTest, UnreadableReconnectionAnswerIsFollowedByAnotherLookup) {
  if (g_reconnect_window_ms == 0) GTEST_SKIP() << "needs --reconnect-window-ms";
  PushWindow window;
  const std::uint32_t n = base_;
  ASSERT_EQ(RegMsgRange(window.handle(), n, n + 0xFFFF), 0);
  const std::string first_sid = Connect(L"garbled");
  ASSERT_FALSE(first_sid.empty());
  const PushMark connected = mark_;

  push_.ScriptLocator("{\"status\":\"ok\",\"ip\"", 200, 1);
  push_.Close(first_sid);
  const DWORD limit = 2 * g_reconnect_window_ms + kArrivalLimitMs;
  std::vector<LocatorLookup> lookups;
  PollUntil([&] { return (lookups = push_.Lookups(connected)).size() >= 3; }, limit);
  ASSERT_EQ(lookups.size(), 3u) << "the first, the garbled one and one more";
  EXPECT_EQ(lookups[2].query, lookups[0].query);
  const std::vector<PushSession> handshakes = AwaitHandshakes(2);
  ASSERT_EQ(handshakes.size(), 2u);
  EXPECT_EQ(handshakes[1].sid, lookups[2].answered_sid);
  push_.Send({{n + 1}}, To(handshakes[1].sid));
  ASSERT_TRUE(AwaitDeliveries(1));
  EXPECT_EQ(window.Ids(), (std::vector<std::uint32_t>{n + 1}));
}

// The server closes the session twenty times in a row; each time the
// channel comes back with a new session that delivers, and what the library
// holds stays the same: no thread or handle is left from the connections or
// lookups it replaced.
TEST_F(PushReconnectE2eTest, TwentyServerClosesInARowEachReconnectWithThreadsAndHandlesFlat) {
  if (g_reconnect_window_ms == 0) GTEST_SKIP() << "needs --reconnect-window-ms";
  constexpr int kCloses = 20;
  // A reconnection is one lookup and one connection; the old worker and the
  // lookup's thread end shortly after.
  constexpr DWORD kSettleMs = 3000;
  PushWindow window;
  const std::uint32_t n = base_;
  ASSERT_EQ(RegMsgRange(window.handle(), n, n + 0xFFFF), 0);
  std::string sid = Connect(L"closes");
  ASSERT_FALSE(sid.empty());
  const PushMark start = mark_;
  const DWORD limit = g_reconnect_window_ms + kArrivalLimitMs;

  int threads_before = 0;
  int handles_before = 0;
  for (int close = 1; close <= kCloses; ++close) {
    SCOPED_TRACE("close " + std::to_string(close));
    push_.Close(sid);
    std::vector<PushSession> handshakes;
    PollUntil([&] { return (handshakes = push_.Handshakes(start)).size() >= std::size_t(close) + 1; },
              limit);
    ASSERT_EQ(handshakes.size(), std::size_t(close) + 1) << "reconnected within " << limit << " ms";
    ASSERT_EQ(push_.Lookups(start).size(), std::size_t(close) + 1) << "one lookup per close";
    const std::string new_sid = handshakes.back().sid;
    EXPECT_NE(new_sid, sid);
    sid = new_sid;
    PushDeliveries().clear();
    push_.Send({{n + static_cast<std::uint32_t>(close)}}, To(sid));
    ASSERT_TRUE(AwaitDeliveries(1));
    EXPECT_EQ(window.Ids(), (std::vector<std::uint32_t>{n + static_cast<std::uint32_t>(close)}));

    // The first reconnection sets the mark: by then every kind of thread
    // and WinINet's own state have come into being once.
    if (close == 1) {
      PumpFor(kSettleMs);
      threads_before = ThreadCount();
      handles_before = HandleCount();
      ASSERT_GT(threads_before, 0);
      ASSERT_GT(handles_before, 0);
      continue;
    }
    // Polled for as long as an arrival may take: a loaded machine may be
    // slow to end the replaced threads, which is no leak.
    int threads = 0;
    PollUntil([&] { return (threads = ThreadCount()) <= threads_before; }, kArrivalLimitMs);
    EXPECT_LE(threads, threads_before);
    int handles = 0;
    PollUntil([&] { return (handles = HandleCount()) <= handles_before; }, kArrivalLimitMs);
    EXPECT_LE(handles, handles_before);
  }
  // The server saw every replaced connection closed.
  const std::vector<PushSession> sessions = push_.Connections(start);
  ASSERT_EQ(sessions.size(), std::size_t(kCloses) + 1);
  for (std::size_t i = 0; i + 1 < sessions.size(); ++i) EXPECT_FALSE(sessions[i].connected) << i;
}

// The channel was up and the server closed it; its port then refuses
// connections for a while. Each refused connection is tried again through a
// fresh lookup after a delay, until the port listens and the channel is
// back.
TEST_F(PushReconnectE2eTest, RefusedReconnectionIsTriedAgainUntilThePortListens) {
  if (g_reconnect_window_ms == 0) GTEST_SKIP() << "needs --reconnect-window-ms";
  constexpr int kRefuseMs = 6000;
  PushWindow window;
  const std::uint32_t n = base_;
  ASSERT_EQ(RegMsgRange(window.handle(), n, n + 0xFFFF), 0);
  const std::string first_sid = Connect(L"refused");
  ASSERT_FALSE(first_sid.empty());
  const PushMark connected = mark_;

  push_.RefuseFor(kRefuseMs);
  const ULONGLONG refused_at = GetTickCount64();
  push_.Close(first_sid);
  const DWORD limit = kRefuseMs + g_reconnect_window_ms + kArrivalLimitMs;
  std::vector<PushSession> handshakes;
  PollUntil([&] { return (handshakes = push_.Handshakes(connected)).size() >= 2; }, limit);
  ASSERT_EQ(handshakes.size(), 2u) << "back within " << limit << " ms";
  const ULONGLONG back_ms = GetTickCount64() - refused_at;
  const std::vector<LocatorLookup> lookups = push_.Lookups(connected);
  // The first, one refused at least, and the one that connected.
  EXPECT_GE(lookups.size(), 3u);
  EXPECT_GE(back_ms, static_cast<ULONGLONG>(kRefuseMs) - 500);
  std::printf("refused for %d ms: back after %llu ms and %u lookups\n", kRefuseMs, back_ms,
              static_cast<unsigned>(lookups.size() - 1));
  EXPECT_EQ(handshakes[1].sid, lookups.back().answered_sid);
  push_.Send({{n + 1}}, To(handshakes[1].sid));
  ASSERT_TRUE(AwaitDeliveries(1));
  EXPECT_EQ(window.Ids(), (std::vector<std::uint32_t>{n + 1}));
  // Back for good: no lookup follows.
  const PushMark back = push_.Mark();
  PumpFor(g_reconnect_window_ms + 1000);
  EXPECT_TRUE(push_.Lookups(back).empty());
}

// Held open for --hold-ms while keepalive_timer_test.py reads the kernel's
// view of the connection (ss): a keepalive timer must be on it.
TEST(PushKeepAliveE2eTest, ConnectionIsHeldOpenForTheKernelToBeRead) {
  if (g_hold_ms == 0) GTEST_SKIP() << "needs --hold-ms";
  DevServerAdmin admin;
  PushServerAdmin push(admin);
  push.ClearLocator();
  const PushMark mark = push.Mark();
  ASSERT_EQ(CreateConnection(L"keepalive"), CORVEL_LOOKUP_STARTED);
  std::vector<PushSession> handshakes;
  PollUntil([&] { return (handshakes = push.Handshakes(mark)).size() >= 1; }, kArrivalLimitMs);
  ASSERT_EQ(handshakes.size(), 1u);
  std::printf("connected: sid %s\n", handshakes[0].sid.c_str());
  std::fflush(stdout);
  PumpFor(g_hold_ms);
  const std::vector<PushSession> sessions = push.Connections(mark);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].connected);
  EXPECT_EQ(sessions[0].received_after_handshake, 0) << "keepalive sends no data";
  DisConnection();
}

// CreateConnection and DisConnection in a tight loop, in a process of its
// own so that its counts are its own: one lookup thread for every cycle,
// lookups no longer wanted not sent, and threads, handles and memory back
// where they were once it settles.
TEST(PushTightLoopE2eTest, CreateAndDisconnectInATightLoopHoldOneLookupAtATime) {
  constexpr int kCycles = 1000;
  DevServerAdmin admin;
  PushServerAdmin push(admin);
  push.ClearLocator();
  // Every kind of thread and WinINet's own state once, before the baseline.
  PushMark mark = push.Mark();
  ASSERT_EQ(CreateConnection(L"warmup"), CORVEL_LOOKUP_STARTED);
  std::vector<PushSession> handshakes;
  PollUntil([&] { return (handshakes = push.Handshakes(mark)).size() >= 1; }, kArrivalLimitMs);
  ASSERT_EQ(handshakes.size(), 1u);
  DisConnection();
  PumpFor(3000);
  const int threads_before = ThreadCount();
  const int handles_before = HandleCount();
  const long long private_before = private_bytes();

  mark = push.Mark();
  int most_threads = 0;
  const ULONGLONG started = GetTickCount64();
  for (int i = 0; i < kCycles; ++i) {
    const std::wstring token = L"loop" + std::to_wstring(i);
    ASSERT_EQ(CreateConnection(token.c_str()), CORVEL_LOOKUP_STARTED);
    ASSERT_EQ(DisConnection(), 0);
    if (i % 50 == 0) most_threads = std::max(most_threads, ThreadCount());
  }
  const ULONGLONG loop_ms = GetTickCount64() - started;
  const int threads_after_loop = ThreadCount();
  const int handles_after_loop = HandleCount();
  const long long private_after_loop = private_bytes();
  most_threads = std::max(most_threads, threads_after_loop);
  // A lookup sent before it was replaced ends within the exchange deadline.
  PumpFor(8000);
  const std::size_t sent = push.Lookups(mark).size();
  const int threads_settled = ThreadCount();
  const int handles_settled = HandleCount();
  const long long private_settled = private_bytes();
  std::printf("%d cycles in %llu ms: %zu lookups sent; threads %d -> most %d, %d after, %d settled; "
              "handles %d -> %d after, %d settled; private %lld -> %lld KiB after, %lld settled\n",
              kCycles, loop_ms, sent, threads_before, most_threads, threads_after_loop,
              threads_settled, handles_before, handles_after_loop, handles_settled,
              private_before / 1024, private_after_loop / 1024, private_settled / 1024);
  // The lookup thread, one just ending, a WinINet pool thread.
  EXPECT_LE(most_threads, threads_before + 3);
  EXPECT_LE(threads_settled, threads_before);
  EXPECT_LE(handles_settled, handles_before + 8);
  EXPECT_LE(private_settled - private_before, 8LL * 1024 * 1024);
  // Only a lookup that was wanted when the lookup thread took it up is sent.
  EXPECT_LT(sent, static_cast<std::size_t>(kCycles) / 4);
  EXPECT_TRUE(push.Handshakes(mark).empty()) << "no cancelled lookup connects";
  // Nothing is left to run: no lookup comes later.
  const PushMark settled = push.Mark();
  PumpFor(kQuietMs);
  EXPECT_TRUE(push.Lookups(settled).empty());
}

// In a process of its own: the channel as the library's load left it.
TEST(PushFreshProcessE2eTest, EmptyTokenStartsNothingAndAnEarlyRangeTakesEffect) {
  DevServerAdmin admin;
  PushServerAdmin push(admin);
  push.ClearLocator();
  PushWindow window;
  ASSERT_EQ(RegMsgRange(window.handle(), 0x2000, 0x2FFF), 0) << "before any CreateConnection";
  PushMark mark = push.Mark();
  EXPECT_EQ(CreateConnection(L""), CORVEL_TOKEN_UNCHANGED) << "the stored token is empty too";
  PumpFor(kQuietMs);
  EXPECT_TRUE(push.Lookups(mark).empty());

  ASSERT_EQ(CreateConnection(L"fresh"), CORVEL_LOOKUP_STARTED);
  std::vector<PushSession> handshakes;
  PollUntil([&] { return (handshakes = push.Handshakes(mark)).size() >= 1; }, kArrivalLimitMs);
  ASSERT_EQ(handshakes.size(), 1u);
  PushWriteOptions options;
  options.sid = handshakes[0].sid;
  push.Send({{0x2001}, {0x3000}, {0x2FFF}}, options);
  ASSERT_TRUE(AwaitDeliveries(2));
  PumpFor(200);
  EXPECT_EQ(window.Ids(), (std::vector<std::uint32_t>{0x2001, 0x2FFF}));
  DisConnection();
}

// In a process of its own, so that the channel's window is first made on
// a thread of the test's: the window goes when that thread ends, and the
// next CreateConnection, with the same token on another thread, must make a
// new one there and connect again rather than answer that nothing changed.
TEST(PushWindowThreadE2eTest, WindowGoneWithItsThreadIsMadeAgainByTheNextCreateConnection) {
  DevServerAdmin admin;
  PushServerAdmin push(admin);
  push.ClearLocator();
  PushWindow window;
  ASSERT_EQ(RegMsgRange(window.handle(), 0x3000, 0x3FFF), 0);
  const PushMark mark = push.Mark();
  std::int32_t first = -1;
  std::size_t first_handshakes = 0;
  std::thread owner([&] {
    first = CreateConnection(L"windowthread");
    // The lookup's answer reaches the window only while its thread pumps.
    std::vector<PushSession> handshakes;
    PumpUntil([&] { return (handshakes = push.Handshakes(mark)).size() >= 1; }, kArrivalLimitMs);
    first_handshakes = handshakes.size();
  });
  owner.join();
  ASSERT_EQ(first, CORVEL_LOOKUP_STARTED);
  ASSERT_EQ(first_handshakes, 1u);

  EXPECT_EQ(CreateConnection(L"windowthread"), CORVEL_LOOKUP_STARTED);
  std::vector<PushSession> handshakes;
  PollUntil([&] { return (handshakes = push.Handshakes(mark)).size() >= 2; }, kArrivalLimitMs);
  ASSERT_EQ(handshakes.size(), 2u) << "a new lookup and connection";
  const auto first_closed = [&] { return !push.Connections(mark)[0].connected; };
  EXPECT_TRUE(PollUntil(first_closed, kArrivalLimitMs)) << "the unheard worker was stopped";
  PushWriteOptions options;
  options.sid = handshakes[1].sid;
  push.Send({{0x3001}}, options);
  ASSERT_TRUE(AwaitDeliveries(1));
  EXPECT_EQ(window.Ids(), (std::vector<std::uint32_t>{0x3001}));
  // The window lives again: the same token is the same token.
  EXPECT_EQ(CreateConnection(L"windowthread"), CORVEL_TOKEN_UNCHANGED);
  DisConnection();
}

}  // namespace
}  // namespace corvel::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char kWindow[] = "--reconnect-window-ms=";
  const char kHold[] = "--hold-ms=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kWindow, sizeof kWindow - 1) == 0) {
      corvel::e2e::g_reconnect_window_ms =
          static_cast<DWORD>(std::strtoul(argv[i] + sizeof kWindow - 1, nullptr, 10));
    }
    if (std::strncmp(argv[i], kHold, sizeof kHold - 1) == 0) {
      corvel::e2e::g_hold_ms =
          static_cast<DWORD>(std::strtoul(argv[i] + sizeof kHold - 1, nullptr, 10));
    }
  }
  return RUN_ALL_TESTS();
}
