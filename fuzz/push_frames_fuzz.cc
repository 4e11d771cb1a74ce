// The push channel's byte stream cut into frames: any bytes, handed to the
// worker's OnData in pieces of the sizes the input chooses, must give the
// frames the whole stream holds, each relayed by the manager to the window
// registered for its identifier.
//
// Input: byte 0 holds the number of piece sizes (low four bits) and whether
// the worker's window is gone (bit 4); that many bytes of sizes follow, used
// in turn (0: an empty read); the rest is the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fakes/fake_window.h"
#include "harness.h"
#include "push_stream.h"
#include "push/frame_record.h"
#include "push/long_net_mgr.h"
#include "push/long_net_work.h"
#include "push/push_messages.h"

namespace {

using corvel::FrameRecord;

using corvel::fuzz::Frame;
using corvel::fuzz::FramesOf;
using corvel::fuzz::IdAt;
using corvel::fuzz::PushesAre;
using corvel::fuzz::RecordCarries;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 256 * 1024) return 0;
  const std::size_t piece_count = data[0] & 0x0F;
  const bool window_gone = (data[0] & 0x10) != 0;
  if (size < 1 + piece_count) return 0;
  const std::vector<std::size_t> pieces(data + 1, data + 1 + piece_count);
  const std::string stream(reinterpret_cast<const char*>(data) + 1 + piece_count,
                           size - 1 - piece_count);

  corvel::fakes::FakeWindows windows;
  corvel::fakes::ScopedService<corvel::platform::MessageWindows> installed(windows);
  const corvel::platform::WindowHandle manager_window = windows.AddHostWindow();
  const corvel::platform::WindowHandle host = windows.AddHostWindow();
  // A window that was never made stands for one that is gone: posts fail.
  const corvel::platform::WindowHandle target =
      window_gone ? reinterpret_cast<corvel::platform::WindowHandle>(0x7770) : manager_window;

  constexpr std::int32_t kTag = 7;
  auto* worker = new corvel::CLongNetWork(target, kTag);
  const auto* bytes = reinterpret_cast<const unsigned char*>(stream.data());
  std::size_t at = 0;
  const bool any_size = std::any_of(pieces.begin(), pieces.end(), [](std::size_t n) { return n; });
  for (std::size_t turn = 0; at < stream.size(); ++turn) {
    std::size_t n = pieces.empty() || !any_size ? stream.size() : pieces[turn % pieces.size()];
    n = std::min(n, stream.size() - at);
    worker->OnData(bytes + at, static_cast<std::int32_t>(n));
    at += n;
  }
  worker->OnData(nullptr, 5);
  worker->OnData(bytes, -1);
  worker->Stop();  // no thread: it goes now

  const std::vector<Frame> frames = FramesOf(stream);
  const auto posts = windows.PostsOf(corvel::WM_LONGNET_FRAME);
  if (window_gone) {
    FUZZ_CHECK(posts.empty());
    return 0;
  }
  FUZZ_CHECK(posts.size() == frames.size());

  // Each frame record as the stream has it, then handed to the manager,
  // which relays the identifier of every frame long enough to carry one.
  corvel::CLongNetMgr manager;
  manager.RegisterMessageIds();
  manager.AddMsgRange(host, 0, 0xFFFFFFFFu);
  std::vector<std::uint32_t> expected_ids;
  for (std::size_t i = 0; i < posts.size(); ++i) {
    FUZZ_CHECK(posts[i].window == manager_window && !posts[i].wide);
    FUZZ_CHECK(posts[i].wParam == static_cast<std::uintptr_t>(kTag));
    const auto* record = reinterpret_cast<const FrameRecord*>(posts[i].lParam);
    const Frame& frame = frames[i];
    FUZZ_CHECK(RecordCarries(stream, frame, *record));
    const std::size_t carried =
        static_cast<std::size_t>(std::min(frame.length, FrameRecord::kCarriedBytes));
    for (std::size_t k = carried; k < sizeof(record->bytes); ++k) FUZZ_CHECK(record->bytes[k] == 0);
    if (frame.length >= corvel::kFrameHeaderBytes) expected_ids.push_back(IdAt(stream, frame.at));
    bool handled = false;
    manager.OnMessage(corvel::WM_LONGNET_FRAME, posts[i].wParam, posts[i].lParam, handled);
  }
  FUZZ_CHECK(PushesAre(windows.PostsOf(corvel::WM_LONGNET_PUSH), host, expected_ids));
  return 0;
}
