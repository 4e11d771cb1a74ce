// The push channel's connection worker on its own thread over a scripted
// socket, and the manager relaying what it posts: any bytes the message
// server sends, in reads of any sizes (and reads that would block), ended by
// the server closing or by a read error. Whatever arrives:
//   - the frames the worker posts are the frames of the bytes read, each
//     carrying the frame's own bytes, and the manager relays the identifier
//     of each to the host window registered for it, in order;
//   - the worker says connecting, connected, then lost, once each, and the
//     manager (when it runs the worker) arms its reconnection for the loss;
//   - the handshake is sent first, whole;
//   - the socket is closed, the script used up and the thread ended.
//
// Input: byte 0 holds the number of read sizes (low four bits), whether the
// stream ends in a read error rather than the server closing (bit 4),
// whether no handshake is queued (bit 5, worker alone) and whether the
// manager runs the worker through its own window, pumped as a host's loop
// would (bit 6: OpenConnection, then Disconnect); that many bytes of sizes
// follow, used in turn (0: a read that would block); the rest is the stream.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_sockets.h"
#include "fakes/fake_window.h"
#include "harness.h"
#include "push_stream.h"
#include "push/frame_record.h"
#include "push/long_net_mgr.h"
#include "push/long_net_work.h"
#include "push/push_messages.h"
#include "push/push_test_support.h"
#include "fakes/forwarding.h"

namespace {

using corvel::FrameRecord;
namespace steps = corvel::fakes::steps;

// Threads the harness joins, so that each one has ended, and freed all it
// held, before the input is over; the worker's idle passes and its waits
// for a socket are sleeps, which here only give the processor away. Events
// are the platform's. The worker only starts and closes its thread.
class JoinedThreads : public corvel::fakes::ForwardingThreads {
 public:
  corvel::platform::ThreadHandle StartThread(corvel::platform::ThreadStart start,
                                             void* argument) override {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back([start, argument] { start(argument); });
    // A handle is only ever closed, which leaves the thread to the join.
    return reinterpret_cast<corvel::platform::ThreadHandle>(threads_.size());
  }
  void CloseThread(corvel::platform::ThreadHandle) override {}
  corvel::platform::WaitResult WaitForThread(corvel::platform::ThreadHandle,
                                             std::uint32_t) override {
    FUZZ_CHECK(!"the worker waits for no thread");
    return corvel::platform::WaitResult::kFailed;
  }
  void SleepFor(std::uint32_t) override { std::this_thread::yield(); }

  // Waits until every thread started has returned.
  void JoinAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) thread.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

using corvel::fuzz::Frame;
using corvel::fuzz::FramesOf;
using corvel::fuzz::IdAt;
using corvel::fuzz::PushesAre;
using corvel::fuzz::RecordCarries;

template <typename Check>
bool Eventually(Check check) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvel::fuzzing::CrashOnFakeFailures();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  const std::size_t piece_count = data[0] & 0x0F;
  const bool ends_in_error = (data[0] & 0x10) != 0;
  const bool through_manager = (data[0] & 0x40) != 0;
  const bool handshake = through_manager || (data[0] & 0x20) == 0;
  if (size < 1 + piece_count) return 0;
  const std::vector<std::size_t> pieces(data + 1, data + 1 + piece_count);
  const std::string stream(reinterpret_cast<const char*>(data) + 1 + piece_count,
                           size - 1 - piece_count);
  static const std::string kHandshake = "Get /fuzzsid\r\n";
  const std::string host_name = through_manager ? "127.0.0.1" : "msg.fuzz";

  std::vector<corvel::fakes::SocketStep> script =
      corvel::testing_support::WorkerConnects(host_name, 4000);
  if (handshake) script.push_back(steps::Write(kHandshake));
  // Reads of the sizes chosen, in turn; all at once when none is above 0.
  const bool any_size = std::any_of(pieces.begin(), pieces.end(), [](std::size_t n) { return n; });
  for (std::size_t at = 0, turn = 0; at < stream.size(); ++turn) {
    const std::size_t n = pieces.empty() || !any_size
                              ? stream.size()
                              : std::min(pieces[turn % pieces.size()], stream.size() - at);
    if (n == 0) {
      script.push_back(steps::ReadWouldBlock());
      continue;
    }
    script.push_back(steps::Read(stream.substr(at, n)));
    at += n;
  }
  script.push_back(ends_in_error ? steps::ReadError(corvel::platform::kWsaEConnReset)
                                 : steps::ReadEof());

