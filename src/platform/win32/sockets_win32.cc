// Windows Sockets 2. Each method is the one call it names.

#include <winsock2.h>
#include <windows.h>
#include <mstcpip.h>

#include <cstring>

#include "platform/sockets.h"
#include "platform/never_destroyed.h"

namespace corvel::platform {
namespace {

static_assert(sizeof(SocketHandle) == sizeof(SOCKET));
static_assert(kInvalidSocket == INVALID_SOCKET);
static_assert(kSocketError == SOCKET_ERROR);
static_assert(kWsaEWouldBlock == WSAEWOULDBLOCK);
static_assert(kWsaEInvalid == WSAEINVAL);
static_assert(kWsaENotSocket == WSAENOTSOCK);
static_assert(kWsaENetReset == WSAENETRESET);
static_assert(kWsaEConnReset == WSAECONNRESET);
static_assert(kWsaENotConnected == WSAENOTCONN);
static_assert(kWsaETimedOut == WSAETIMEDOUT);
static_assert(kWsaEConnRefused == WSAECONNREFUSED);
static_assert(kWsaHostNotFound == WSAHOST_NOT_FOUND);
static_assert(kWinsockVersion22 == MAKEWORD(2, 2));

SOCKET Native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

class Win32Sockets final : public Sockets {
 public:
  // The result is the error code itself, not kSocketError with a code left for LastError. Each
  // successful call needs its own Cleanup.
  int Startup(std::uint16_t version) override {
    WSADATA data;
    return ::WSAStartup(version, &data);
  }

  int Cleanup() override { return ::WSACleanup(); }

  SocketHandle OpenTcpSocket() override {
    // A failure needs no branch: INVALID_SOCKET passes through the cast as kInvalidSocket.
    return static_cast<SocketHandle>(::socket(AF_INET, SOCK_STREAM, 0));
  }

  int CloseSocket(SocketHandle socket) override { return ::closesocket(Native(socket)); }

  int SetNonBlocking(SocketHandle socket, bool on) override {
    u_long mode = on ? 1 : 0;
    return ::ioctlsocket(Native(socket), FIONBIO, &mode);
  }

  int SetKeepAlive(SocketHandle socket, std::uint32_t idleMs, std::uint32_t intervalMs) override {
    tcp_keepalive values;
    values.onoff = 1;
    values.keepalivetime = idleMs;
    values.keepaliveinterval = intervalMs;
    DWORD returned = 0;
    return ::WSAIoctl(Native(socket), SIO_KEEPALIVE_VALS, &values, sizeof(values), nullptr, 0,
                      &returned, nullptr, nullptr) == 0
               ? 0
               : kSocketError;
  }

  // Blocks while the name is looked up and takes only the first address listed. `*address` is
  // written only when the result is true.
  bool ResolveIPv4(const char* name, std::uint32_t* address) override {
    if (name == nullptr || address == nullptr) return false;
    // Winsock keeps the answer per thread, so this is safe on any thread.
    const hostent* entry = ::gethostbyname(name);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 ||
        entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
      return false;
    }
    std::memcpy(address, entry->h_addr_list[0], sizeof(*address));
    return true;
  }

  int Connect(SocketHandle socket, std::uint32_t address, std::uint16_t port) override {
    sockaddr_in target;
    std::memset(&target, 0, sizeof(target));
    target.sin_family = AF_INET;
    // Port and address go in as given, so the caller supplies both in network order; port 80 is
    // 0x5000 when held in a little-endian integer.
    target.sin_port = port;
    target.sin_addr.s_addr = address;
    return ::connect(Native(socket), reinterpret_cast<const sockaddr*>(&target),
                     sizeof(target));
  }

  int Select(SocketHandle socket, SelectSet set, std::int32_t seconds,
             std::int32_t microseconds) override {
    fd_set sockets;
    FD_ZERO(&sockets);
    FD_SET(Native(socket), &sockets);
    fd_set exceptions;
    FD_ZERO(&exceptions);
    FD_SET(Native(socket), &exceptions);
    const bool connect = set == SelectSet::kConnect;
    timeval limit;
    limit.tv_sec = seconds;
    limit.tv_usec = microseconds;
    // The first argument is ignored by Winsock.
    const int result =
        ::select(0, set == SelectSet::kRead ? &sockets : nullptr,
                 set != SelectSet::kRead ? &sockets : nullptr, connect ? &exceptions : nullptr,
                 &limit);
    if (result == SOCKET_ERROR) return kSocketError;
    if (connect && FD_ISSET(Native(socket), &exceptions)) return 1;
    return FD_ISSET(Native(socket), &sockets) ? 1 : 0;
  }

  // Reading SO_ERROR also clears it, so a second call no longer reports the same error. 0 means
  // none is pending; -1 means the query itself failed.
  std::int32_t PendingError(SocketHandle socket) override {
    int error = 0;
    int size = sizeof(error);
    if (::getsockopt(Native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                     &size) == SOCKET_ERROR) {
      return -1;
    }
    return error;
  }

  // The count returned can be less than `length` on a non-blocking socket; the caller sends the
  // rest.
  int Send(SocketHandle socket, const void* bytes, int length) override {
    return ::send(Native(socket), static_cast<const char*>(bytes), length, 0);
  }

  // 0 means the peer closed the connection in an orderly way, provided `capacity` is not 0.
  int Recv(SocketHandle socket, void* buffer, int capacity) override {
    return ::recv(Native(socket), static_cast<char*>(buffer), capacity, 0);
  }

  // The code is kept per thread, so read it on the thread that failed, before its next Winsock
  // call.
  std::int32_t LastError() override { return ::WSAGetLastError(); }
};

}  // namespace

Sockets& PlatformSockets() {
  static NeverDestroyed<Win32Sockets> sockets;
  return sockets.get();
}

}  // namespace corvel::platform
