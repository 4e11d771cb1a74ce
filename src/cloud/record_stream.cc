#include "cloud/record_stream.h"

#include <algorithm>
#include <cstring>

#include "cloud/host_records.h"
#include "support/results.h"
#include "support/strings.h"

namespace corvel {
namespace {

constexpr std::int32_t kPrefixBytes = 8;
constexpr char kHeaderEnd[] = "\r\n\r\n";
constexpr std::int32_t kHeaderEndBytes = 4;

}  // namespace

std::uint32_t ReadU32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::string LookupHeaderField(const std::string& header, const std::string& key) {
  if (key.empty()) return std::string();
  const std::size_t a = header.find(key);
  if (a == std::string::npos) return std::string();
  if (header.size() <= a + key.size() + 1) return std::string();
  const std::size_t start = a + key.size() + 1;
  const std::size_t end = header.find("\r\n", a + 1);
  if (end == std::string::npos) return header.substr(start);
  if (end > start) return header.substr(start, end - start);
  return std::string();
}

std::int32_t ParseRecord(const std::uint8_t* bytes, std::int32_t available,
                         NetSessionData& record, std::int32_t* used) {
  if (bytes == nullptr || available < kPrefixBytes || used == nullptr) return HelperResult::kFailed;
  if (ReadU32(bytes) != 0) return HelperResult::kFailed;
  const auto length = static_cast<std::int32_t>(ReadU32(bytes + 4));
  *used = length;
  if (length < kPrefixBytes || length > available) return HelperResult::kFailed;

  const char* text = reinterpret_cast<const char*>(bytes + kPrefixBytes);
  const std::int32_t text_bytes = length - kPrefixBytes;
  const char* found = std::search(text, text + text_bytes, kHeaderEnd, kHeaderEnd + kHeaderEndBytes);
  if (found == text + text_bytes || found == text) return HelperResult::kFailed;
  const auto header_bytes = static_cast<std::int32_t>(found - text);
  const std::string header(text, static_cast<std::size_t>(header_bytes));
  const std::int32_t data_bytes = length - header_bytes - kPrefixBytes - kHeaderEndBytes;
  if (data_bytes < 0) return HelperResult::kFailed;

  const std::string type = LookupHeaderField(header, "type");
  if (type.empty()) return HelperResult::kFailed;
  const std::string version = LookupHeaderField(header, "version");
  if (version.empty()) return HelperResult::kFailed;

  record.fullData = ParseLeadingInt(type.c_str()) == 1 ? 1 : 0;
  record.size = CORVEL_SESSION_DATA_SIZE;
  // Both fields are cut to fit, with their terminator.
  CopyToField(AnsiToWide(version), record.version, CORVEL_TEXT_CHARS);
  CopyToField(AnsiToWide(header), record.extData, CORVEL_LONG_TEXT_CHARS);
  if (data_bytes > 0) {
    auto* data = static_cast<std::uint8_t*>(HeapAllocate(static_cast<std::size_t>(data_bytes)));
    if (data == nullptr) return HelperResult::kFailed;
    std::memcpy(data, found + kHeaderEndBytes, static_cast<std::size_t>(data_bytes));
    record.data = data;
    record.dataLength = data_bytes;
  }
  return HelperResult::kOk;
}

std::int32_t ParseRecordStream(const CIncrementRequest& request, NetSessionData** records,
                               std::int32_t* count) {
  if (records == nullptr || count == nullptr) return HelperResult::kFailed;
  const auto fail = [&](NetSessionData* array, std::int32_t n) {
    if (array != nullptr) ReleaseSessionData(array, n);
    *records = nullptr;
    *count = 0;
    return std::int32_t{HelperResult::kFailed};
  };
  const auto* body = reinterpret_cast<const std::uint8_t*>(request.body.get());
  const std::int32_t body_length = body != nullptr ? request.bodyLength : 0;

  std::int32_t n = 0;
  for (std::int32_t remaining = body_length, position = 0; remaining > 0; ++n) {
    if (remaining < kPrefixBytes) return fail(nullptr, 0);
    const auto length = static_cast<std::int32_t>(ReadU32(body + position + 4));
    if (length > remaining || length < kPrefixBytes) return fail(nullptr, 0);
    remaining -= length;
    position += length;
  }

  // No records: no block to hand out, so nothing the host could fail to release.
  if (n == 0) {
    *records = nullptr;
    *count = 0;
    return HelperResult::kOk;
  }
  NetSessionData* array = AllocateRecords<NetSessionData>(n);
  if (array == nullptr) return fail(nullptr, 0);
  for (std::int32_t i = 0; i < n; ++i) array[i].fullData = 1;

  try {
    for (std::int32_t i = 0, position = 0; i < n; ++i) {
      std::int32_t used = 0;
      if (ParseRecord(body + position, body_length - position, array[i], &used) != HelperResult::kOk) {
        return fail(array, n);
      }
      position += used;
    }
  } catch (...) {
    // Out of memory half way: nothing may stay behind.
    return fail(array, n);
  }
  *records = array;
  *count = n;
  return HelperResult::kOk;
}

}  // namespace corvel
