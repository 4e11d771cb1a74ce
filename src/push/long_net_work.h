#ifndef CORVEL_PUSH_LONG_NET_WORK_H_
#define CORVEL_PUSH_LONG_NET_WORK_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/message_window.h"
#include "platform/sockets.h"
#include "platform/threads.h"
#include "platform/window_handle.h"
#include "push/byte_buffer.h"
#include "push/tcp_sock.h"
#include "support/results.h"

namespace corvel {

// One connection to the message server and the thread that drives it: a
// non-blocking connect, then whatever was queued is sent and the byte
// stream is cut into frames. Every frame and every change of connection
// state is posted to the manager's window (PostMessageA). TCP keepalive is
// on, so a peer that stops answering ends the connection like a close.
// After any failure it falls idle for good; reconnecting is the manager's
// business.
//
// The manager's thread constructs it and calls Start once, then Enqueue,
// and finally Stop, after which it must not touch the object: the worker
// thread ends by itself and deletes the worker. The worker thread holds a
// reference to the module while it runs (see platform::Threads).
class CLongNetWork {
 public:
  enum State : std::int32_t {
    kIdle = 0,              // sleeps 50 ms a pass
    kConnectRequested = 1,  // StepConnect
    kConnecting = 2,        // StepWaitConnect
    kConnected = 3,         // StepWrite, then StepRead
  };

  static constexpr std::uint32_t kInitialBufferBytes = 2048;
  static constexpr std::uint32_t kIdleSleepMs = 50;
  static constexpr std::uint32_t kNoSocketSleepMs = 10;
  static constexpr TimeLimit kConnectLimit{20, 0};
  static constexpr TimeLimit kReadLimit{0, 50000};
  static constexpr int kScratchBytes = 4096;

  // Uses the platform services installed at construction for its whole life.
  CLongNetWork(platform::WindowHandle window, std::int32_t tag);
  CLongNetWork(const CLongNetWork&) = delete;
  CLongNetWork& operator=(const CLongNetWork&) = delete;

  // Idle: asks for a connect to `host`:`port` (host byte order), starts the
  // thread and returns PushResult::kStarted, whether or not the thread could
  // be made. Else kAlreadyConnected when connected, kConnectPending while a
  // connect is requested or under way, and for a worker whose thread exists
  // already.
  int Start(const std::string& host, std::uint16_t port);
  // Queues bytes to send once connected: kDone. When memory runs out they are
  // dropped and the queue stays as it was.
  int Enqueue(const void* bytes, std::uint32_t length);
  // Falls idle and lets the thread end at the start of its next pass; it
  // then deletes the worker. A worker without a thread is deleted here.
  // Returns kDone; the caller must not touch the worker afterwards.
  int Stop();
  // Only raises the stop flag, taking no lock: for the library's teardown,
  // when the process may already have ended the thread inside a lock.
  void RequestStopAtUnload();
  // Whether this worker has reported its established connection lost: the
  // manager tells its own worker's report from that of one it replaced.
  // Safe from the manager's thread until Stop.
  bool ConnectionLost() const { return connection_lost_.load(); }
  // Whether this worker has reported that its connection never came up
  // (refused, unanswered, or not even begun); the same rules as above.
  bool ConnectAttemptFailed() const { return attempt_failed_.load(); }

  // Framing, on the worker thread: OnData keeps what arrived and posts each
  // whole frame in it; ExtractFrame posts the frame at `bytes` and returns
  // its length, or PushResult::kIncomplete while it is incomplete. Public so that the framing can
  // be driven without a connection.
  void OnData(const unsigned char* bytes, std::int32_t n);
  std::int32_t ExtractFrame(const unsigned char* bytes, std::int32_t available);

 private:
  // Only the worker itself (its thread, or Stop) ends its life.
  virtual ~CLongNetWork();

  static std::uint32_t ThreadMain(void* worker);
  void RunThread();
  void Pass();
  int StepConnect();
  int StepWaitConnect();
  int StepWrite();
  int StepRead();
  // The end of a Connected pass that failed: socket gone, Idle, the manager
  // told; kStepFailed.
  int LoseConnection();
  void DropSocket();
  State ReadState();
  void SetState(State state);
  // Moves from `from` to `to` only if the state is still `from` (Stop may
  // have made it Idle meanwhile); true when it moved.
  bool MoveState(State from, State to);
  // Posts a status pair, or a frame (wParam its length, lParam its bytes) as
  // a FrameRecord; nothing once Stop was called. Takes no lock.
  void Notify(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

  platform::Sockets& sockets_;
  platform::Threads& threads_;
  platform::MessageWindows& windows_;

  const std::int32_t tag_;
  ByteBuffer send_buffer_;  // guarded by send_lock_
  ByteBuffer recv_buffer_;  // worker thread only
  State state_ = kIdle;     // guarded by state_lock_
  std::string host_;        // written before the thread starts
  std::uint16_t port_ = 0;
  CTcpSock* socket_ = nullptr;  // worker thread only
  platform::ThreadHandle thread_ = nullptr;
  const platform::WindowHandle window_;
  std::mutex state_lock_;
  std::mutex send_lock_;  // never held together with state_lock_
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> connection_lost_{false};  // set before the loss is posted
  std::atomic<bool> attempt_failed_{false};   // set before the failure is posted
};

}  // namespace corvel

#endif  // CORVEL_PUSH_LONG_NET_WORK_H_
