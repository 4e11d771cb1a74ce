#include "push/push_test_support.h"

#include "config/settings.h"

namespace corvel::testing_support {

std::string RawFrame(unsigned char lengthByte, const std::string& after) {
  std::string frame;
  frame.push_back('\x01');
  frame.push_back(static_cast<char>(lengthByte));
  frame += after;
  return frame;
}

std::string Frame(std::uint32_t id, std::size_t payload) {
  std::string after;
  for (int shift = 0; shift < 32; shift += 8) after.push_back(static_cast<char>((id >> shift) & 0xFF));
  for (std::size_t i = 0; i < payload; ++i) after.push_back(static_cast<char>('a' + i % 26));
  return RawFrame(static_cast<unsigned char>(4 + payload), after);
}

std::vector<fakes::SocketStep> WorkerConnects(const std::string& host, std::uint16_t port,
                                              fakes::ConnectOutcome outcome,
                                              const char* address) {
  namespace steps = fakes::steps;
  return {steps::Open(),
          steps::NonBlocking(),
          steps::KeepAlive(config::kPushKeepAliveIdleMs, config::kPushKeepAliveIntervalMs),
          steps::Resolve(host, address),
          steps::Connect(address, port, platform::kWsaEWouldBlock),
          steps::ConnectWait(outcome, 20, 0)};
}

void WorkerWindowSink::OnWindowMessage(platform::WindowHandle, std::uint32_t message,
                                       std::uintptr_t wParam, std::intptr_t lParam) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++messages_;
  if (message == WM_LONGNET_FRAME) {
    auto* record = reinterpret_cast<FrameRecord*>(lParam);
    frames_.push_back(ReceivedFrame{
        wParam, record->length,
        std::string(reinterpret_cast<const char*>(record->bytes), sizeof(record->bytes))});
    delete record;
  } else if (message == WM_LONGNET_STATUS) {
    statuses_.push_back(ReceivedStatus{wParam, lParam});
  }
}

std::vector<ReceivedFrame> WorkerWindowSink::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

std::vector<ReceivedStatus> WorkerWindowSink::statuses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statuses_;
}

std::size_t WorkerWindowSink::message_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

}  // namespace corvel::testing_support
