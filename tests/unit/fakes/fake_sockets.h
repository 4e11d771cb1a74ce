#ifndef CORVEL_TESTS_UNIT_FAKES_FAKE_SOCKETS_H_
#define CORVEL_TESTS_UNIT_FAKES_FAKE_SOCKETS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sockets.h"

namespace corvel::fakes {

// A scripted message server behind the sockets interface. The test sets how
// the name lookup, the connect and the sends go, then plays the server's
// side while the core runs: Deliver hands out bytes (one Deliver is one
// recv's worth), PeerClose ends the stream. Each connect starts a new
// stream; what was sent accumulates over all of them. Waits on the read set last as
// long as the core asks, or until the test delivers something; the connect
// wait answers at once as scripted. Every call is recorded by name:
// "Startup", "Cleanup", "OpenTcpSocket", "CloseSocket", "SetNonBlocking(1)",
// "Resolve(host)", "Connect(a.b.c.d:port)", "Select(read,0,50000)",
// "Select(write,20,0)", "PendingError", "Send(n)", "Recv". Closing a socket
// twice or using one that is closed fails the running test, and so does
// (at destruction) a socket left open. Safe from any thread.
class FakeSockets : public platform::Sockets {
 public:
  // What the wait for a connect in progress sees.
  enum class ConnectOutcome {
    kEstablished,    // in the write set, no pending error
    kNeverAnswers,   // not in the set when the limit runs out (answered at once)
    kWaitFails,      // select fails
    kRefused,        // in the write set with a refused connect pending (as POSIX has it)
  };

  FakeSockets();
  ~FakeSockets() override;

  // The script; set before the core runs.
  bool fail_open = false;
  bool fail_nonblocking = false;
  // The address every name resolves to, in network order; none: the
  // lookup fails.
  std::optional<std::uint32_t> resolved_address = 0x0100007Fu;  // 127.0.0.1
  // connect(): 0, or kSocketError with `connect_error`.
  int connect_result = platform::kSocketError;
  std::int32_t connect_error = platform::kWsaEWouldBlock;
  ConnectOutcome connect_outcome = ConnectOutcome::kEstablished;
  // Once connected: whether a poll of the write set finds room, and whether
  // it fails.
  bool writable = true;
  bool write_select_fails = false;
  // send(): at most this many bytes a call (0: all); or a failure (-1 with
  // WSAECONNRESET), or 0 bytes sent.
  std::size_t send_limit = 0;
  bool send_fails = false;
  bool send_returns_zero = false;

  // The server's side, while the core runs.
  void Deliver(std::string bytes);
  void PeerClose();
  // The next recv fails with `error` (WSAEWOULDBLOCK is no failure to the
  // worker; anything else is).
  void FailNextRead(std::int32_t error);

  std::vector<std::string> calls() const;
  std::size_t CountCalls(const std::string& call) const;
  std::string sent() const;
  std::size_t open_socket_count() const;
  // The limits the connect waits were given.
  std::vector<std::pair<std::int32_t, std::int32_t>> connect_wait_limits() const;

  // Waits until `ready()` holds (checked whenever a call is made or
  // recorded), at most `limit`; whether it held.
  bool WaitUntil(const std::function<bool()>& ready,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the call has been made `times` times.
  bool WaitForCall(const std::string& call, std::size_t times = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

  // platform::Sockets
  int Startup(std::uint16_t version) override;
  int Cleanup() override;
  platform::SocketHandle OpenTcpSocket() override;
  int CloseSocket(platform::SocketHandle socket) override;
  int SetNonBlocking(platform::SocketHandle socket, bool on) override;
  bool ResolveIPv4(const char* name, std::uint32_t* address) override;
  int Connect(platform::SocketHandle socket, std::uint32_t address, std::uint16_t port) override;
  int Select(platform::SocketHandle socket, platform::SelectSet set, std::int32_t seconds,
             std::int32_t microseconds) override;
  std::int32_t PendingError(platform::SocketHandle socket) override;
  int Send(platform::SocketHandle socket, const void* bytes, int length) override;
  int Recv(platform::SocketHandle socket, void* buffer, int capacity) override;
  std::int32_t LastError() override;

 private:
  enum class Phase { kFresh, kConnecting, kConnected, kRefused };
  struct Incoming {
    std::string bytes;
    bool close = false;
    std::optional<std::int32_t> error;
  };

  void RecordLocked(std::string call);
  // The socket's phase, or null after reporting the misuse.
  Phase* LiveLocked(platform::SocketHandle socket, const char* call);
  static int Fail(std::int32_t error);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::map<platform::SocketHandle, Phase> sockets_;
  std::deque<Incoming> incoming_;
  bool closed_by_peer_ = false;
  std::string sent_;
  std::vector<std::pair<std::int32_t, std::int32_t>> connect_limits_;
  platform::SocketHandle next_socket_ = 100;
  platform::Sockets* previous_;
};

}  // namespace corvel::fakes

#endif  // CORVEL_TESTS_UNIT_FAKES_FAKE_SOCKETS_H_
