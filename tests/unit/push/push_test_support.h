#ifndef CORVEL_TESTS_UNIT_PUSH_PUSH_TEST_SUPPORT_H_
#define CORVEL_TESTS_UNIT_PUSH_PUSH_TEST_SUPPORT_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_sockets.h"
#include "platform/message_window.h"
#include "push/frame_record.h"
#include "push/push_messages.h"

namespace corvel::testing_support {

// A frame as the message server sends it: one byte nobody reads, the length
// byte L, the identifier (little-endian) and `payload` bytes, L = 4 +
// payload. RawFrame puts any length byte before any bytes.
std::string Frame(std::uint32_t id, std::size_t payload);
std::string RawFrame(unsigned char lengthByte, const std::string& after);

// The worker's way to a connection in socket steps: a socket made
// non-blocking with the build's keepalive, `host` resolving to `address`, a connect to `port` under
// way, and the 20-second wait for it seeing `outcome`.
std::vector<fakes::SocketStep> WorkerConnects(
    const std::string& host, std::uint16_t port,
    fakes::ConnectOutcome outcome = fakes::ConnectOutcome::kEstablished,
    const char* address = "127.0.0.1");

// One FrameRecord as the window received it.
struct ReceivedFrame {
  std::uintptr_t tag = 0;
  std::int32_t length = 0;
  std::string bytes;  // all 128 bytes of the record
};

// One status pair as the window received it.
struct ReceivedStatus {
  std::uintptr_t status;
  std::intptr_t detail;
  bool operator==(const ReceivedStatus& other) const {
    return status == other.status && detail == other.detail;
  }
};

// Stands in for the manager's window: takes what the worker posts, frees
// each FrameRecord after copying it, and keeps them in arrival order.
class WorkerWindowSink : public platform::MessageSink {
 public:
  void OnWindowMessage(platform::WindowHandle window, std::uint32_t message,
                       std::uintptr_t wParam, std::intptr_t lParam) override;

  std::vector<ReceivedFrame> frames() const;
  std::vector<ReceivedStatus> statuses() const;
  std::size_t message_count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ReceivedFrame> frames_;
  std::vector<ReceivedStatus> statuses_;
  std::size_t messages_ = 0;
};

}  // namespace corvel::testing_support

#endif  // CORVEL_TESTS_UNIT_PUSH_PUSH_TEST_SUPPORT_H_
