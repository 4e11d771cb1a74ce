// The download's record stream: ParseRecordStream over any body, the records
// it hands the host checked against the bytes they came from, then released
// the way the host releases them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cloud/counting_heap.h"
#include "cloud/host_records.h"
#include "cloud/record_stream.h"
#include "cloud/request_context.h"
#include "corvel/corvel.h"
#include "harness.h"
#include "support/results.h"

namespace {

using corvel::HelperResult;

bool Terminated(const corvel::WChar* field, std::size_t capacity) {
  for (std::size_t i = 0; i < capacity; ++i) {
    if (field[i] == 0) return true;
  }
  return false;
}

std::uint32_t Word(const std::string& bytes, std::size_t at) {
  return corvel::ReadU32(reinterpret_cast<const std::uint8_t*>(bytes.data() + at));
}

// A record handed out: its fields terminated, and its data the tail of the
// record's own bytes.
void CheckRecord(const NetSessionData& record, const std::string& bytes) {
  FUZZ_CHECK(record.size == CORVEL_SESSION_DATA_SIZE);
  FUZZ_CHECK(record.fullData == 0 || record.fullData == 1);
  FUZZ_CHECK(Terminated(record.version, CORVEL_TEXT_CHARS));
  FUZZ_CHECK(Terminated(record.extData, CORVEL_LONG_TEXT_CHARS));
  FUZZ_CHECK(record.dataLength >= 0);
  FUZZ_CHECK((record.data != nullptr) == (record.dataLength > 0));
  FUZZ_CHECK(static_cast<std::size_t>(record.dataLength) + 12 <= bytes.size());
  if (record.dataLength > 0) {
    FUZZ_CHECK(std::memcmp(record.data, bytes.data() + bytes.size() - record.dataLength,
                           static_cast<std::size_t>(record.dataLength)) == 0);
    FUZZ_CHECK(bytes.compare(bytes.size() - record.dataLength - 4, 4, "\r\n\r\n") == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1024 * 1024) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  corvel::CIncrementRequest request;
  corvel::fuzzing::StoreDataAnswer(request, bytes);

  NetSessionData* records = reinterpret_cast<NetSessionData*>(0x1);
  std::int32_t count = -7;
  corvel::CountingHostHeap heap;
  std::size_t allocations = 0;
  std::int32_t result;
  {
    corvel::ScopedHostHeap installed(heap);
    result = corvel::ParseRecordStream(request, &records, &count);
    allocations = heap.allocations();
    if (result == HelperResult::kOk) {
      // No more than the records and their data: memory goes by the answer.
      std::size_t data_bytes = 0;
      for (std::int32_t i = 0; i < count; ++i) data_bytes += records[i].dataLength;
      FUZZ_CHECK(heap.peak_bytes() <= count * sizeof(NetSessionData) + data_bytes);
    }
  }
  if (result != HelperResult::kOk) {
    FUZZ_CHECK(result == HelperResult::kFailed && records == nullptr && count == 0);
    // Unreadable: refused before anything was taken for it.
    FUZZ_CHECK(allocations == 0);
  } else {
    FUZZ_CHECK(count >= 0 && (records == nullptr) == (count == 0));
    // The records cover the body exactly, one after another.
    std::size_t at = 0;
    for (std::int32_t i = 0; i < count; ++i) {
      FUZZ_CHECK(bytes.size() - at >= 8 && Word(bytes, at) == 0);
      const std::uint32_t length = Word(bytes, at + 4);
      FUZZ_CHECK(length >= 8 && length <= bytes.size() - at);
      CheckRecord(records[i], bytes.substr(at, length));
      at += length;
    }
    FUZZ_CHECK(at == bytes.size());
    FUZZ_CHECK(corvel::ReleaseSessionData(records, count) ==
               (count > 0 ? CORVEL_RELEASED : CORVEL_NOTHING_RELEASED));
  }

  // Memory that runs out at any of those allocations (the first few and
  // the last) fails the whole stream and leaves nothing behind.
  for (std::size_t refused = 1; refused <= allocations; ++refused) {
    if (refused > 4 && refused < allocations) continue;
    corvel::CountingHostHeap refusing;
    refusing.RefuseFrom(refused);
    corvel::ScopedHostHeap installed(refusing);
    NetSessionData* none = reinterpret_cast<NetSessionData*>(0x1);
    std::int32_t none_count = -7;
    FUZZ_CHECK(corvel::ParseRecordStream(request, &none, &none_count) == HelperResult::kFailed);
    FUZZ_CHECK(none == nullptr && none_count == 0 && refusing.live_blocks() == 0);
  }
  FUZZ_CHECK(corvel::ParseRecordStream(request, nullptr, &count) == HelperResult::kFailed);

  // One record straight from the bytes, as many as there are.
  NetSessionData record{};
  std::int32_t used = -1;
  if (corvel::ParseRecord(data, static_cast<std::int32_t>(size), record, &used) ==
      HelperResult::kOk) {
    FUZZ_CHECK(used >= 8 && static_cast<std::size_t>(used) <= size);
    CheckRecord(record, bytes.substr(0, static_cast<std::size_t>(used)));
  }
  corvel::HeapRelease(record.data);

  // A header field for a key taken from the input, wherever it is.
  const std::size_t blank = bytes.find(' ');
  if (blank != std::string::npos) {
    const std::string key = bytes.substr(0, blank);
    const std::string header = bytes.substr(blank + 1);
    const std::string value = corvel::LookupHeaderField(header, key);
    if (!value.empty()) FUZZ_CHECK(header.find(value) != std::string::npos);
  }
  return 0;
}
