#ifndef CORVEL_HTTP_BODY_READ_H_
#define CORVEL_HTTP_BODY_READ_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>

#include "http/body_buffer.h"
#include "platform/internet.h"

namespace corvel {

inline constexpr std::size_t kNoBodyCeiling = std::numeric_limits<std::size_t>::max();

// Reads the body straight into `body` until it ends (BodyReadResult::kEnded:
// the service has nothing more, and a read of 0 bytes says so). Each read
// asks for what the service says is there, at most 64 KiB: a larger read
// waits for its buffer to fill, past any deadline between reads, where a
// read of what is there returns at once. Bytes that would take the body
// past `ceiling` are not kept; `stopRequested` (may be empty) is asked
// after every read that is.
std::int32_t ReadBody(platform::Internet& internet, platform::InternetHandle request,
                      BodyBuffer& body, std::size_t ceiling,
                      const std::function<bool()>& stopRequested);

}  // namespace corvel

#endif  // CORVEL_HTTP_BODY_READ_H_
