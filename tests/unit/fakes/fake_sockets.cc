#include "fakes/fake_sockets.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

namespace corvel::fakes {
namespace {

thread_local std::int32_t t_last_error = 0;

std::string Dotted(std::uint32_t address) {
  unsigned char bytes[4];
  std::memcpy(bytes, &address, sizeof(bytes));
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
         std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

std::uint16_t HostOrder(std::uint16_t network) {
  unsigned char bytes[2];
  std::memcpy(bytes, &network, sizeof(bytes));
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

}  // namespace

FakeSockets::FakeSockets() : previous_(platform::SetSocketsForTesting(this)) {}

FakeSockets::~FakeSockets() {
  platform::SetSocketsForTesting(previous_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sockets_.empty()) ADD_FAILURE() << sockets_.size() << " socket(s) never closed";
}

int FakeSockets::Fail(std::int32_t error) {
  t_last_error = error;
  return platform::kSocketError;
}

void FakeSockets::RecordLocked(std::string call) {
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

FakeSockets::Phase* FakeSockets::LiveLocked(platform::SocketHandle socket, const char* call) {
  const auto found = sockets_.find(socket);
  if (found == sockets_.end()) {
    ADD_FAILURE() << call << " on socket " << socket << ", which is not open";
    return nullptr;
  }
  return &found->second;
}

void FakeSockets::Deliver(std::string bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  incoming_.push_back(Incoming{std::move(bytes), false, std::nullopt});
  changed_.notify_all();
}

void FakeSockets::PeerClose() {
  std::lock_guard<std::mutex> lock(mutex_);
  incoming_.push_back(Incoming{std::string(), true, std::nullopt});
  changed_.notify_all();
}

void FakeSockets::FailNextRead(std::int32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  incoming_.push_back(Incoming{std::string(), false, error});
  changed_.notify_all();
}

std::vector<std::string> FakeSockets::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::size_t FakeSockets::CountCalls(const std::string& call) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
}

std::string FakeSockets::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

std::size_t FakeSockets::open_socket_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sockets_.size();
}

std::vector<std::pair<std::int32_t, std::int32_t>> FakeSockets::connect_wait_limits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connect_limits_;
}

bool FakeSockets::WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    lock.unlock();
    const bool done = ready();
    lock.lock();
    if (done) return true;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      return ready();
    }
  }
}

bool FakeSockets::WaitForCall(const std::string& call, std::size_t times,
                              std::chrono::milliseconds limit) {
  return WaitUntil([&] { return CountCalls(call) >= times; }, limit);
}

int FakeSockets::Startup(std::uint16_t version) {
  std::lock_guard<std::mutex> lock(mutex_);
  RecordLocked("Startup(" + std::to_string(version) + ")");
  return 0;
}

int FakeSockets::Cleanup() {
  std::lock_guard<std::mutex> lock(mutex_);
  RecordLocked("Cleanup");
  return 0;
}

platform::SocketHandle FakeSockets::OpenTcpSocket() {
  std::lock_guard<std::mutex> lock(mutex_);
  RecordLocked("OpenTcpSocket");
  if (fail_open) {
    Fail(platform::kWsaEInvalid);
    return platform::kInvalidSocket;
  }
  const platform::SocketHandle socket = next_socket_++;
  sockets_[socket] = Phase::kFresh;
  return socket;
}

int FakeSockets::CloseSocket(platform::SocketHandle socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  RecordLocked("CloseSocket");
  if (LiveLocked(socket, "CloseSocket") == nullptr) return Fail(platform::kWsaENotSocket);
  sockets_.erase(socket);
  return 0;
}

int FakeSockets::SetNonBlocking(platform::SocketHandle socket, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  RecordLocked(std::string("SetNonBlocking(") + (on ? "1" : "0") + ")");
  if (LiveLocked(socket, "SetNonBlocking") == nullptr) return Fail(platform::kWsaENotSocket);
  return fail_nonblocking ? Fail(platform::kWsaEInvalid) : 0;
}

bool FakeSockets::ResolveIPv4(const char* name, std::uint32_t* address) {
  std::lock_guard<std::mutex> lock(mutex_);
  RecordLocked(std::string("Resolve(") + (name != nullptr ? name : "<null>") + ")");
  if (!resolved_address) {
    t_last_error = platform::kWsaHostNotFound;
    return false;
  }
  *address = *resolved_address;
  return true;
}