  corvel::fakes::FakeWindows windows;
  corvel::fakes::ScopedService<corvel::platform::MessageWindows> installed_windows(windows);
  JoinedThreads threads;
  corvel::fakes::ScopedService<corvel::platform::Threads> installed_threads(threads);
  std::vector<std::uint32_t> expected_ids;
  {
    corvel::fakes::FakeSockets sockets(script);
    corvel::fakes::ScopedService<corvel::platform::Sockets> installed_sockets(sockets);
    const corvel::platform::WindowHandle host = windows.AddHostWindow();
    const std::vector<Frame> frames = FramesOf(stream);
    for (const Frame& frame : frames) {
      if (frame.length >= corvel::kFrameHeaderBytes) expected_ids.push_back(IdAt(stream, frame.at));
    }
    if (through_manager) {
      corvel::CLongNetMgr manager;
      manager.RegisterMessageIds();
      manager.AddMsgRange(host, 0, 0xFFFFFFFFu);
      const corvel::platform::WindowHandle window = manager.EnsureWindow();
      FUZZ_CHECK(window != nullptr);
      manager.OpenConnection(CORVEL_W("127.0.0.1"), CORVEL_W("4000"), CORVEL_W("fuzzsid"));
      // The loss arms the reconnection; every frame before it is relayed.
      FUZZ_CHECK(windows.PumpUntil(
          [&] { return windows.TimerIsSet(window, corvel::IDT_LONGNET_RECONNECT); },
          std::chrono::seconds(8)));
      const auto pushes = windows.PostsOf(corvel::WM_LONGNET_PUSH);
      FUZZ_CHECK(pushes.size() == expected_ids.size());
      for (std::size_t i = 0; i < pushes.size(); ++i) {
        FUZZ_CHECK(pushes[i].window == host && pushes[i].wParam == expected_ids[i]);
      }
      manager.Disconnect();
      FUZZ_CHECK(!windows.TimerIsSet(window, corvel::IDT_LONGNET_RECONNECT));
      threads.JoinAll();
      sockets.Verify();
      FUZZ_CHECK(sockets.open_socket_count() == 0);
      return 0;
    }

    const corvel::platform::WindowHandle manager_window = windows.AddHostWindow();
    constexpr std::int32_t kTag = 7;
    auto* worker = new corvel::CLongNetWork(manager_window, kTag);
    if (handshake) {
      FUZZ_CHECK(worker->Enqueue(kHandshake.data(), static_cast<std::uint32_t>(kHandshake.size())) ==
                 corvel::PushResult::kDone);
    }
    FUZZ_CHECK(worker->Start(host_name, 4000) == corvel::PushResult::kStarted);
    // The loss is told once the script is used up.
    FUZZ_CHECK(Eventually([&] {
      for (const auto& post : windows.PostsOf(corvel::WM_LONGNET_STATUS)) {
        if (post.wParam == corvel::kStatusDown) return true;
      }
      return false;
    }));
    FUZZ_CHECK(worker->ConnectionLost());
    worker->Stop();
    threads.JoinAll();
    sockets.Verify();
    FUZZ_CHECK(sockets.open_socket_count() == 0);

    const auto statuses = windows.PostsOf(corvel::WM_LONGNET_STATUS);
    FUZZ_CHECK(statuses.size() == 3);
    FUZZ_CHECK(statuses[0].wParam == corvel::kStatusConnecting &&
               statuses[0].lParam == corvel::kDetailNone);
    FUZZ_CHECK(statuses[1].wParam == corvel::kStatusConnected &&
               statuses[1].lParam == corvel::kDetailAttempt);
    FUZZ_CHECK(statuses[2].wParam == corvel::kStatusDown &&
               statuses[2].lParam == corvel::kDetailLost);

    // Frames posted equal the frames of the bytes read, however they came.
    const auto posts = windows.PostsOf(corvel::WM_LONGNET_FRAME);
    FUZZ_CHECK(posts.size() == frames.size());
    corvel::CLongNetMgr manager;
    manager.RegisterMessageIds();
    manager.AddMsgRange(host, 0, 0xFFFFFFFFu);
    for (std::size_t i = 0; i < posts.size(); ++i) {
      FUZZ_CHECK(posts[i].window == manager_window && posts[i].wParam == kTag);
      const auto* record = reinterpret_cast<const FrameRecord*>(posts[i].lParam);
      const Frame& frame = frames[i];
      FUZZ_CHECK(RecordCarries(stream, frame, *record));
      bool handled = false;
      // The manager takes the record and releases it.
      manager.OnMessage(corvel::WM_LONGNET_FRAME, posts[i].wParam, posts[i].lParam, handled);
    }
    FUZZ_CHECK(PushesAre(windows.PostsOf(corvel::WM_LONGNET_PUSH), host, expected_ids));
  }
  return 0;
}
