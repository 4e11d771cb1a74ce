#include "fakes/fake_sockets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

namespace corvel::fakes {
namespace {

using Kind = SocketStep::Kind;

// How long a call may be held at a Pause before the test is failed and the
// code let go, so that a test that forgot to resume still ends.
constexpr std::chrono::seconds kPauseLimit{10};

thread_local std::int32_t t_last_error = 0;

std::string Dotted(std::uint32_t address) {
  unsigned char bytes[4];
  std::memcpy(bytes, &address, sizeof(bytes));
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
         std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

// "a.b.c.d" in network order.
std::uint32_t ParseDotted(const char* dotted) {
  unsigned parts[4] = {256, 256, 256, 256};
  char rest = 0;
  if (dotted == nullptr ||
      std::sscanf(dotted, "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &rest) !=
          4 ||
      std::any_of(parts, parts + 4, [](unsigned part) { return part > 255; })) {
    ADD_FAILURE() << "socket script: \"" << (dotted != nullptr ? dotted : "<null>")
                  << "\" is no dotted IPv4 address";
    return 0;
  }
  const unsigned char bytes[4] = {static_cast<unsigned char>(parts[0]),
                                  static_cast<unsigned char>(parts[1]),
                                  static_cast<unsigned char>(parts[2]),
                                  static_cast<unsigned char>(parts[3])};
  std::uint32_t address;
  std::memcpy(&address, bytes, sizeof(address));
  return address;
}

std::uint16_t HostOrder(std::uint16_t network) {
  unsigned char bytes[2];
  std::memcpy(bytes, &network, sizeof(bytes));
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

// Bytes as C text, cut after 80 of them.
std::string Quoted(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text = "\"";
  for (std::size_t i = 0; i < bytes.size() && i < 80; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 0xF];
    }
  }
  text += '"';
  if (bytes.size() > 80) text += "... (" + std::to_string(bytes.size()) + " bytes)";
  return text;
}

std::string Outcome(ConnectOutcome outcome) {
  switch (outcome) {
    case ConnectOutcome::kEstablished:
      return "established";
    case ConnectOutcome::kNeverAnswers:
      return "never answers";
    case ConnectOutcome::kWaitFails:
      return "the wait fails";
    case ConnectOutcome::kRefused:
      return "refused";
    case ConnectOutcome::kUnreadable:
      return "its error unreadable";
  }
  return "?";
}

std::string Fails(std::int32_t error) {
  return error == 0 ? std::string() : " fails " + std::to_string(error);
}

SocketStep Make(Kind kind, std::int32_t error = 0) {
  SocketStep step;
  step.kind = kind;
  step.error = error;
  return step;
}

}  // namespace

std::string Describe(const SocketStep& step) {
  switch (step.kind) {
    case Kind::kOpen:
      return "Open" + Fails(step.error);
    case Kind::kNonBlocking:
      return "NonBlocking" + Fails(step.error);
    case Kind::kKeepAlive:
      return "KeepAlive(" + std::to_string(step.idle_ms) + "," + std::to_string(step.interval_ms) +
             ")" + Fails(step.error);
    case Kind::kResolve:
      return "Resolve " + Quoted(step.bytes) +
             (step.error != 0 ? Fails(step.error) : " to " + Dotted(step.address));
    case Kind::kConnect:
      return "Connect " + Dotted(step.address) + ":" + std::to_string(step.port) +
             Fails(step.error);
    case Kind::kConnectWait:
      return "ConnectWait(" + std::to_string(step.seconds) + "," +
             std::to_string(step.microseconds) + ") " + Outcome(step.outcome);
    case Kind::kWrite:
      return step.error != 0 ? "Write" + Fails(step.error)
                             : step.bytes.empty() ? "Write sending nothing"
                                                  : "Write " + Quoted(step.bytes);
    case Kind::kWriteBlocked:
      return "WriteBlocked";
    case Kind::kWritePollFails:
      return "WritePoll" + Fails(step.error);
    case Kind::kRead:
      return step.error != 0 ? "Read" + Fails(step.error)
                             : step.bytes.empty() ? "Read end of stream"
                                                  : "Read " + Quoted(step.bytes);
    case Kind::kReadPollFails:
      return "ReadPoll" + Fails(step.error);
    case Kind::kPause:
      return "Pause";
  }
  return "?";
}

namespace steps {

SocketStep Open() { return Make(Kind::kOpen); }
SocketStep OpenFails(std::int32_t error) { return Make(Kind::kOpen, error); }
SocketStep NonBlocking() { return Make(Kind::kNonBlocking); }
SocketStep NonBlockingFails(std::int32_t error) { return Make(Kind::kNonBlocking, error); }

SocketStep KeepAliveFails(std::uint32_t idleMs, std::uint32_t intervalMs, std::int32_t error) {
  SocketStep step = Make(Kind::kKeepAlive, error);
  step.idle_ms = idleMs;
  step.interval_ms = intervalMs;
  return step;
}

SocketStep KeepAlive(std::uint32_t idleMs, std::uint32_t intervalMs) {
  return KeepAliveFails(idleMs, intervalMs, 0);
}

SocketStep Resolve(const std::string& name, const char* address) {
  SocketStep step = Make(Kind::kResolve);
  step.bytes = name;
  step.address = ParseDotted(address);
  return step;
}

SocketStep ResolveFails(const std::string& name) {
  SocketStep step = Make(Kind::kResolve, platform::kWsaHostNotFound);
  step.bytes = name;
  return step;
}

SocketStep Connect(const char* address, std::uint16_t port, std::int32_t error) {
  SocketStep step = Make(Kind::kConnect, error);
  step.address = ParseDotted(address);
  step.port = port;
  return step;
}

SocketStep ConnectWait(ConnectOutcome outcome, std::int32_t seconds, std::int32_t microseconds) {
  SocketStep step = Make(Kind::kConnectWait);
  step.outcome = outcome;
  step.seconds = seconds;
  step.microseconds = microseconds;
  return step;
}

SocketStep Write(std::string bytes) {
  SocketStep step = Make(Kind::kWrite);
  step.bytes = std::move(bytes);
  return step;
}

SocketStep WriteError(std::int32_t error) { return Make(Kind::kWrite, error); }
SocketStep WriteBlocked() { return Make(Kind::kWriteBlocked); }
SocketStep WritePollFails(std::int32_t error) { return Make(Kind::kWritePollFails, error); }

SocketStep Read(std::string bytes) {
  SocketStep step = Make(Kind::kRead);
  step.bytes = std::move(bytes);
  return step;
}

SocketStep ReadEof() { return Make(Kind::kRead); }
SocketStep ReadError(std::int32_t error) { return Make(Kind::kRead, error); }
SocketStep ReadWouldBlock() { return Make(Kind::kRead, platform::kWsaEWouldBlock); }
SocketStep ReadPollFails(std::int32_t error) { return Make(Kind::kReadPollFails, error); }
SocketStep Pause() { return Make(Kind::kPause); }

}  // namespace steps

FakeSockets::FakeSockets(std::vector<SocketStep> script) : script_(std::move(script)) {}

FakeSockets::~FakeSockets() { Verify(); }

int FakeSockets::Fail(std::int32_t error) {
  t_last_error = error;
  return platform::kSocketError;
}

void FakeSockets::Add(const std::vector<SocketStep>& steps) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.insert(script_.end(), steps.begin(), steps.end());
  changed_.notify_all();
}

void FakeSockets::Resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!NextIsLocked(Kind::kPause)) {
    ADD_FAILURE() << "socket script: Resume where " << WhereLocked() << " is next";
    return;
  }
  ConsumeLocked();
}

