#ifndef CORVEL_PLATFORM_SOCKETS_H_
#define CORVEL_PLATFORM_SOCKETS_H_

#include <cstdint>

namespace corvel::platform {

// A Windows Sockets handle (SOCKET); kInvalidSocket means "no socket".
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kInvalidSocket = ~static_cast<SocketHandle>(0);  // INVALID_SOCKET

// What the calls below return on failure (SOCKET_ERROR).
inline constexpr int kSocketError = -1;

// Winsock's error numbers as WSAGetLastError reports them. The native
// backend translates its own into these, so the core sees one vocabulary.
inline constexpr std::int32_t kWsaEWouldBlock = 10035;    // WSAEWOULDBLOCK
inline constexpr std::int32_t kWsaEInvalid = 10022;       // WSAEINVAL
inline constexpr std::int32_t kWsaENotSocket = 10038;     // WSAENOTSOCK
inline constexpr std::int32_t kWsaENetReset = 10052;      // WSAENETRESET
inline constexpr std::int32_t kWsaEConnReset = 10054;     // WSAECONNRESET
inline constexpr std::int32_t kWsaENotConnected = 10057;  // WSAENOTCONN
inline constexpr std::int32_t kWsaETimedOut = 10060;      // WSAETIMEDOUT
inline constexpr std::int32_t kWsaEConnRefused = 10061;   // WSAECONNREFUSED
inline constexpr std::int32_t kWsaHostNotFound = 11001;   // WSAHOST_NOT_FOUND

// MAKEWORD(2, 2), the version WSAStartup is asked for.
inline constexpr std::uint16_t kWinsockVersion22 = 0x0202;

// Which set of select() holds the socket. kConnect is the write set and the
// exception set together: Winsock reports a finished connect in the first
// and a failed one in the second.
enum class SelectSet { kRead, kWrite, kConnect };

// IPv4 TCP through Windows Sockets 2, one call per method. Addresses and
// ports are in network byte order, as in a sockaddr_in. Safe from any
// thread; a socket is used by one thread at a time. The last error is kept
// per thread, as WSAGetLastError's is.
class Sockets {
 public:
  Sockets() = default;
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;
  virtual ~Sockets() = default;

  // WSAStartup with `version`: 0, or the error it reports. Each successful
  // start-up is matched by one Cleanup on the same thread.
  virtual int Startup(std::uint16_t version) = 0;
  // WSACleanup: 0 or kSocketError.
  virtual int Cleanup() = 0;

  // socket(AF_INET, SOCK_STREAM, 0): a blocking socket, or kInvalidSocket.
  virtual SocketHandle OpenTcpSocket() = 0;
  // closesocket: 0 or kSocketError. The handle is gone either way.
  virtual int CloseSocket(SocketHandle socket) = 0;
  // ioctlsocket(FIONBIO) with 1 (`on`) or 0: 0 or kSocketError.
  virtual int SetNonBlocking(SocketHandle socket, bool on) = 0;

  // Turns TCP keepalive on: after `idleMs` without traffic the system sends
  // a probe, then one every `intervalMs` until the peer answers; when it has
  // answered none of its count (10 on Windows, 9 on Linux) the connection
  // fails, and the next recv fails with it (WSAETIMEDOUT or WSAENETRESET).
  // WSAIoctl(SIO_KEEPALIVE_VALS); natively SO_KEEPALIVE with TCP_KEEPIDLE and
  // TCP_KEEPINTVL, in whole seconds rounded up. 0 or kSocketError.
  virtual int SetKeepAlive(SocketHandle socket, std::uint32_t idleMs, std::uint32_t intervalMs) = 0;

  // The IPv4 host-name lookup (gethostbyname, which also takes a dotted
  // address without asking any name service): the first address of the
  // answer into `address`. False when the lookup fails or gives no address.
  virtual bool ResolveIPv4(const char* name, std::uint32_t* address) = 0;
  // connect() to a 16-byte AF_INET address: 0 or kSocketError; a
  // non-blocking connect in progress fails with kWsaEWouldBlock.
  virtual int Connect(SocketHandle socket, std::uint32_t address, std::uint16_t port) = 0;

  // select() on a set holding only `socket` (two for kConnect), no other
  // sets, with the limit given (zero polls): 1 when the socket is in a set
  // afterwards, 0 when the limit ran out, kSocketError when select failed.
  virtual int Select(SocketHandle socket, SelectSet set, std::int32_t seconds,
                     std::int32_t microseconds) = 0;
  // getsockopt(SO_ERROR): 0 when no error is pending (a connect that became
  // writable has completed), the pending Winsock error otherwise, or -1
  // when the option could not be read. Reading it clears it.
  virtual std::int32_t PendingError(SocketHandle socket) = 0;

  // send() with no flags: bytes sent (maybe fewer than `length`) or
  // kSocketError. Never raises a signal when the peer has gone.
  virtual int Send(SocketHandle socket, const void* bytes, int length) = 0;
  // recv() with no flags: bytes received, 0 once the peer has closed, or
  // kSocketError.
  virtual int Recv(SocketHandle socket, void* buffer, int capacity) = 0;

  // WSAGetLastError for the calling thread.
  virtual std::int32_t LastError() = 0;
};

// The sockets service in use: the platform's own unless a test installed
// another.
Sockets& GetSockets();

// Installs `replacement` (null restores the platform's own) and returns the
// one it replaces. For tests; not safe while other threads use the service.
Sockets* SetSocketsForTesting(Sockets* replacement);

// The platform's own service, defined by the backend the build compiles:
// Windows Sockets, or POSIX sockets with their errors told in Winsock's
// numbers.
Sockets& PlatformSockets();

}  // namespace corvel::platform

#endif  // CORVEL_PLATFORM_SOCKETS_H_
