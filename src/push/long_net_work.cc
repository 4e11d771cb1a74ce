#include "push/long_net_work.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "config/settings.h"
#include "push/frame_record.h"
#include "push/push_messages.h"

namespace corvel {

CLongNetWork::CLongNetWork(platform::WindowHandle window, std::int32_t tag)
    : sockets_(platform::GetSockets()),
      threads_(platform::GetThreads()),
      windows_(platform::GetMessageWindows()),
      tag_(tag),
      window_(window) {
  send_buffer_.Init(kInitialBufferBytes);
  recv_buffer_.Init(kInitialBufferBytes);
}

CLongNetWork::~CLongNetWork() {
  DropSocket();
  threads_.CloseThread(thread_);
}

int CLongNetWork::Start(const std::string& host, std::uint16_t port) {
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (state_ == kConnected) return PushResult::kAlreadyConnected;
    // One thread per worker: one that fell idle after a failure is not
    // started again (a second thread would delete the worker twice).
    if (state_ != kIdle || thread_ != nullptr) return PushResult::kConnectPending;
    state_ = kConnectRequested;
  }
  // Written before the thread exists, only read by it afterwards.
  host_ = host;
  port_ = port;
  thread_ = threads_.StartThread(&CLongNetWork::ThreadMain, this);
  return PushResult::kStarted;
}

int CLongNetWork::Enqueue(const void* bytes, std::uint32_t length) {
  std::lock_guard<std::mutex> lock(send_lock_);
  send_buffer_.Append(bytes, length);
  return PushResult::kDone;
}

int CLongNetWork::Stop() {
  SetState(kIdle);
  if (thread_ == nullptr) {
    // Never started, or no thread could be made: nobody else will end it.
    delete this;
    return PushResult::kDone;
  }
  // The last touch: from here on the thread may delete the worker.
  stop_requested_.store(true);
  return PushResult::kDone;
}

void CLongNetWork::RequestStopAtUnload() { stop_requested_.store(true); }

std::uint32_t CLongNetWork::ThreadMain(void* worker) {
  static_cast<CLongNetWork*>(worker)->RunThread();
  return PushResult::kThreadEnded;
}

void CLongNetWork::RunThread() {
  // Its result decides nothing: without it every socket call fails, and
  // the worker then falls idle.
  const bool started = sockets_.Startup(platform::kWinsockVersion22) == 0;
  do {
    Pass();
  } while (!stop_requested_.load());
  DropSocket();
  if (started) sockets_.Cleanup();
  delete this;
}

void CLongNetWork::Pass() {
  if (stop_requested_.load()) return;
  switch (ReadState()) {
    case kIdle:
      threads_.SleepFor(kIdleSleepMs);
      break;
    case kConnectRequested:
      StepConnect();
      break;
    case kConnecting:
      StepWaitConnect();
      break;
    case kConnected:
      StepWrite();
      StepRead();
      break;
  }
}

CLongNetWork::State CLongNetWork::ReadState() {
  std::lock_guard<std::mutex> lock(state_lock_);
  return state_;
}

void CLongNetWork::SetState(State state) {
  std::lock_guard<std::mutex> lock(state_lock_);
  state_ = state;
}

bool CLongNetWork::MoveState(State from, State to) {
  std::lock_guard<std::mutex> lock(state_lock_);
  if (state_ != from) return false;
  state_ = to;
  return true;
}

void CLongNetWork::DropSocket() {
  if (socket_ == nullptr) return;
  sockets_.CloseSocket(socket_->handle());
  delete socket_;
  socket_ = nullptr;
}

int CLongNetWork::StepConnect() {
  DropSocket();
  socket_ = CreateTcpSock(sockets_);
  const bool prepared = socket_ != nullptr && sockets_.SetNonBlocking(socket_->handle(), true) == 0;
  if (prepared) {
    // Without keepalive a peer gone silently (a NAT that dropped the
    // connection, a machine that slept) is never noticed. A system that
    // refuses the option still gets a working connection, as before.
    sockets_.SetKeepAlive(socket_->handle(), config::kPushKeepAliveIdleMs,
                          config::kPushKeepAliveIntervalMs);
  }
  // ConnectHost answers 0 for a connect under way as well as a finished one.
  const bool started =
      prepared && socket_->ConnectHost(host_.c_str(), HostToNetwork16(port_)) == 0;
  if (!started) {
    // Name, socket or connect failed outright: idle. The attempt is told as
    // one that failed, so that a manager bringing a lost channel back can
    // try again.
    DropSocket();
    if (MoveState(kConnectRequested, kIdle)) {
      attempt_failed_.store(true);
      Notify(WM_LONGNET_STATUS, kStatusDown, kDetailAttempt);
    } else {
      SetState(kIdle);
    }
    return PushResult::kStepFailed;
  }
  std::lock_guard<std::mutex> lock(state_lock_);
  if (state_ == kConnectRequested) {
    state_ = kConnecting;
    Notify(WM_LONGNET_STATUS, kStatusConnecting, kDetailNone);
  }
  return PushResult::kDone;
}

