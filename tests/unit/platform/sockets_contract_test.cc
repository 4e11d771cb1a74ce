// The contract of the sockets service, run against the platform's own: POSIX
// sockets with Winsock's numbers natively, Windows Sockets under Wine, over
// real loopback connections. The push worker drives a socket exactly this
// way: non-blocking, select with a limit, and the pending error.

#include "platform/sockets.h"

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "push/loopback.h"

namespace corvel::platform {
namespace {

using testing_support::LoopbackListener;

std::uint16_t NetworkOrder(std::uint16_t port) {
  const unsigned char bytes[2] = {static_cast<unsigned char>(port >> 8),
                                  static_cast<unsigned char>(port & 0xFF)};
  std::uint16_t value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

class SocketsContractTest : public ::testing::Test {
 protected:
  SocketsContractTest() { started_ = sockets_.Startup(kWinsockVersion22) == 0; }
  ~SocketsContractTest() override {
    if (socket_ != kInvalidSocket) sockets_.CloseSocket(socket_);
    if (started_) sockets_.Cleanup();
  }

  // A non-blocking socket whose connect to 127.0.0.1:`port` has begun: 0
  // when it is in progress (or done), else the error it failed with at once.
  std::int32_t BeginConnect(std::uint16_t port) {
    socket_ = sockets_.OpenTcpSocket();
    if (socket_ == kInvalidSocket) return -1;
    if (sockets_.SetNonBlocking(socket_, true) != 0) return -1;
    std::uint32_t address = 0;
    if (!sockets_.ResolveIPv4("127.0.0.1", &address)) return -1;
    if (sockets_.Connect(socket_, address, NetworkOrder(port)) == 0) return 0;
    const std::int32_t error = sockets_.LastError();
    return error == kWsaEWouldBlock ? 0 : error;
  }

  // The connect begun, completed against `server`.
  void Connect(LoopbackListener& server) {
    ASSERT_TRUE(started_);
    ASSERT_TRUE(server.listening());
    ASSERT_EQ(BeginConnect(server.port()), 0);
    ASSERT_EQ(sockets_.Select(socket_, SelectSet::kWrite, 10, 0), 1);
    ASSERT_EQ(sockets_.PendingError(socket_), 0);
    ASSERT_TRUE(server.Accept());
  }

  Sockets& sockets_ = PlatformSockets();
  bool started_ = false;
  SocketHandle socket_ = kInvalidSocket;
};

TEST_F(SocketsContractTest, DottedAddressResolvesToItsBytesWithoutALookup) {
  std::uint32_t address = 0;
  ASSERT_TRUE(sockets_.ResolveIPv4("127.0.0.1", &address));
  unsigned char bytes[4];
  std::memcpy(bytes, &address, sizeof(bytes));
  EXPECT_EQ(bytes[0], 127);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2], 0);
  EXPECT_EQ(bytes[3], 1);
  EXPECT_FALSE(sockets_.ResolveIPv4(nullptr, &address));
  EXPECT_FALSE(sockets_.ResolveIPv4("127.0.0.1", nullptr));
}

TEST_F(SocketsContractTest, BytesFlowBothWaysAndThePeersCloseReadsAsZero) {
  LoopbackListener server;
  ASSERT_NO_FATAL_FAILURE(Connect(server));

  // Nothing pending yet: a zero limit answers at once, a read would block.
  EXPECT_EQ(sockets_.Select(socket_, SelectSet::kRead, 0, 0), 0);
  char buffer[16];
  EXPECT_EQ(sockets_.Recv(socket_, buffer, sizeof(buffer)), kSocketError);
  EXPECT_EQ(sockets_.LastError(), kWsaEWouldBlock);

  EXPECT_EQ(sockets_.Send(socket_, "Get /s\r\n", 8), 8);
  EXPECT_EQ(server.Receive(8), "Get /s\r\n");

  ASSERT_TRUE(server.Send("frame"));
  std::string received;
  while (received.size() < 5 && sockets_.Select(socket_, SelectSet::kRead, 10, 0) == 1) {
    const int got = sockets_.Recv(socket_, buffer, sizeof(buffer));
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(received, "frame");

  server.CloseClient();
  ASSERT_EQ(sockets_.Select(socket_, SelectSet::kRead, 10, 0), 1) << "the close is readable";
  EXPECT_EQ(sockets_.Recv(socket_, buffer, sizeof(buffer)), 0);
}

// A send to a peer that has gone fails; natively it must not raise SIGPIPE,
// which would end the host's process.
TEST_F(SocketsContractTest, SendingToAPeerThatHasGoneFailsQuietly) {
  LoopbackListener server;
  ASSERT_NO_FATAL_FAILURE(Connect(server));
  server.CloseClient();
  ASSERT_EQ(sockets_.Select(socket_, SelectSet::kRead, 10, 0), 1);
  const std::string block(1024, 'b');
  int result = 0;
  for (int i = 0; i < 200 && result != kSocketError; ++i) {
    result = sockets_.Send(socket_, block.data(), static_cast<int>(block.size()));
    if (result != kSocketError) sockets_.Select(socket_, SelectSet::kRead, 0, 10000);
  }
  EXPECT_EQ(result, kSocketError);
  EXPECT_NE(sockets_.LastError(), 0);
  EXPECT_NE(sockets_.LastError(), kWsaEWouldBlock);
}

// Winsock reports a refused connect among the exceptions, not as writable;
// the worker must never take it for a connection, whichever way it shows.
TEST_F(SocketsContractTest, RefusedConnectNeverLooksConnected) {
  const std::uint16_t port = testing_support::UnusedLoopbackPort();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(started_);
  const std::int32_t at_once = BeginConnect(port);
  ASSERT_NE(socket_, kInvalidSocket);
  if (at_once != 0) {
    EXPECT_EQ(at_once, kWsaEConnRefused);
    return;
  }
  const int writable = sockets_.Select(socket_, SelectSet::kWrite, 2, 0);
  ASSERT_NE(writable, kSocketError);
  if (writable == 1) {
    EXPECT_EQ(sockets_.PendingError(socket_), kWsaEConnRefused);
  }
}

#if !defined(_WIN32)
// The kernel's own view of a socket's keepalive: on, idle and interval in
// seconds.
struct KernelKeepAlive {
  int on = -1;
  int idle = -1;
  int interval = -1;
};
KernelKeepAlive ReadKeepAlive(SocketHandle socket) {
  KernelKeepAlive seen;
  const int fd = static_cast<int>(socket);
  socklen_t size = sizeof(int);
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &seen.on, &size);
  size = sizeof(int);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seen.idle, &size);
  size = sizeof(int);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seen.interval, &size);
  return seen;
}
#endif