int FakeSockets::Connect(platform::SocketHandle socket, std::uint32_t address,
                         std::uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  RecordLocked("Connect(" + Dotted(address) + ":" + std::to_string(HostOrder(port)) + ")");
  Phase* phase = LiveLocked(socket, "Connect");
  if (phase == nullptr) return Fail(platform::kWsaENotSocket);
  // A new connection: whatever the server said on the last one is gone.
  closed_by_peer_ = false;
  incoming_.clear();
  if (connect_result == 0) {
    *phase = Phase::kConnected;
    return 0;
  }
  if (connect_error == platform::kWsaEWouldBlock) *phase = Phase::kConnecting;
  return Fail(connect_error);
}

int FakeSockets::Select(platform::SocketHandle socket, platform::SelectSet set,
                        std::int32_t seconds, std::int32_t microseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool read = set == platform::SelectSet::kRead;
  RecordLocked(std::string("Select(") + (read ? "read," : "write,") + std::to_string(seconds) +
               "," + std::to_string(microseconds) + ")");
  Phase* phase = LiveLocked(socket, "Select");
  if (phase == nullptr) return Fail(platform::kWsaENotSocket);
  if (read) {
    // Waits as long as asked, unless the server has something to say.
    const auto limit = std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
    const bool ready = changed_.wait_for(lock, limit, [&] { return !incoming_.empty() || closed_by_peer_; });
    return ready ? 1 : 0;
  }
  switch (*phase) {
    case Phase::kFresh:
      return 0;
    case Phase::kConnecting:
      connect_limits_.emplace_back(seconds, microseconds);
      switch (connect_outcome) {
        case ConnectOutcome::kEstablished:
          *phase = Phase::kConnected;
          return 1;
        case ConnectOutcome::kNeverAnswers:
          return 0;
        case ConnectOutcome::kWaitFails:
          return Fail(platform::kWsaEInvalid);
        case ConnectOutcome::kRefused:
          *phase = Phase::kRefused;
          return 1;
      }
      return 0;
    case Phase::kConnected:
      if (write_select_fails) return Fail(platform::kWsaEConnReset);
      return writable ? 1 : 0;
    case Phase::kRefused:
      return 1;
  }
  return 0;
}

std::int32_t FakeSockets::PendingError(platform::SocketHandle socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  RecordLocked("PendingError");
  Phase* phase = LiveLocked(socket, "PendingError");
  if (phase == nullptr) return -1;
  return *phase == Phase::kRefused ? platform::kWsaEConnRefused : 0;
}

int FakeSockets::Send(platform::SocketHandle socket, const void* bytes, int length) {
  std::lock_guard<std::mutex> lock(mutex_);
  RecordLocked("Send(" + std::to_string(length) + ")");
  Phase* phase = LiveLocked(socket, "Send");
  if (phase == nullptr) return Fail(platform::kWsaENotSocket);
  if (*phase != Phase::kConnected) return Fail(platform::kWsaENotConnected);
  if (send_fails) return Fail(platform::kWsaEConnReset);
  if (send_returns_zero || length <= 0) return 0;
  std::size_t count = static_cast<std::size_t>(length);
  if (send_limit != 0) count = std::min(count, send_limit);
  sent_.append(static_cast<const char*>(bytes), count);
  return static_cast<int>(count);
}

int FakeSockets::Recv(platform::SocketHandle socket, void* buffer, int capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  RecordLocked("Recv");
  Phase* phase = LiveLocked(socket, "Recv");
  if (phase == nullptr) return Fail(platform::kWsaENotSocket);
  if (closed_by_peer_) return 0;
  if (incoming_.empty()) return Fail(platform::kWsaEWouldBlock);
  Incoming& next = incoming_.front();
  if (next.error) {
    const std::int32_t error = *next.error;
    incoming_.pop_front();
    return Fail(error);
  }
  if (next.close) {
    incoming_.pop_front();
    closed_by_peer_ = true;
    return 0;
  }
  const std::size_t count = std::min(next.bytes.size(), static_cast<std::size_t>(std::max(capacity, 0)));
  std::memcpy(buffer, next.bytes.data(), count);
  next.bytes.erase(0, count);
  if (next.bytes.empty()) incoming_.pop_front();
  return static_cast<int>(count);
}

std::int32_t FakeSockets::LastError() { return t_last_error; }

}  // namespace corvel::fakes
