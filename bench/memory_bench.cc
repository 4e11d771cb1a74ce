// Time and peak memory of reading answers of growing size through the
// fakes: the key service's answer, a download's records and a switch list.
// The peak is the most the process held at once during one call, over what
// it held before it, counting every operator new and every host-heap block.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "cloud/host_records.h"
#include "cloud/record_stream.h"
#include "cloud/request_context.h"
#include "cloud/switches.h"
#include "corvel/corvel.h"
#include "fakes/fake_host_modules.h"
#include "fakes/fake_internet.h"
#include "http/keyed_request.h"
#include "http/permission_gate.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// What the process holds, by malloc's own measure of each block.
std::atomic<std::int64_t> g_held{0};
std::atomic<std::int64_t> g_peak{0};

void* Track(void* block) {
  if (block == nullptr) return nullptr;
  const auto held = g_held.fetch_add(static_cast<std::int64_t>(malloc_usable_size(block))) +
                    static_cast<std::int64_t>(malloc_usable_size(block));
  std::int64_t peak = g_peak.load();
  while (held > peak && !g_peak.compare_exchange_weak(peak, held)) {
  }
  return block;
}

void Untrack(void* block) {
  if (block != nullptr) g_held.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)));
}

// The host heap, counted the same way; it stays installed for the whole run,
// so that every block it is given back is one of its own.
class TrackedHostHeap final : public corvel::HostHeap {
 public:
  void* Allocate(std::size_t size) override { return Track(std::malloc(size)); }
  void* AllocateZeroed(std::size_t count, std::size_t size) override {
    return Track(std::calloc(count, size));
  }
  void Release(void* block) override {
    Untrack(block);
    std::free(block);
  }
};

TrackedHostHeap g_host_heap;
const bool g_host_heap_installed = (corvel::SetHostHeapForTesting(&g_host_heap), true);

// The peak of one call, over what was held when it began.
class PeakOfCall {
 public:
  PeakOfCall() : base_(g_held.load()) { g_peak.store(base_); }
  std::int64_t bytes() const { return g_peak.load() - base_; }

 private:
  std::int64_t base_;
};

void ReportPeak(benchmark::State& state, std::int64_t peak, std::size_t body) {
  state.counters["peak_MiB"] = static_cast<double>(peak) / kMiB;
  state.counters["peak_per_body_byte"] = static_cast<double>(peak) / static_cast<double>(body);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body));
}

std::string Letters(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

// The key service's answer of range(0) MiB. Up to 5 MiB it is read whole;
// past it the call fails after the first 5 MiB.
void BM_KeyedPostAnswer(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
  const corvel::WString host = CORVEL_W("keys.example.test");
  const corvel::WString url = CORVEL_W("https://keys.example.test/api.php");
  const corvel::fakes::Exchange exchange =
      corvel::fakes::Exchange::Post(host, 443, CORVEL_W("/api.php"), "a=common&m=stamp")
          .RespondWith(200, Letters(size))
          .WithHeader("API-RESULT", "1");
  corvel::fakes::FakeHostModules modules;
  corvel::fakes::ScopedService<corvel::platform::HostModules> installed_modules(modules);
  corvel::ResetPermissionGateForTesting();
  std::int64_t peak = 0;
  bool posted = false;
  for (auto _ : state) {
    state.PauseTiming();
    {
      corvel::fakes::FakeInternet internet;
      corvel::fakes::ScopedService<corvel::platform::Internet> installed(internet);
      internet.Expect(exchange);
      corvel::FormPostRequest request(url, 1);
      request.SetParam(CORVEL_W("m"), CORVEL_W("stamp"));
      request.SetParam(CORVEL_W("a"), CORVEL_W("common"));
      state.ResumeTiming();
      const PeakOfCall call;
      posted = corvel::PostForm(request);
      peak = std::max(peak, call.bytes());
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  corvel::ResetPermissionGateForTesting();
  state.counters["answer_read"] = posted ? 1 : 0;
  ReportPeak(state, peak, size);
}
BENCHMARK(BM_KeyedPostAnswer)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);

void SetBody(corvel::CIncrementRequest& request, const std::string& body) {
  request.body.reset(new char[body.size() + 1]);
  std::memcpy(request.body.get(), body.data(), body.size());
  request.body[body.size()] = '\0';
  request.bodyLength = static_cast<std::int32_t>(body.size());
}

// Parses `body` with `parse`, which must refuse it, in every iteration, and
// reports the largest peak of one call against the body's size.
template <typename Record, typename Parse>
void MeasureRefusal(benchmark::State& state, const std::string& body, Parse parse) {
  corvel::CIncrementRequest request;
  SetBody(request, body);
  std::int64_t peak = 0;
  for (auto _ : state) {
    Record* records = nullptr;
    std::int32_t count = 0;
    const PeakOfCall call;
    if (parse(request, &records, &count) == 0) state.SkipWithError("read");
    peak = std::max(peak, call.bytes());
  }
  ReportPeak(state, peak, body.size());
}

// 5 MiB of the smallest unreadable records: a zero word and a length of 8,
// with no header at all. Refused before the host's array is taken.
void BM_RecordStreamOfSmallestUnreadableRecords(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
  std::string body;
  for (std::size_t i = 0; i < size / 8; ++i) body.append("\0\0\0\0\x08\0\0\0", 8);
  MeasureRefusal<NetSessionData>(state, body, corvel::ParseRecordStream);
}
BENCHMARK(BM_RecordStreamOfSmallestUnreadableRecords)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

// range(0) MiB of small readable records (29 bytes each) and one unreadable
// record at the end: every record is read once before the refusal.
void BM_RecordStreamEndingInAnUnreadableRecord(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
  const std::string good("\0\0\0\0\x1d\0\0\0type:1\r\nversion:5\r\n\r\n", 29);
  std::string body;
  while (body.size() + good.size() + 8 <= size) body += good;
  body.append("\0\0\0\0\x08\0\0\0", 8);
  MeasureRefusal<NetSessionData>(state, body, corvel::ParseRecordStream);
}
BENCHMARK(BM_RecordStreamEndingInAnUnreadableRecord)->Arg(5)->Unit(benchmark::kMillisecond);

// A switch list of range(0) MiB whose last member has no value: refused
// before the host's array is taken.
void BM_SwitchListWithALastUnreadableMember(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
  std::string body = "{";
  while (body.size() < size) body += "\"a\":\"1\",";
  body += "\"b\"}";
  MeasureRefusal<NetAppStatus2>(state, body, corvel::ParseSwitchList);
}
BENCHMARK(BM_SwitchListWithALastUnreadableMember)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace

// Every operator new of the process goes through the tracker.
void* operator new(std::size_t size) {
  void* block = Track(std::malloc(size != 0 ? size : 1));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Track(std::malloc(size != 0 ? size : 1));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Track(std::malloc(size != 0 ? size : 1));
}
void operator delete(void* block) noexcept {
  Untrack(block);
  std::free(block);
}
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { operator delete(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { operator delete(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { operator delete(block); }