// Keepalive is taken by a socket before its connect and by a connected one;
// not by what is no socket. (Under Wine the end-to-end test reads the
// kernel's timer; natively the options are read back here, whole seconds
// rounded up.)
TEST_F(SocketsContractTest, KeepAliveIsTakenBeforeAndAfterTheConnect) {
  ASSERT_TRUE(started_);
  const SocketHandle unconnected = sockets_.OpenTcpSocket();
  ASSERT_NE(unconnected, kInvalidSocket);
  EXPECT_EQ(sockets_.SetKeepAlive(unconnected, 60000, 10000), 0);
#if !defined(_WIN32)
  const KernelKeepAlive before = ReadKeepAlive(unconnected);
  EXPECT_NE(before.on, 0);
  EXPECT_EQ(before.idle, 60);
  EXPECT_EQ(before.interval, 10);
#endif
  sockets_.CloseSocket(unconnected);

  LoopbackListener server;
  ASSERT_NO_FATAL_FAILURE(Connect(server));
  EXPECT_EQ(sockets_.SetKeepAlive(socket_, 1500, 1000), 0);
#if !defined(_WIN32)
  const KernelKeepAlive after = ReadKeepAlive(socket_);
  EXPECT_NE(after.on, 0);
  EXPECT_EQ(after.idle, 2);
  EXPECT_EQ(after.interval, 1);
#endif
  EXPECT_EQ(sockets_.Send(socket_, "x", 1), 1) << "the connection still works";
  EXPECT_EQ(server.Receive(1), "x");

  EXPECT_EQ(sockets_.SetKeepAlive(kInvalidSocket, 60000, 10000), kSocketError);
  EXPECT_EQ(sockets_.LastError(), kWsaENotSocket);
}

TEST_F(SocketsContractTest, NoSocketIsNotASocket) {
  ASSERT_TRUE(started_);
  EXPECT_EQ(sockets_.CloseSocket(kInvalidSocket), kSocketError);
  EXPECT_EQ(sockets_.LastError(), kWsaENotSocket);
}

}  // namespace
}  // namespace corvel::platform
