// The socket script itself: what it lets through and what fails the test.
// The push tests trust it to catch a wrong byte or a missing step.

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "fakes/fake_sockets.h"

namespace corvel {
namespace {

using fakes::ConnectOutcome;
using fakes::FakeSockets;
using fakes::SocketStep;
namespace steps = fakes::steps;

std::uint32_t Loopback() {
  const unsigned char bytes[4] = {127, 0, 0, 1};
  std::uint32_t address;
  std::memcpy(&address, bytes, sizeof(address));
  return address;
}

std::uint16_t Port9() {
  const unsigned char bytes[2] = {0, 9};
  std::uint16_t port;
  std::memcpy(&port, bytes, sizeof(port));
  return port;
}

// A socket connected at once to 127.0.0.1:9, as the script's first two steps.
platform::SocketHandle Connected(FakeSockets& sockets) {
  const platform::SocketHandle socket = sockets.OpenTcpSocket();
  sockets.Connect(socket, Loopback(), Port9());
  return socket;
}

TEST(SocketScriptTest, EachDepartureFromTheScriptFailsTheTestOnceNamingTheStep) {
  struct Case {
    const char* name;
    std::vector<SocketStep> script;  // after Open and Connect 127.0.0.1:9
    std::function<void(FakeSockets&, platform::SocketHandle)> code;
    const char* failure;
  };
  char buffer[8];
  const Case cases[] = {
      {"other bytes than the write's", {steps::Write("abc")},
       [](FakeSockets& s, platform::SocketHandle h) { s.Send(h, "abd", 3); },
       "step 2 (Write \"abc\") met a Send of \"abd\""},
      {"fewer bytes than the write's", {steps::Write("abc")},
       [](FakeSockets& s, platform::SocketHandle h) { s.Send(h, "ab", 2); },
       "step 2 (Write \"abc\") met a Send of \"ab\""},
      {"a send where a read is next", {steps::Read("x")},
       [&](FakeSockets& s, platform::SocketHandle h) {
         s.Send(h, "a\r\n", 3);
         s.Recv(h, buffer, sizeof(buffer));
       },
       "Send of \"a\\r\\n\" where step 2 (Read \"x\") is next"},
      {"a read past the end", {},
       [&](FakeSockets& s, platform::SocketHandle h) { s.Recv(h, buffer, sizeof(buffer)); },
       "Recv where the end of the script (2 steps) is next"},
      {"a step never reached", {steps::Write("abc"), steps::ReadEof()},
       [](FakeSockets& s, platform::SocketHandle h) { s.Send(h, "abc", 3); },
       "1 step(s) never consumed:\n  step 3 (Read end of stream)"},
      {"a read cut short", {steps::Read("xyz")},
       [&](FakeSockets& s, platform::SocketHandle h) { s.Recv(h, buffer, 2); },
       "step 2 (Read \"xyz\"), 2 of its bytes read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SocketStep> script = {steps::Open(), steps::Connect("127.0.0.1", 9)};
    script.insert(script.end(), c.script.begin(), c.script.end());
    EXPECT_NONFATAL_FAILURE(
        {
          FakeSockets sockets(script);
          const platform::SocketHandle socket = Connected(sockets);
          c.code(sockets, socket);
          sockets.CloseSocket(socket);
        },
        c.failure);
  }
}

TEST(SocketScriptTest, ConnectSideDeparturesFailTheTest) {
  struct Case {
    const char* name;
    std::vector<SocketStep> script;
    std::function<void(FakeSockets&)> code;
    const char* failure;
  };
  const Case cases[] = {
      {"a connect elsewhere", {steps::Open(), steps::Connect("127.0.0.1", 9)},
       [](FakeSockets& s) {
         const platform::SocketHandle h = s.OpenTcpSocket();
         s.Connect(h, Loopback(), 0);
         s.Connect(h, Loopback(), Port9());
         s.CloseSocket(h);
       },
       "Connect(127.0.0.1:0) where step 1 (Connect 127.0.0.1:9) is next"},
      {"a name other than the script's", {steps::Resolve("a.test", "10.0.0.1")},
       [](FakeSockets& s) {
         std::uint32_t address = 0;
         s.ResolveIPv4("b.test", &address);
         s.ResolveIPv4("a.test", &address);
       },
       "Resolve(b.test) where step 0 (Resolve \"a.test\" to 10.0.0.1) is next"},
      {"a connect wait with another limit",
       {steps::Open(), steps::Connect("127.0.0.1", 9, platform::kWsaEWouldBlock),
        steps::ConnectWait(ConnectOutcome::kEstablished, 20, 0)},
       [](FakeSockets& s) {
         const platform::SocketHandle h = s.OpenTcpSocket();
         s.Connect(h, Loopback(), Port9());
         s.Select(h, platform::SelectSet::kConnect, 3, 0);
         s.PendingError(h);
         s.CloseSocket(h);
       },
       "another limit"},
      {"keepalive with other times", {steps::Open(), steps::KeepAlive(60000, 10000)},
       [](FakeSockets& s) {
         const platform::SocketHandle h = s.OpenTcpSocket();
         s.SetKeepAlive(h, 60000, 9000);
         s.SetKeepAlive(h, 60000, 10000);
         s.CloseSocket(h);
       },
       "KeepAlive(60000,9000) where step 1 (KeepAlive(60000,10000)) is next"},
      {"a socket left open", {steps::Open()},
       [](FakeSockets& s) { s.OpenTcpSocket(); }, "1 socket(s) never closed"},
      {"a start-up never cleaned up", {},
       [](FakeSockets& s) { s.Startup(platform::kWinsockVersion22); },
       "1 Startup(s) without a Cleanup"},
      {"the last clean-up before a close", {steps::Open()},
       [](FakeSockets& s) {
         s.Startup(platform::kWinsockVersion22);
         const platform::SocketHandle h = s.OpenTcpSocket();
         s.Cleanup();
         s.CloseSocket(h);
       },
       "the last Cleanup came with 1 socket(s) still open"},
      {"a socket closed twice", {steps::Open()},
       [](FakeSockets& s) {
         const platform::SocketHandle h = s.OpenTcpSocket();
         s.CloseSocket(h);
         s.CloseSocket(h);
       },
       "which is not open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NONFATAL_FAILURE(
        {
          FakeSockets sockets(c.script);
          c.code(sockets);
        },
        c.failure);
  }
}

TEST(SocketScriptTest, PauseHoldsTheCallThatMeetsItUntilResumed) {
  FakeSockets sockets({steps::Open(), steps::Connect("127.0.0.1", 9), steps::Pause(),
                       steps::Read("x")});
  const platform::SocketHandle socket = Connected(sockets);
  std::atomic<bool> answered{false};
  int readable = -1;
  std::thread reader([&] {
    readable = sockets.Select(socket, platform::SelectSet::kRead, 0, 0);
    answered.store(true);
  });
  ASSERT_TRUE(sockets.WaitUntilPaused());
  EXPECT_FALSE(answered.load());  // a zero limit, and still held
  sockets.Resume();
  reader.join();
  EXPECT_EQ(readable, 1);
  char byte = 0;
  EXPECT_EQ(sockets.Recv(socket, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  EXPECT_TRUE(sockets.WaitUntilDone(std::chrono::milliseconds(0)));
  sockets.CloseSocket(socket);
}

}  // namespace
}  // namespace corvel
