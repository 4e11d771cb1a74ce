// SplitUrl over the portable URL services: any text, into host and path
// buffers of many sizes, none of which may be written past.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "harness.h"
#include "http/url_query.h"

namespace {

using corvel::WChar;
using corvel::WString;

struct Split {
  bool ok = false;
  std::uint16_t port = 0;
  std::optional<WString> host;  // when a buffer was given
  std::optional<WString> path;
};

// The text in a buffer, which must hold its terminator.
WString Terminated(const std::vector<WChar>& buffer) {
  std::size_t n = 0;
  while (n < buffer.size() && buffer[n] != 0) ++n;
  FUZZ_CHECK(n < buffer.size());
  return WString(buffer.data(), n);
}

// Buffers of exactly the capacities (none for -1), so that any write past
// them is a finding.
Split Run(const WString& url, int hostCapacity, int pathCapacity) {
  std::vector<WChar> host(hostCapacity > 0 ? static_cast<std::size_t>(hostCapacity) : 0, 0x55);
  std::vector<WChar> path(pathCapacity > 0 ? static_cast<std::size_t>(pathCapacity) : 0, 0x55);
  Split split;
  split.port = 12345;
  split.ok = corvel::SplitUrl(url.c_str(), hostCapacity < 0 ? nullptr : host.data(),
                              hostCapacity < 0 ? 0 : static_cast<std::uint32_t>(hostCapacity),
                              &split.port, pathCapacity < 0 ? nullptr : path.data(),
                              pathCapacity < 0 ? 0 : static_cast<std::uint32_t>(pathCapacity));
  if (!split.ok) {
    FUZZ_CHECK(split.port == 80);
    return split;
  }
  FUZZ_CHECK(split.port != 0);
  if (hostCapacity > 0) {
    split.host = Terminated(host);
    FUZZ_CHECK(!split.host->empty());
  }
  if (pathCapacity > 0) split.path = Terminated(path);
  return split;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16 * 1024) return 0;
  const WString url = corvel::fuzzing::InputText(data, size);
  const int half = static_cast<int>(url.size() / 2) + 1;

  // The callers' own sizes: the keyed POST's 4096 and 4096, the transfer's
  // 260 and 4096.
  const Split full = Run(url, 4096, 4096);
  const Split transfer = Run(url, 260, 4096);
  if (transfer.ok) {
    FUZZ_CHECK(full.ok && full.port == transfer.port && *full.host == *transfer.host &&
               *full.path == *transfer.path);
  }
  // Smaller buffers only ever turn a split into a failure.
  const int sizes[][2] = {{1, 1}, {2, 1}, {1, 2}, {half, half}, {8, 16}, {half, 4096},
                          {4096, half}, {-1, 4096}, {4096, -1}, {-1, -1}};
  for (const auto& capacities : sizes) {
    const Split small = Run(url, capacities[0], capacities[1]);
    if (!small.ok) continue;
    // Without a buffer a part too long for any buffer still splits.
    if (!full.ok) {
      FUZZ_CHECK(capacities[0] < 0 || capacities[1] < 0);
      continue;
    }
    FUZZ_CHECK(small.port == full.port);
    if (small.host) FUZZ_CHECK(*small.host == *full.host);
    if (small.path) FUZZ_CHECK(*small.path == *full.path);
  }
  std::uint16_t port = 1;
  FUZZ_CHECK(!corvel::SplitUrl(nullptr, nullptr, 0, &port, nullptr, 0) && port == 80);
  return 0;
}
