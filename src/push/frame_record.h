#ifndef CORVEL_PUSH_FRAME_RECORD_H_
#define CORVEL_PUSH_FRAME_RECORD_H_

#include <cstdint>

namespace corvel {

// Frames from the message server: one byte not examined, a length byte L
// (L bytes follow it, so the frame is L + 2 long, 2 to 257 bytes), then the
// 32-bit little-endian message identifier and a payload nobody reads.
inline constexpr std::int32_t kFrameHeaderBytes = 6;
inline constexpr std::int32_t kMaxFrameBytes = 257;

// One received frame, handed from the worker to the manager's window with
// WM_LONGNET_FRAME; the receiver deletes it. A frame longer than `bytes`
// keeps its first 128 bytes there and its true length in `length`.
struct FrameRecord {
  static constexpr std::int32_t kCarriedBytes = 128;
  unsigned char bytes[kCarriedBytes];
  std::int32_t length;  // the frame's total length, L + 2
};
static_assert(sizeof(FrameRecord) == 132, "the record keeps its layout");

// The length of the frame at `bytes` when at least six bytes are at hand
// and the whole frame is among the `available`, else PushResult::kIncomplete.
// With `id`, stores the identifier at offsets 2 to 5 (for a frame shorter
// than six bytes it takes in bytes of whatever follows). Reads no more than
// six bytes.
std::int32_t ReadFrameHeader(const unsigned char* bytes, std::int32_t available,
                             std::uint32_t* id);

}  // namespace corvel

#endif  // CORVEL_PUSH_FRAME_RECORD_H_
