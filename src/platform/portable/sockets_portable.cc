// POSIX sockets behind the Windows Sockets interface, so the native tests
// drive real loopback connections. Errors come out in Winsock's numbers
// (EWOULDBLOCK and EINPROGRESS as WSAEWOULDBLOCK), kept per thread as
// WSAGetLastError's are. Readiness uses poll(), which has no descriptor
// ceiling; a descriptor that poll reports in error or hung up counts as in
// the set, as select() would have it.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "platform/sockets.h"
#include "platform/never_destroyed.h"

namespace corvel::platform {
namespace {

thread_local std::int32_t t_last_error = 0;

// Errors without a Winsock counterpart here are kept apart from Winsock's
// range, so that none of them can pass for one the core acts on.
constexpr std::int32_t kUnmappedBase = 20000;

std::int32_t FromErrno(int error) {
  switch (error) {
    case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EINPROGRESS:
      return kWsaEWouldBlock;
    case EINVAL:
      return kWsaEInvalid;
    case EBADF:
    case ENOTSOCK:
      return kWsaENotSocket;
    case ECONNRESET:
    case EPIPE:
      return kWsaEConnReset;
    case ENOTCONN:
      return kWsaENotConnected;
    case ENETRESET:
      return kWsaENetReset;
    case ETIMEDOUT:
      return kWsaETimedOut;
    case ECONNREFUSED:
      return kWsaEConnRefused;
    default:
      return kUnmappedBase + error;
  }
}

int Failed() {
  t_last_error = FromErrno(errno);
  return kSocketError;
}

int Descriptor(SocketHandle socket) {
  return socket > static_cast<SocketHandle>(std::numeric_limits<int>::max())
             ? -1
             : static_cast<int>(socket);
}

// Milliseconds as the whole seconds the TCP options take, rounded up: at
// least 1.
int Seconds(std::uint32_t milliseconds) {
  const std::uint32_t seconds = milliseconds / 1000 + (milliseconds % 1000 != 0 ? 1 : 0);
  return static_cast<int>(std::max<std::uint32_t>(1, std::min<std::uint32_t>(seconds, 0x7FFFFFFF)));
}

class PortableSockets final : public Sockets {
 public:
  int Startup(std::uint16_t) override { return 0; }
  int Cleanup() override { return 0; }

  SocketHandle OpenTcpSocket() override {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      Failed();
      return kInvalidSocket;
    }
    return static_cast<SocketHandle>(fd);
  }

  int CloseSocket(SocketHandle socket) override {
    return ::close(Descriptor(socket)) == 0 ? 0 : Failed();
  }

  int SetNonBlocking(SocketHandle socket, bool on) override {
    const int fd = Descriptor(socket);
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return Failed();
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, wanted) == 0 ? 0 : Failed();
  }

  int SetKeepAlive(SocketHandle socket, std::uint32_t idleMs, std::uint32_t intervalMs) override {
    const int fd = Descriptor(socket);
    const int on = 1;
    const int idle = Seconds(idleMs);
    const int interval = Seconds(intervalMs);
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0) {
      return Failed();
    }
    return 0;
  }

  bool ResolveIPv4(const char* name, std::uint32_t* address) override {
    if (name == nullptr || address == nullptr) return false;
    // getaddrinfo rather than gethostbyname: the same answer for IPv4, and
    // safe on every thread. A dotted address is converted, not looked up.
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answers = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &answers) != 0 || answers == nullptr) {
      t_last_error = kWsaHostNotFound;
      return false;
    }
    bool found = false;
    for (const addrinfo* answer = answers; answer != nullptr && !found; answer = answer->ai_next) {
      if (answer->ai_family == AF_INET && answer->ai_addr != nullptr &&
          answer->ai_addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in first;
        std::memcpy(&first, answer->ai_addr, sizeof(first));
        *address = first.sin_addr.s_addr;
        found = true;
      }
    }
    ::freeaddrinfo(answers);
    if (!found) t_last_error = kWsaHostNotFound;
    return found;
  }

  int Connect(SocketHandle socket, std::uint32_t address, std::uint16_t port) override {
    sockaddr_in target;
    std::memset(&target, 0, sizeof(target));
    target.sin_family = AF_INET;
    target.sin_port = port;
    target.sin_addr.s_addr = address;
    return ::connect(Descriptor(socket), reinterpret_cast<const sockaddr*>(&target),
                     sizeof(target)) == 0
               ? 0
               : Failed();
  }

  int Select(SocketHandle socket, SelectSet set, std::int32_t seconds,
             std::int32_t microseconds) override {
    if (seconds < 0 || microseconds < 0) {
      t_last_error = kWsaEInvalid;
      return kSocketError;
    }
    const auto limit = std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd entry;
    entry.fd = Descriptor(socket);
    entry.events = set == SelectSet::kRead ? POLLIN : POLLOUT;
    for (;;) {
      entry.revents = 0;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      // Whole milliseconds, rounded up so a short limit is not a poll.
      const long long left_ms = left.count() <= 0 ? 0 : (left.count() + 999) / 1000;
      const int result = ::poll(&entry, 1, static_cast<int>(std::min<long long>(
                                                left_ms, std::numeric_limits<int>::max())));
      if (result < 0 && errno == EINTR) continue;
      if (result < 0) return Failed();
      if (result == 0) return 0;
      if ((entry.revents & POLLNVAL) != 0) {
        t_last_error = kWsaENotSocket;
        return kSocketError;
      }
      const short in_set = set == SelectSet::kRead ? (POLLIN | POLLHUP | POLLERR)
                                                   : (POLLOUT | POLLHUP | POLLERR);
      return (entry.revents & in_set) != 0 ? 1 : 0;
    }
  }

  std::int32_t PendingError(SocketHandle socket) override {
    int error = 0;
    socklen_t size = sizeof(error);
    if (::getsockopt(Descriptor(socket), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
      Failed();
      return -1;
    }
    return error == 0 ? 0 : FromErrno(error);
  }

  int Send(SocketHandle socket, const void* bytes, int length) override {
    if (length < 0) {
      t_last_error = kWsaEInvalid;
      return kSocketError;
    }
    const ssize_t sent =
        ::send(Descriptor(socket), bytes, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    return sent < 0 ? Failed() : static_cast<int>(sent);
  }

  int Recv(SocketHandle socket, void* buffer, int capacity) override {
    if (capacity < 0) {
      t_last_error = kWsaEInvalid;
      return kSocketError;
    }
    const ssize_t received = ::recv(Descriptor(socket), buffer, static_cast<std::size_t>(capacity), 0);
    return received < 0 ? Failed() : static_cast<int>(received);
  }

  std::int32_t LastError() override { return t_last_error; }
};

}  // namespace

Sockets& PlatformSockets() {
  static NeverDestroyed<PortableSockets> sockets;
  return sockets.get();
}

}  // namespace corvel::platform
