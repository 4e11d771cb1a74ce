#include "push/frame_record.h"

#include "support/results.h"

namespace corvel {

std::int32_t ReadFrameHeader(const unsigned char* bytes, std::int32_t available,
                             std::uint32_t* id) {
  if (bytes == nullptr || available < kFrameHeaderBytes) return PushResult::kIncomplete;
  const std::int32_t length = static_cast<std::int32_t>(bytes[1]) + 2;
  if (available < length) return PushResult::kIncomplete;
  if (id != nullptr) {
    *id = static_cast<std::uint32_t>(bytes[2]) | (static_cast<std::uint32_t>(bytes[3]) << 8) |
          (static_cast<std::uint32_t>(bytes[4]) << 16) |
          (static_cast<std::uint32_t>(bytes[5]) << 24);
  }
  return length;
}

}  // namespace corvel
