#ifndef CORVEL_TESTS_UNIT_PUSH_LOOPBACK_H_
#define CORVEL_TESTS_UNIT_PUSH_LOOPBACK_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace corvel::testing_support {

// The server's end of a real loopback connection, on the system's own
// sockets (Winsock under Wine, POSIX natively), for the socket layer's
// contract tests.
class LoopbackListener {
 public:
  // Listens on 127.0.0.1 on a port the system picks.
  LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  bool listening() const { return listener_ != kNone; }
  std::uint16_t port() const { return port_; }  // host byte order

  // Takes one incoming connection, waiting up to `limit`.
  bool Accept(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // On the accepted connection: sends all of `bytes`; reads until `count`
  // bytes are in or `limit` ran out; closes it.
  bool Send(const std::string& bytes);
  std::string Receive(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void CloseClient();

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t listener_ = kNone;
  std::intptr_t client_ = kNone;
  std::uint16_t port_ = 0;
};

// A loopback port with nobody listening on it (one the system just handed
// out and took back).
std::uint16_t UnusedLoopbackPort();

}  // namespace corvel::testing_support

#endif  // CORVEL_TESTS_UNIT_PUSH_LOOPBACK_H_
