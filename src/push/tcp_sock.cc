#include "push/tcp_sock.h"

#include <cstring>
#include <new>

namespace corvel {

std::uint16_t HostToNetwork16(std::uint16_t value) {
  const unsigned char bytes[2] = {static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value & 0xFF)};
  std::uint16_t network;
  std::memcpy(&network, bytes, sizeof(network));
  return network;
}

int CTcpProxy::Wait(platform::SelectSet set, TimeLimit limit) {
  const int result = sockets_.Select(socket_, set, limit.seconds, limit.microseconds);
  if (result < 0) return SocketResult::kFailed;
  return result > 0 ? SocketResult::kReady : SocketResult::kTimedOut;
}

int CTcpProxy::WaitReadable(TimeLimit limit) { return Wait(platform::SelectSet::kRead, limit); }

int CTcpProxy::WaitWritable(TimeLimit limit) { return Wait(platform::SelectSet::kWrite, limit); }

int CTcpSock::ConnectHost(const char* host, std::uint16_t port) {
  std::uint32_t address = 0;
  if (host == nullptr || !sockets_.ResolveIPv4(host, &address) || address == 0) {
    return SocketResult::kFailed;
  }
  return ConnectAddr(address, port);
}

int CTcpSock::ConnectAddr(std::uint32_t address, std::uint16_t port) {
  if (sockets_.Connect(socket_, address, port) == 0) return SocketResult::kReady;
  return sockets_.LastError() == platform::kWsaEWouldBlock ? SocketResult::kReady
                                                           : SocketResult::kFailed;
}

int CTcpSock::WaitConnect(TimeLimit limit) {
  // Winsock puts a refused connect among the exceptions, POSIX in the write
  // set: both are watched, so that a refusal ends the wait at once, and a
  // pending error tells it from a connection.
  const int ready = Wait(platform::SelectSet::kConnect, limit);
  if (ready != SocketResult::kReady) return ready;
  return sockets_.PendingError(socket_) == 0 ? SocketResult::kReady : SocketResult::kFailed;
}

int CTcpSock::Write(const void* bytes, int length) { return sockets_.Send(socket_, bytes, length); }

int CTcpSock::Read(void* buffer, int capacity) { return sockets_.Recv(socket_, buffer, capacity); }

CTcpSock* CreateTcpSock(platform::Sockets& sockets) {
  CTcpSock* sock = new (std::nothrow) CTcpSock(sockets);
  if (sock == nullptr) return nullptr;
  sock->socket_ = sockets.OpenTcpSocket();
  if (sock->socket_ == platform::kInvalidSocket) {
    delete sock;
    return nullptr;
  }
  return sock;
}

CTcpSock* CreateTcpSock() { return CreateTcpSock(platform::GetSockets()); }

}  // namespace corvel
