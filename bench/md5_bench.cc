// CMd5 against OpenSSL's MD5 on the same 1 MiB buffer in one run, so the two
// throughputs are comparable on whatever machine runs them.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/md5.h"

namespace {

constexpr std::size_t kMessageSize = 1 << 20;

const std::vector<std::uint8_t>& Message() {
  static const std::vector<std::uint8_t> message = [] {
    std::vector<std::uint8_t> bytes(kMessageSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>((i * 37 + 11) & 0xFF);
    }
    return bytes;
  }();
  return message;
}

void BM_Md5_Corvel_1MiB(benchmark::State& state) {
  const std::vector<std::uint8_t>& message = Message();
  for (auto _ : state) {
    corvel::CMd5 md5(message.data(), message.size());
    benchmark::DoNotOptimize(md5.GetDigest());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(message.size()));
}
BENCHMARK(BM_Md5_Corvel_1MiB);

void BM_Md5_OpenSsl_1MiB(benchmark::State& state) {
  const std::vector<std::uint8_t>& message = Message();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  for (auto _ : state) {
    if (EVP_Digest(message.data(), message.size(), digest, &digest_length, EVP_md5(), nullptr) != 1) {
      state.SkipWithError("EVP_Digest failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(message.size()));
}
BENCHMARK(BM_Md5_OpenSsl_1MiB);

}  // namespace
