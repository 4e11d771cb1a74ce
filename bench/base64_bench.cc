#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "support/base64.h"

namespace {

constexpr std::size_t kMiB = 1 << 20;

std::string PseudoRandomBytes(std::size_t length) {
  std::string bytes(length, '\0');
  std::uint32_t state = 2463534242u;
  for (char& b : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<char>(state);
  }
  return bytes;
}

// 1 MiB of bytes in, 1.33 MiB of text out.
void BM_Base64Encode(benchmark::State& state) {
  const std::string bytes = PseudoRandomBytes(kMiB);
  for (auto _ : state) {
    std::optional<std::string> text = corvel::Base64Encode(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Base64Encode);

// 1 MiB of text in (the encoding of 768 KiB), counted by the text read.
void BM_Base64Decode(benchmark::State& state) {
  const std::string bytes = PseudoRandomBytes(kMiB / 4 * 3);
  const std::string text = *corvel::Base64Encode(bytes.data(), bytes.size());
  for (auto _ : state) {
    std::optional<std::string> decoded = corvel::Base64Decode(text.c_str());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode);

}  // namespace
