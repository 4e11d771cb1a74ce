// The download's record stream: ParseRecordStream over any body up to the
// 5 MiB a transfer keeps (harness.h: "~repeat"), the records it hands the
// host checked against the bytes they came from, then released the way the
// host releases them. A stream whose records would pass the handout bound
// is refused before anything is taken.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>

#include "cloud/counting_heap.h"
#include "cloud/host_records.h"
#include "cloud/record_stream.h"
#include "cloud/request_context.h"
#include "config/settings.h"
#include "http/http_transfer.h"
#include "corvel/corvel.h"
#include "harness.h"
#include "support/results.h"

namespace {

using corvel::fuzzing::FieldHolds;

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

// Printable ASCII reads the same in every ANSI code page.
bool PlainText(const std::string& text) {
  for (const char c : text) {
    if (c < 0x20 && c != '\r' && c != '\n') return false;
    if (static_cast<unsigned char>(c) > 0x7E) return false;
  }
  return true;
}


// A record handed out: its fields terminated and, where the header is plain
// text, holding what the record's own bytes say; its data the tail of them.
void CheckRecord(const NetSessionData& record, const std::string& bytes) {
  FUZZ_CHECK(record.size == CORVEL_SESSION_DATA_SIZE);
  FUZZ_CHECK(record.fullData == 0 || record.fullData == 1);
  FUZZ_CHECK(Terminated(record.version, CORVEL_TEXT_CHARS));
  FUZZ_CHECK(Terminated(record.extData, CORVEL_LONG_TEXT_CHARS));
  const std::size_t end = bytes.find("\r\n\r\n", 8);
  FUZZ_CHECK(end != std::string::npos && end > 8);
  const std::string header = bytes.substr(8, end - 8);
  if (PlainText(header)) {
    FUZZ_CHECK(FieldHolds(record.extData, CORVEL_LONG_TEXT_CHARS, header));
    // The first "version" anywhere, one separator, the rest of its line.
    const std::size_t key = header.find("version");
    FUZZ_CHECK(key != std::string::npos && key + 8 < header.size());
    const std::size_t line_end = header.find("\r\n", key + 1);
    const std::string version = header.substr(
        key + 8, line_end == std::string::npos ? std::string::npos : line_end - key - 8);
    FUZZ_CHECK(FieldHolds(record.version, CORVEL_TEXT_CHARS, version));
    const std::size_t type = header.find("type");
    FUZZ_CHECK(type != std::string::npos);
    const std::size_t type_end = header.find("\r\n", type + 1);
    const std::string type_value = header.substr(
        type + 5, type_end == std::string::npos ? std::string::npos : type_end - type - 5);
    // A whole set exactly when the value reads as 1; only values that start
    // with a digit and cannot overflow are weighed here.
    if (!type_value.empty() && type_value[0] >= '0' && type_value[0] <= '9' &&
        type_value.size() < 10) {
      const long read = std::strtol(type_value.c_str(), nullptr, 10);
      FUZZ_CHECK(record.fullData == (read == 1 ? 1 : 0));
    }
  }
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
  const std::string bytes = corvel::fuzzing::ExpandInput(
      data, size, static_cast<std::size_t>(corvel::CLumHttpTransfer::kMaxBodyBytes));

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
      // No more than the records and their data: memory goes by the answer,
      // and never past the bound.
      std::size_t data_bytes = 0;
      for (std::int32_t i = 0; i < count; ++i) data_bytes += records[i].dataLength;
      FUZZ_CHECK(heap.peak_bytes() <= count * sizeof(NetSessionData) + data_bytes);
      FUZZ_CHECK(heap.peak_bytes() <= corvel::config::kMaxHandoutBytes);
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
  if (corvel::ParseRecord(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                         static_cast<std::int32_t>(bytes.size()), record, &used) ==
      HelperResult::kOk) {
    FUZZ_CHECK(used >= 8 && static_cast<std::size_t>(used) <= bytes.size());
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
