#ifndef CORVEL_PUSH_TCP_SOCK_H_
#define CORVEL_PUSH_TCP_SOCK_H_

#include <cstdint>

#include "platform/sockets.h"
#include "support/results.h"

namespace corvel {

// A select() time limit, passed by value.
struct TimeLimit {
  std::int32_t seconds = 0;
  std::int32_t microseconds = 0;
};

// One IPv4 TCP socket. Each operation is one system call (or a name lookup
// and a connect) with a fixed convention for its result; what to make of it
// is the caller's. Used by one thread at a time; the socket is the owner's
// to close (closesocket) before the object is deleted.
class CTcpProxy {
 public:
  CTcpProxy(const CTcpProxy&) = delete;
  CTcpProxy& operator=(const CTcpProxy&) = delete;
  // Does not close the socket.
  virtual ~CTcpProxy() = default;

  // select() on the read or the write set alone: SocketResult::kReady,
  // kTimedOut when the limit ran out (a zero limit polls), kFailed when
  // select failed (the reason is in the last socket error).
  virtual int WaitReadable(TimeLimit limit);
  virtual int WaitWritable(TimeLimit limit);

  // Resolves `host` (a name or a dotted IPv4 address) and connects to its
  // first address: as ConnectAddr, or kFailed without any connect when the
  // lookup fails or gives the all-zero address. `port` in network order.
  virtual int ConnectHost(const char* host, std::uint16_t port) = 0;
  // SocketResult::kReady when connected or the connect is in progress
  // (WSAEWOULDBLOCK), else kFailed. Address and port in network byte order.
  virtual int ConnectAddr(std::uint32_t address, std::uint16_t port) = 0;
  // For a connect in progress: SocketResult::kReady only once the connection
  // is established, kTimedOut when it did not complete within the limit,
  // kFailed when the wait failed or the connect was refused (at once, not
  // at the end of the limit).
  virtual int WaitConnect(TimeLimit limit) = 0;
  // One send(): bytes sent (perhaps fewer) or SocketResult::kFailed.
  virtual int Write(const void* bytes, int length) = 0;
  // One recv(): bytes received, 0 when the peer has closed, or
  // SocketResult::kFailed.
  virtual int Read(void* buffer, int capacity) = 0;

  platform::SocketHandle handle() const { return socket_; }

 protected:
  explicit CTcpProxy(platform::Sockets& sockets) : sockets_(sockets) {}

  platform::Sockets& sockets_;
  platform::SocketHandle socket_ = platform::kInvalidSocket;

 private:
  int Wait(platform::SelectSet set, TimeLimit limit);
  friend class CTcpSock;
};

class CTcpSock final : public CTcpProxy {
 public:
  ~CTcpSock() override = default;

  int ConnectHost(const char* host, std::uint16_t port) override;
  int ConnectAddr(std::uint32_t address, std::uint16_t port) override;
  int WaitConnect(TimeLimit limit) override;
  int Write(const void* bytes, int length) override;
  int Read(void* buffer, int capacity) override;

 private:
  explicit CTcpSock(platform::Sockets& sockets) : CTcpProxy(sockets) {}
  friend CTcpSock* CreateTcpSock(platform::Sockets& sockets);
};

// A new object with a new blocking AF_INET stream socket, through `sockets`;
// null (and nothing left behind) when either cannot be made. The caller
// owns it: close its socket with CloseSocket, then delete it.
CTcpSock* CreateTcpSock(platform::Sockets& sockets);
CTcpSock* CreateTcpSock();

// A 16-bit value in network byte order, whatever the machine's order.
std::uint16_t HostToNetwork16(std::uint16_t value);

}  // namespace corvel

#endif  // CORVEL_PUSH_TCP_SOCK_H_