bool FakeSockets::WaitUntilPaused(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return NextIsLocked(Kind::kPause) && held_ > 0; });
}

bool FakeSockets::WaitUntilDone(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return DoneLocked(); });
}

void FakeSockets::Verify() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!DoneLocked()) {
    std::string left;
    const std::size_t shown = std::min(script_.size(), next_ + 10);
    for (std::size_t i = next_; i < shown; ++i) {
      left += "\n  step " + std::to_string(i) + " (" + Describe(script_[i]) + ")";
      if (i == next_ && read_offset_ > 0) {
        left += ", " + std::to_string(read_offset_) + " of its bytes read";
      }
      if (i == next_ && awaiting_pending_error_) left += ", its pending error never read";
    }
    if (shown < script_.size()) {
      left += "\n  and " + std::to_string(script_.size() - shown) + " more";
    }
    ADD_FAILURE() << "socket script: " << script_.size() - next_
                  << " step(s) never consumed:" << left;
  }
  if (!sockets_.empty()) ADD_FAILURE() << "socket script: " << sockets_.size()
                                       << " socket(s) never closed";
  if (startups_in_force_ != 0) {
    ADD_FAILURE() << "socket script: " << startups_in_force_ << " Startup(s) without a Cleanup";
  }
}

std::vector<std::string> FakeSockets::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::size_t FakeSockets::open_socket_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sockets_.size();
}