int CLongNetWork::StepWaitConnect() {
  if (socket_ == nullptr) {
    threads_.SleepFor(kNoSocketSleepMs);
    return PushResult::kStepFailed;
  }
  const int result = socket_->WaitConnect(kConnectLimit);
  if (result == SocketResult::kReady) {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (state_ == kConnecting) {
      state_ = kConnected;
      Notify(WM_LONGNET_STATUS, kStatusConnected, kDetailAttempt);
    }
    return PushResult::kDone;
  }
  // Failed or 20 s without an answer: the connection never came up. The
  // socket is of no further use, so it goes now rather than at the end.
  DropSocket();
  if (MoveState(kConnecting, kIdle)) {
    attempt_failed_.store(true);
    Notify(WM_LONGNET_STATUS, kStatusDown, kDetailAttempt);
  }
  return result == SocketResult::kTimedOut ? std::int32_t{SocketResult::kTimedOut}
                                            : std::int32_t{PushResult::kStepFailed};
}

int CLongNetWork::StepWrite() {
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    if (send_buffer_.used() == 0) return PushResult::kDone;
  }
  if (socket_ == nullptr) {
    threads_.SleepFor(kNoSocketSleepMs);
    return PushResult::kStepFailed;
  }
  const int writable = socket_->WaitWritable(TimeLimit{0, 0});
  if (writable == SocketResult::kFailed) return LoseConnection();
  if (writable == SocketResult::kTimedOut) return PushResult::kDone;
  int sent;
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    const std::uint32_t pending = std::min<std::uint32_t>(
        send_buffer_.used(), static_cast<std::uint32_t>(std::numeric_limits<int>::max()));
    sent = socket_->Write(send_buffer_.data(), static_cast<int>(pending));
  }
  // A send that fails, or sends nothing, ends the connection.
  if (sent <= 0) return LoseConnection();
  std::lock_guard<std::mutex> lock(send_lock_);
  send_buffer_.Consume(static_cast<std::uint32_t>(sent));
  return PushResult::kDone;
}

int CLongNetWork::StepRead() {
  if (socket_ == nullptr) return PushResult::kStepFailed;
  const int readable = socket_->WaitReadable(kReadLimit);
  if (readable == SocketResult::kFailed) return LoseConnection();
  if (readable == SocketResult::kTimedOut) return PushResult::kDone;
  unsigned char scratch[kScratchBytes];
  const int received = socket_->Read(scratch, kScratchBytes);
  if (received == 0) return LoseConnection();  // the peer closed
  if (received < 0) {
    // A read that would block is no failure.
    if (sockets_.LastError() == platform::kWsaEWouldBlock) return PushResult::kDone;
    return LoseConnection();
  }
  OnData(scratch, received);
  return PushResult::kDone;
}

int CLongNetWork::LoseConnection() {
  DropSocket();
  if (MoveState(kConnected, kIdle)) {
    connection_lost_.store(true);
    Notify(WM_LONGNET_STATUS, kStatusDown, kDetailLost);
  }
  return PushResult::kStepFailed;
}

void CLongNetWork::OnData(const unsigned char* bytes, std::int32_t n) {
  if (bytes == nullptr || n <= 0) return;
  // Out of memory: what arrived is lost (the stream then starts mid-frame).
  if (recv_buffer_.Append(bytes, static_cast<std::uint32_t>(n)) != HelperResult::kOk) return;
  const std::int32_t used = static_cast<std::int32_t>(recv_buffer_.used());
  std::int32_t offset = 0;
  while (offset < used) {
    const std::int32_t taken = ExtractFrame(recv_buffer_.data() + offset, used - offset);
    if (taken <= 0) break;
    offset += taken;
  }
  if (offset > 0) recv_buffer_.Consume(static_cast<std::uint32_t>(offset));
}

std::int32_t CLongNetWork::ExtractFrame(const unsigned char* bytes, std::int32_t available) {
  if (available <= 0) return PushResult::kIncomplete;
  const std::int32_t length = ReadFrameHeader(bytes, available, nullptr);
  if (length <= 0 || length > available) return PushResult::kIncomplete;
  Notify(WM_LONGNET_FRAME, static_cast<std::uintptr_t>(length),
         reinterpret_cast<std::intptr_t>(bytes));
  return length;
}

void CLongNetWork::Notify(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  if (stop_requested_.load() || window_ == nullptr) return;
  if (message != WM_LONGNET_FRAME) {
    windows_.PostMessageNarrow(window_, message, wParam, lParam);
    return;
  }
  auto* record = new (std::nothrow) FrameRecord;
  if (record == nullptr) return;
  std::memset(record, 0, sizeof(*record));
  const auto length = static_cast<std::int32_t>(wParam);
  record->length = length;
  // Only the start of a long frame fits; its true length travels with it.
  std::memcpy(record->bytes, reinterpret_cast<const unsigned char*>(lParam),
              static_cast<std::size_t>(std::min(length, FrameRecord::kCarriedBytes)));
  if (!windows_.PostMessageNarrow(window_, WM_LONGNET_FRAME, static_cast<std::uintptr_t>(tag_),
                                  reinterpret_cast<std::intptr_t>(record))) {
    delete record;  // nobody will receive it
  }
}

}  // namespace corvel
