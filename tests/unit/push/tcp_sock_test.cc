// The socket layer: its result conventions over a socket script,
// then the same contract over the system's own sockets on loopback
// (POSIX natively, Winsock under Wine).

#include "push/tcp_sock.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_sockets.h"
#include "push/loopback.h"

namespace corvel {
namespace {

using fakes::ConnectOutcome;
using fakes::FakeSockets;
using fakes::SocketStep;
namespace steps = fakes::steps;

// Deletes the object after closing its socket, as its owner must.
struct SockDeleter {
  platform::Sockets* sockets;
  void operator()(CTcpSock* sock) const {
    sockets->CloseSocket(sock->handle());
    delete sock;
  }
};
using SockPtr = std::unique_ptr<CTcpSock, SockDeleter>;

SockPtr Make(platform::Sockets& sockets) {
  return SockPtr(CreateTcpSock(sockets), SockDeleter{&sockets});
}

std::uint32_t Address(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  const unsigned char bytes[4] = {a, b, c, d};
  std::uint32_t address;
  std::memcpy(&address, bytes, sizeof(address));
  return address;
}

TEST(TcpSockTest, NetworkOrderPortIsBigEndianInMemory) {
  const std::uint16_t network = HostToNetwork16(0x1F90);  // 8080
  unsigned char bytes[2];
  std::memcpy(bytes, &network, sizeof(bytes));
  EXPECT_EQ(bytes[0], 0x1F);
  EXPECT_EQ(bytes[1], 0x90);
}

TEST(TcpSockTest, NoSocketNoObject) {
  FakeSockets sockets({steps::OpenFails(platform::kWsaEInvalid)});
  EXPECT_EQ(CreateTcpSock(sockets), nullptr);
  EXPECT_EQ(sockets.open_socket_count(), 0u);
}

// Each script ends where the layer must give up: no connect is foreseen, so
// one would fail the test.
TEST(TcpSockTest, ConnectHostRefusesWhatGivesNoUsableAddress) {
  struct Case {
    const char* name;
    const char* host;
    std::vector<SocketStep> script;
  };
  const Case cases[] = {
      {"lookup fails", "nowhere.example.test",
       {steps::Open(), steps::ResolveFails("nowhere.example.test")}},
      {"all-zero address", "0.0.0.0", {steps::Open(), steps::Resolve("0.0.0.0", "0.0.0.0")}},
      {"null name", nullptr, {steps::Open()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSockets sockets(c.script);
    SockPtr sock = Make(sockets);
    ASSERT_NE(sock, nullptr);
    EXPECT_EQ(sock->ConnectHost(c.host, HostToNetwork16(80)), -1);
  }
}

TEST(TcpSockTest, ConnectGoesToTheFirstAddressAndTellsOnlyHardFailures) {
  struct Case {
    const char* name;
    std::int32_t connect_error;  // 0: connected at once
    int expected;
  };
  const Case cases[] = {
      {"connected at once", 0, 0},
      {"in progress", platform::kWsaEWouldBlock, 0},
      {"refused", platform::kWsaEConnRefused, -1},
      {"timed out", platform::kWsaETimedOut, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSockets sockets({steps::Open(), steps::Resolve("msg.example.test", "10.1.2.3"),
                         steps::Connect("10.1.2.3", 8080, c.connect_error), steps::Open(),
                         steps::Connect("10.9.8.7", 1, c.connect_error)});
    SockPtr by_name = Make(sockets);
    EXPECT_EQ(by_name->ConnectHost("msg.example.test", HostToNetwork16(8080)), c.expected);
    SockPtr by_address = Make(sockets);
    EXPECT_EQ(by_address->ConnectAddr(Address(10, 9, 8, 7), HostToNetwork16(1)), c.expected);
  }
}

TEST(TcpSockTest, WaitConnectIsReadyOnlyForAnEstablishedConnection) {
  struct Case {
    const char* name;
    ConnectOutcome outcome;
    int expected;
  };
  const Case cases[] = {
      {"established", ConnectOutcome::kEstablished, SocketResult::kReady},
      {"no answer in time", ConnectOutcome::kNeverAnswers, SocketResult::kTimedOut},
      {"wait fails", ConnectOutcome::kWaitFails, SocketResult::kFailed},
      {"writable with the refusal pending", ConnectOutcome::kRefused, SocketResult::kFailed},
      {"writable, its error unreadable", ConnectOutcome::kUnreadable, SocketResult::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The wait must pass its limit through unchanged.
    FakeSockets sockets({steps::Open(), steps::Resolve("127.0.0.1", "127.0.0.1"),
                         steps::Connect("127.0.0.1", 9, platform::kWsaEWouldBlock),
                         steps::ConnectWait(c.outcome, 3, 250)});
    SockPtr sock = Make(sockets);
    ASSERT_EQ(sock->ConnectHost("127.0.0.1", HostToNetwork16(9)), 0);
    EXPECT_EQ(sock->WaitConnect(TimeLimit{3, 250}), c.expected);
  }
}

TEST(TcpSockTest, WritesAndReadsPassResultsThrough) {
  FakeSockets sockets({steps::Open(), steps::Resolve("127.0.0.1", "127.0.0.1"),
                       steps::Connect("127.0.0.1", 9, platform::kWsaEWouldBlock),
                       steps::ConnectWait(ConnectOutcome::kEstablished, 1, 0),
                       steps::Write("ab"),  // of the five offered
                       steps::Read("xyz"), steps::ReadWouldBlock(), steps::ReadEof(),
                       steps::WriteError(platform::kWsaEConnReset), steps::WritePollFails(),
                       steps::ReadPollFails(platform::kWsaENotSocket)});
  SockPtr sock = Make(sockets);
  ASSERT_EQ(sock->ConnectHost("127.0.0.1", HostToNetwork16(9)), 0);
  ASSERT_EQ(sock->WaitConnect(TimeLimit{1, 0}), SocketResult::kReady);
  // Nothing to read until the script's read comes up.
  EXPECT_EQ(sock->WaitReadable(TimeLimit{0, 0}), SocketResult::kTimedOut);
  EXPECT_EQ(sock->WaitWritable(TimeLimit{0, 0}), SocketResult::kReady);
  EXPECT_EQ(sock->Write("abcde", 5), 2);  // fewer than asked, unchanged
  EXPECT_EQ(sock->WaitReadable(TimeLimit{0, 0}), SocketResult::kReady);
  char buffer[8];
  ASSERT_EQ(sock->Read(buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "xy");
  ASSERT_EQ(sock->Read(buffer, 8), 1);
  EXPECT_EQ(buffer[0], 'z');
  EXPECT_EQ(sock->Read(buffer, 8), -1);
  EXPECT_EQ(sockets.LastError(), platform::kWsaEWouldBlock);
  EXPECT_EQ(sock->Read(buffer, 8), 0);
  EXPECT_EQ(sock->Write("abc", 3), -1);
  EXPECT_EQ(sockets.LastError(), platform::kWsaEConnReset);
  EXPECT_EQ(sock->WaitWritable(TimeLimit{0, 0}), SocketResult::kFailed);
  EXPECT_EQ(sock->WaitReadable(TimeLimit{0, 0}), SocketResult::kFailed);
  EXPECT_EQ(sockets.LastError(), platform::kWsaENotSocket);
}

// The same contract over the platform's own sockets.
class SystemSocketsTest : public ::testing::Test {
 protected:
  SystemSocketsTest() : sockets_(platform::PlatformSockets()) {
    started_ = sockets_.Startup(platform::kWinsockVersion22) == 0;
  }
  ~SystemSocketsTest() override {
    if (started_) sockets_.Cleanup();
  }

  // A non-blocking socket, as the worker uses it.
  SockPtr NonBlocking() {
    SockPtr sock = Make(sockets_);
    EXPECT_NE(sock, nullptr);
    if (sock) {
      EXPECT_EQ(sockets_.SetNonBlocking(sock->handle(), true), 0);
    }
    return sock;
  }

  platform::Sockets& sockets_;
  bool started_ = false;
};

TEST_F(SystemSocketsTest, AllZeroAddressIsRefusedWithoutAConnect) {
  SockPtr sock = NonBlocking();
  ASSERT_NE(sock, nullptr);
  // The system would take 0.0.0.0 for this host; the layer must not try.
  testing_support::LoopbackListener server;
  ASSERT_TRUE(server.listening());
  EXPECT_EQ(sock->ConnectHost("0.0.0.0", HostToNetwork16(server.port())), -1);
  EXPECT_FALSE(server.Accept(std::chrono::milliseconds(200)));
}

TEST_F(SystemSocketsTest, DottedAddressConnectsAndBytesFlowBothWays) {
  testing_support::LoopbackListener server;
  ASSERT_TRUE(server.listening());
  SockPtr sock = NonBlocking();
  ASSERT_NE(sock, nullptr);
  ASSERT_EQ(sock->ConnectHost("127.0.0.1", HostToNetwork16(server.port())), 0);
  ASSERT_EQ(sock->WaitConnect(TimeLimit{10, 0}), SocketResult::kReady);
  ASSERT_TRUE(server.Accept());

  // Nothing pending yet: a zero limit answers at once.
  EXPECT_EQ(sock->WaitReadable(TimeLimit{0, 0}), SocketResult::kTimedOut);
  ASSERT_EQ(sock->WaitWritable(TimeLimit{0, 0}), SocketResult::kReady);
  EXPECT_EQ(sock->Write("Get /s\r\n", 8), 8);
  EXPECT_EQ(server.Receive(8), "Get /s\r\n");

  ASSERT_TRUE(server.Send("frame"));
  ASSERT_EQ(sock->WaitReadable(TimeLimit{10, 0}), SocketResult::kReady);
  char buffer[16];
  std::string received;
  while (received.size() < 5 && sock->WaitReadable(TimeLimit{10, 0}) == SocketResult::kReady) {
    const int got = sock->Read(buffer, sizeof(buffer));
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(received, "frame");

  // An empty non-blocking read would block, and says so.
  EXPECT_EQ(sock->Read(buffer, sizeof(buffer)), -1);
  EXPECT_EQ(sockets_.LastError(), platform::kWsaEWouldBlock);

  server.CloseClient();
  ASSERT_EQ(sock->WaitReadable(TimeLimit{10, 0}), SocketResult::kReady);
  EXPECT_EQ(sock->Read(buffer, sizeof(buffer)), 0);
}

TEST_F(SystemSocketsTest, ConnectToAPortWithoutListenerNeverCountsAsConnected) {
  const std::uint16_t port = testing_support::UnusedLoopbackPort();
  ASSERT_NE(port, 0);
  SockPtr sock = NonBlocking();
  ASSERT_NE(sock, nullptr);
  const int started = sock->ConnectHost("127.0.0.1", HostToNetwork16(port));
  if (started == 0) {
    // Refused (-1) or, where a failed connect never shows as writable, not
    // completed within the limit (-2); never 0.
    EXPECT_NE(sock->WaitConnect(TimeLimit{2, 0}), SocketResult::kReady);
  } else {
    EXPECT_EQ(started, -1);
  }
}

}  // namespace
}  // namespace corvel
