#include "push/loopback.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstring>

namespace corvel::testing_support {
namespace {

#ifdef _WIN32
using Native = SOCKET;
constexpr Native kInvalid = INVALID_SOCKET;
void CloseNative(Native s) { closesocket(s); }
struct Startup {
  Startup() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Startup() { WSACleanup(); }
};
bool Readable(Native s, std::chrono::milliseconds limit) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv;
  tv.tv_sec = static_cast<long>(limit.count() / 1000);
  tv.tv_usec = static_cast<long>(limit.count() % 1000) * 1000;
  return select(0, &set, nullptr, nullptr, &tv) == 1;
}
#else
using Native = int;
constexpr Native kInvalid = -1;
void CloseNative(Native s) { close(s); }
struct Startup {};
bool Readable(Native s, std::chrono::milliseconds limit) {
  pollfd entry{s, POLLIN, 0};
  return poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}
#endif

Native ToNative(std::intptr_t s) { return static_cast<Native>(s); }

// Kept for the life of the test binary, so Winsock stays up for the helper.
Startup& EnsureStarted() {
  static Startup* started = new Startup();
  return *started;
}

// A socket bound to 127.0.0.1 on a port the system picks, and that port.
Native BindLoopback(std::uint16_t& port) {
  EnsureStarted();
  Native s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == kInvalid) return kInvalid;
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof(address);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    CloseNative(s);
    return kInvalid;
  }
  port = ntohs(address.sin_port);
  return s;
}

}  // namespace

LoopbackListener::LoopbackListener() {
  Native s = BindLoopback(port_);
  if (s == kInvalid) return;
  if (listen(s, 4) != 0) {
    CloseNative(s);
    return;
  }
  listener_ = static_cast<std::intptr_t>(s);
}

LoopbackListener::~LoopbackListener() {
  CloseClient();
  if (listener_ != kNone) CloseNative(ToNative(listener_));
}

bool LoopbackListener::Accept(std::chrono::milliseconds limit) {
  if (listener_ == kNone || !Readable(ToNative(listener_), limit)) return false;
  Native client = accept(ToNative(listener_), nullptr, nullptr);
  if (client == kInvalid) return false;
  client_ = static_cast<std::intptr_t>(client);
  return true;
}

bool LoopbackListener::Send(const std::string& bytes) {
  if (client_ == kNone) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const int sent = static_cast<int>(
        send(ToNative(client_), bytes.data() + done, static_cast<int>(bytes.size() - done), 0));
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

std::string LoopbackListener::Receive(std::size_t count, std::chrono::milliseconds limit) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (client_ != kNone && received.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(ToNative(client_), left)) break;
    char buffer[512];
    const int got = static_cast<int>(recv(ToNative(client_), buffer, sizeof(buffer), 0));
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

void LoopbackListener::CloseClient() {
  if (client_ == kNone) return;
  CloseNative(ToNative(client_));
  client_ = kNone;
}

std::uint16_t UnusedLoopbackPort() {
  std::uint16_t port = 0;
  Native s = BindLoopback(port);
  if (s != kInvalid) CloseNative(s);
  return port;
}

}  // namespace corvel::testing_support
