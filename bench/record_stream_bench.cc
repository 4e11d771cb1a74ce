#include <cstdint>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "cloud/record_stream.h"
#include "corvel/corvel.h"

namespace {

constexpr std::size_t kBodyBytes = 5 * 1024 * 1024;

void AppendU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// What a real answer looks like: units of a few kilobytes, each with its type,
// version and a couple of further header lines.
std::string RealisticStream(std::size_t unitBytes) {
  std::string body;
  std::uint32_t version = 1;
  while (body.size() < kBodyBytes) {
    const std::string header = "type:" + std::string(version == 1 ? "1" : "2") +
                               "\r\nversion:" + std::to_string(version) +
                               "\r\ncreated:2026-12-22 10:00:00\r\nsize:" +
                               std::to_string(unitBytes);
    const std::size_t length = 8 + header.size() + 4 + unitBytes;
    if (body.size() + length > kBodyBytes) break;
    AppendU32(body, 0);
    AppendU32(body, static_cast<std::uint32_t>(length));
    body += header;
    body += "\r\n\r\n";
    body.append(unitBytes, static_cast<char>('a' + version % 26));
    ++version;
  }
  return body;
}

void BM_ParseRecordStream(benchmark::State& state) {
  const std::string body = RealisticStream(static_cast<std::size_t>(state.range(0)));
  corvel::CIncrementRequest request;
  request.body.reset(new char[body.size() + 1]);
  std::memcpy(request.body.get(), body.data(), body.size());
  request.bodyLength = static_cast<std::int32_t>(body.size());
  for (auto _ : state) {
    NetSessionData* records = nullptr;
    std::int32_t count = 0;
    if (corvel::ParseRecordStream(request, &records, &count) != 0) state.SkipWithError("parse");
    benchmark::DoNotOptimize(records);
    FreeNetSessionData(records, count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ParseRecordStream)->Arg(4096)->Arg(65536);

}  // namespace
