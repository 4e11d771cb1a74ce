#ifndef CORVEL_FUZZ_PUSH_STREAM_H_
#define CORVEL_FUZZ_PUSH_STREAM_H_

// How the push targets read their own input as the message server's byte
// stream, to know which frames the library must have posted.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "push/frame_record.h"

namespace corvel::fuzz {

struct Frame {
  std::size_t at;
  std::int32_t length;
};

// The frames of the whole stream: at least six bytes at hand and the whole
// frame (its second byte + 2), one after another from the start.
inline std::vector<Frame> FramesOf(const std::string& stream) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (stream.size() - at >= 6) {
    const std::int32_t length = static_cast<unsigned char>(stream[at + 1]) + 2;
    if (stream.size() - at < static_cast<std::size_t>(length)) break;
    frames.push_back({at, length});
    at += static_cast<std::size_t>(length);
  }
  return frames;
}

// The message identifier of the frame at `at`: four bytes, little-endian,
// after the frame's first two.
inline std::uint32_t IdAt(const std::string& stream, std::size_t at) {
  std::uint32_t id = 0;
  for (int i = 3; i >= 0; --i) {
    id = id << 8 | static_cast<unsigned char>(stream[at + 2 + static_cast<std::size_t>(i)]);
  }
  return id;
}

// Whether `record` is `frame` of `stream`: its whole length and as many of
// its first bytes as a record carries.
inline bool RecordCarries(const std::string& stream, const Frame& frame,
                          const FrameRecord& record) {
  const std::size_t carried =
      static_cast<std::size_t>(std::min(frame.length, FrameRecord::kCarriedBytes));
  return record.length == frame.length &&
         stream.compare(frame.at, carried, reinterpret_cast<const char*>(record.bytes),
                        carried) == 0;
}

// Whether `pushes`, the posts a host window got, are `ids` in order, each
// to `host`.
template <typename Posts, typename Window>
bool PushesAre(const Posts& pushes, Window host, const std::vector<std::uint32_t>& ids) {
  if (pushes.size() != ids.size()) return false;
  for (std::size_t i = 0; i < pushes.size(); ++i) {
    if (pushes[i].window != host || pushes[i].wParam != ids[i]) return false;
  }
  return true;
}

}  // namespace corvel::fuzz

#endif  // CORVEL_FUZZ_PUSH_STREAM_H_