void FakeSockets::BeginLocked(std::unique_lock<std::mutex>& lock, std::string call) {
  calls_.push_back(std::move(call));
  changed_.notify_all();
  HoldLocked(lock);
}

void FakeSockets::HoldLocked(std::unique_lock<std::mutex>& lock) {
  while (NextIsLocked(Kind::kPause)) {
    const std::size_t pause = next_;
    ++held_;
    changed_.notify_all();
    const bool resumed = changed_.wait_for(lock, kPauseLimit, [&] { return next_ != pause; });
    --held_;
    if (!resumed) {
      ADD_FAILURE() << "socket script: step " << pause << " (Pause) was never resumed";
      ConsumeLocked();
    }
  }
}

const SocketStep* FakeSockets::NextLocked() const {
  return next_ < script_.size() ? &script_[next_] : nullptr;
}

bool FakeSockets::NextIsLocked(Kind kind) const {
  const SocketStep* step = NextLocked();
  return step != nullptr && step->kind == kind;
}

void FakeSockets::ConsumeLocked() {
  ++next_;
  read_offset_ = 0;
  awaiting_pending_error_ = false;
  changed_.notify_all();
}

bool FakeSockets::DoneLocked() const { return next_ == script_.size(); }

std::string FakeSockets::WhereLocked() const {
  const SocketStep* step = NextLocked();
  if (step == nullptr) return "the end of the script (" + std::to_string(next_) + " steps)";
  return "step " + std::to_string(next_) + " (" + Describe(*step) + ")";
}

void FakeSockets::UnexpectedLocked(const std::string& call) const {
  ADD_FAILURE() << "socket script: " << call << " where " << WhereLocked() << " is next";
}

FakeSockets::Phase* FakeSockets::ScriptedLocked(platform::SocketHandle socket, const char* call) {
  const auto found = sockets_.find(socket);
  if (found == sockets_.end()) {
    ADD_FAILURE() << "socket script: " << call << " on socket " << socket << ", which is not open";
    return nullptr;
  }
  if (socket != current_) {
    ADD_FAILURE() << "socket script: " << call << " on socket " << socket
                  << ", but the script is at socket " << current_;
    return nullptr;
  }
  return &found->second;
}

int FakeSockets::Startup(std::uint16_t version) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("Startup(" + std::to_string(version) + ")");
  ++startups_in_force_;
  return 0;
}

int FakeSockets::Cleanup() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("Cleanup");
  if (startups_in_force_ == 0) {
    ADD_FAILURE() << "socket script: Cleanup without a Startup";
    return Fail(platform::kWsaEInvalid);
  }
  // As in Winsock, the last one takes whatever is still open with it.
  if (--startups_in_force_ == 0 && !sockets_.empty()) {
    ADD_FAILURE() << "socket script: the last Cleanup came with " << sockets_.size()
                  << " socket(s) still open";
  }
  return 0;
}

platform::SocketHandle FakeSockets::OpenTcpSocket() {
  std::unique_lock<std::mutex> lock(mutex_);
  BeginLocked(lock, "OpenTcpSocket");
  if (!NextIsLocked(Kind::kOpen)) {
    UnexpectedLocked("OpenTcpSocket");
    Fail(platform::kWsaEInvalid);
    return platform::kInvalidSocket;
  }
  const std::int32_t error = NextLocked()->error;
  ConsumeLocked();
  if (error != 0) {
    Fail(error);
    return platform::kInvalidSocket;
  }
  current_ = next_socket_++;
  sockets_[current_] = Phase::kFresh;
  return current_;
}

int FakeSockets::CloseSocket(platform::SocketHandle socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("CloseSocket");
  changed_.notify_all();
  if (sockets_.erase(socket) == 0) {
    ADD_FAILURE() << "socket script: CloseSocket on socket " << socket << ", which is not open";
    return Fail(platform::kWsaENotSocket);
  }
  return 0;
}

int FakeSockets::SetNonBlocking(platform::SocketHandle socket, bool on) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::string call = std::string("SetNonBlocking(") + (on ? "1" : "0") + ")";
  BeginLocked(lock, call);
  if (ScriptedLocked(socket, "SetNonBlocking") == nullptr) return Fail(platform::kWsaENotSocket);
  if (!NextIsLocked(Kind::kNonBlocking) || !on) {
    UnexpectedLocked(call);
    return Fail(platform::kWsaEInvalid);
  }
  const std::int32_t error = NextLocked()->error;
  ConsumeLocked();
  return error != 0 ? Fail(error) : 0;
}

