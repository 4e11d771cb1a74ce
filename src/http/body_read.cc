#include "http/body_read.h"

#include <algorithm>

#include "support/results.h"

namespace corvel {
namespace {

constexpr std::uint32_t kMostPerRead = 64 * 1024;

}  // namespace

std::int32_t ReadBody(platform::Internet& internet, platform::InternetHandle request,
                      BodyBuffer& body, std::size_t ceiling,
                      const std::function<bool()>& stopRequested) {
  for (;;) {
    std::uint32_t available = 0;
    if (!internet.QueryDataAvailable(request, &available)) return BodyReadResult::kReadFailed;
    const std::size_t room_left = ceiling - std::min(ceiling, body.size());
    std::uint32_t got = 0;
    if (available == 0) {
      // The end, confirmed by a read of 0 bytes, into a byte of its own so
      // that a body read into a block of its announced size is not grown.
      char last = 0;
      if (!internet.ReadData(request, &last, 1, &got)) return BodyReadResult::kReadFailed;
      if (got == 0) return stopRequested && stopRequested() ? BodyReadResult::kStopped
                                                             : BodyReadResult::kEnded;
      got = 1;
      const bool kept = room_left >= 1 && body.Append(&last, 1);
      last = 0;
      if (room_left < 1) return BodyReadResult::kOverCeiling;
      if (!kept) return BodyReadResult::kNoMemory;
    } else {
      const std::uint32_t asked = std::min(available, kMostPerRead);
      // One byte past the ceiling is enough to know the body would pass it.
      const std::size_t wanted = room_left < asked ? room_left + 1 : asked;
      char* room = body.Room(wanted);
      if (room == nullptr) return BodyReadResult::kNoMemory;
      if (!internet.ReadData(request, room, static_cast<std::uint32_t>(wanted), &got)) {
        return BodyReadResult::kReadFailed;
      }
      got = std::min<std::uint32_t>(got, static_cast<std::uint32_t>(wanted));
      if (got > room_left) return BodyReadResult::kOverCeiling;
      body.Commit(got);
    }
    if (stopRequested && stopRequested()) return BodyReadResult::kStopped;
  }
}

}  // namespace corvel