int FakeSockets::SetKeepAlive(platform::SocketHandle socket, std::uint32_t idleMs,
                              std::uint32_t intervalMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::string call =
      "KeepAlive(" + std::to_string(idleMs) + "," + std::to_string(intervalMs) + ")";
  BeginLocked(lock, call);
  if (ScriptedLocked(socket, "SetKeepAlive") == nullptr) return Fail(platform::kWsaENotSocket);
  const SocketStep* step = NextLocked();
  if (step == nullptr || step->kind != Kind::kKeepAlive || step->idle_ms != idleMs ||
      step->interval_ms != intervalMs) {
    UnexpectedLocked(call);
    return Fail(platform::kWsaEInvalid);
  }
  const std::int32_t error = step->error;
  ConsumeLocked();
  return error != 0 ? Fail(error) : 0;
}

bool FakeSockets::ResolveIPv4(const char* name, std::uint32_t* address) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::string call = std::string("Resolve(") + (name != nullptr ? name : "<null>") + ")";
  BeginLocked(lock, call);
  if (!NextIsLocked(Kind::kResolve) || name == nullptr || NextLocked()->bytes != name) {
    UnexpectedLocked(call);
    t_last_error = platform::kWsaHostNotFound;
    return false;
  }
  const SocketStep step = *NextLocked();
  ConsumeLocked();
  if (step.error != 0) {
    t_last_error = step.error;
    return false;
  }
  *address = step.address;
  return true;
}

int FakeSockets::Connect(platform::SocketHandle socket, std::uint32_t address,
                         std::uint16_t port) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::string call =
      "Connect(" + Dotted(address) + ":" + std::to_string(HostOrder(port)) + ")";
  BeginLocked(lock, call);
  Phase* phase = ScriptedLocked(socket, "Connect");
  if (phase == nullptr) return Fail(platform::kWsaENotSocket);
  const SocketStep* step = NextLocked();
  if (step == nullptr || step->kind != Kind::kConnect || step->address != address ||
      step->port != HostOrder(port)) {
    UnexpectedLocked(call);
    return Fail(platform::kWsaEConnRefused);
  }
  const std::int32_t error = step->error;
  ConsumeLocked();
  if (error == 0) {
    *phase = Phase::kConnected;
    return 0;
  }
  *phase = error == platform::kWsaEWouldBlock ? Phase::kConnecting : Phase::kFailed;
  return Fail(error);
}

int FakeSockets::Select(platform::SocketHandle socket, platform::SelectSet set,
                        std::int32_t seconds, std::int32_t microseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool read = set == platform::SelectSet::kRead;
  const bool connect = set == platform::SelectSet::kConnect;
  const std::string call = std::string("Select(") +
                           (read ? "read," : connect ? "connect," : "write,") +
                           std::to_string(seconds) + "," + std::to_string(microseconds) + ")";
  BeginLocked(lock, call);
  const auto found = sockets_.find(socket);
  if (found == sockets_.end()) {
    ADD_FAILURE() << "socket script: " << call << " on socket " << socket << ", which is not open";
    return Fail(platform::kWsaENotSocket);
  }
  if (read) {
    // Nothing arrives until the script says so: the wait runs out, or ends
    // early when the script moves on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds) +
                          std::chrono::microseconds(microseconds);
    for (;;) {
      const bool scripted = socket == current_;
      if (scripted && NextIsLocked(Kind::kRead)) return 1;
      if (scripted && NextIsLocked(Kind::kReadPollFails)) {
        const std::int32_t error = NextLocked()->error;
        ConsumeLocked();
        return Fail(error);
      }
      if (std::chrono::steady_clock::now() >= deadline) return 0;
      changed_.wait_until(lock, deadline);
      HoldLocked(lock);
    }
  }
  const bool scripted = socket == current_;
  Phase& phase = found->second;
  if (phase == Phase::kConnected && !connect) {
    if (scripted && NextIsLocked(Kind::kWriteBlocked)) {
      ConsumeLocked();
      return 0;
    }
    if (scripted && NextIsLocked(Kind::kWritePollFails)) {
      const std::int32_t error = NextLocked()->error;
      ConsumeLocked();
      return Fail(error);
    }
    return 1;  // room, so that a send out of turn meets the script
  }
  const SocketStep* step = NextLocked();
  // The wait for a connect watches the exceptions too; a poll for room does
  // not.
  if (!connect || !scripted || phase != Phase::kConnecting || step == nullptr ||
      step->kind != Kind::kConnectWait || awaiting_pending_error_) {
    UnexpectedLocked(call);
    return Fail(platform::kWsaEInvalid);
  }
  if (step->seconds != seconds || step->microseconds != microseconds) {
    ADD_FAILURE() << "socket script: " << call << " where " << WhereLocked()
                  << " is next: another limit";
  }
  switch (step->outcome) {
    case ConnectOutcome::kNeverAnswers:
      ConsumeLocked();
      return 0;
    case ConnectOutcome::kWaitFails:
      ConsumeLocked();
      return Fail(platform::kWsaEInvalid);
    case ConnectOutcome::kEstablished:
    case ConnectOutcome::kRefused:
    case ConnectOutcome::kUnreadable:
      awaiting_pending_error_ = true;
      return 1;
  }
  return 0;
}

std::int32_t FakeSockets::PendingError(platform::SocketHandle socket) {
  std::unique_lock<std::mutex> lock(mutex_);
  BeginLocked(lock, "PendingError");
  Phase* phase = ScriptedLocked(socket, "PendingError");
  if (phase == nullptr) return -1;
  if (!awaiting_pending_error_) {
    UnexpectedLocked("PendingError");
    return -1;
  }
  const ConnectOutcome outcome = NextLocked()->outcome;
  ConsumeLocked();
  switch (outcome) {
    case ConnectOutcome::kEstablished:
      *phase = Phase::kConnected;
      return 0;
    case ConnectOutcome::kRefused:
      *phase = Phase::kFailed;
      return platform::kWsaEConnRefused;
    default:
      *phase = Phase::kFailed;
      return -1;
  }
}

int FakeSockets::Send(platform::SocketHandle socket, const void* bytes, int length) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::string call = "Send(" + std::to_string(length) + ")";
  BeginLocked(lock, call);
  Phase* phase = ScriptedLocked(socket, "Send");
  if (phase == nullptr) return Fail(platform::kWsaENotSocket);
  const std::string offered(static_cast<const char*>(bytes),
                            static_cast<std::size_t>(std::max(length, 0)));
  if (!NextIsLocked(Kind::kWrite) || *phase != Phase::kConnected) {
    UnexpectedLocked("Send of " + Quoted(offered) +
                     (*phase != Phase::kConnected ? " on a socket not connected" : ""));
    return Fail(platform::kWsaEConnReset);
  }
  const SocketStep step = *NextLocked();
  const std::string where = WhereLocked();
  ConsumeLocked();
  if (step.error != 0) return Fail(step.error);
  if (offered.compare(0, step.bytes.size(), step.bytes) != 0) {
    ADD_FAILURE() << "socket script: " << where << " met a Send of " << Quoted(offered);
    return Fail(platform::kWsaEConnReset);
  }
  return static_cast<int>(step.bytes.size());
}

int FakeSockets::Recv(platform::SocketHandle socket, void* buffer, int capacity) {
  std::unique_lock<std::mutex> lock(mutex_);
  BeginLocked(lock, "Recv");
  Phase* phase = ScriptedLocked(socket, "Recv");
  if (phase == nullptr) return Fail(platform::kWsaENotSocket);
  if (!NextIsLocked(Kind::kRead) || *phase != Phase::kConnected) {
    UnexpectedLocked(*phase != Phase::kConnected ? "Recv on a socket not connected" : "Recv");
    return Fail(platform::kWsaEConnReset);
  }
  const SocketStep& step = *NextLocked();
  if (step.error != 0) {
    const std::int32_t error = step.error;
    ConsumeLocked();
    return Fail(error);
  }
  if (step.bytes.empty()) {
    ConsumeLocked();
    return 0;
  }
  const std::size_t count = std::min(step.bytes.size() - read_offset_,
                                     static_cast<std::size_t>(std::max(capacity, 0)));
  std::memcpy(buffer, step.bytes.data() + read_offset_, count);
  read_offset_ += count;
  if (read_offset_ == step.bytes.size()) ConsumeLocked();
  return static_cast<int>(count);
}

std::int32_t FakeSockets::LastError() { return t_last_error; }

}  // namespace corvel::fakes
