#include "cloud/record_stream.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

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

namespace {

// Where the parts of one readable record lie; the views point into the body.
struct RecordLayout {
  bool length_read = false;
  std::int32_t length = 0;
  std::string_view header;
  std::string_view type;
  std::string_view version;
  const char* data = nullptr;
  std::int32_t data_bytes = 0;
};

// The value after `key` and one separator character, up to the line's end;
// empty when the key is not in the header.
std::string_view FieldIn(std::string_view header, std::string_view key) {
  if (key.empty()) return {};
  const std::size_t a = header.find(key);
  if (a == std::string_view::npos) return {};
  if (header.size() <= a + key.size() + 1) return {};
  const std::size_t start = a + key.size() + 1;
  const std::size_t end = header.find("\r\n", a + 1);
  if (end == std::string_view::npos) return header.substr(start);
  if (end > start) return header.substr(start, end - start);
  return {};
}

// Checks one record of `available` bytes at `bytes` in full, allocating
// nothing: false when it is unreadable. `length` is set (and `length_read`)
// as soon as it is read, even for a record that then fails.
bool ReadLayout(const std::uint8_t* bytes, std::int32_t available, RecordLayout& layout) {
  if (bytes == nullptr || available < kPrefixBytes) return false;
  if (ReadU32(bytes) != 0) return false;
  layout.length = static_cast<std::int32_t>(ReadU32(bytes + 4));
  layout.length_read = true;
  if (layout.length < kPrefixBytes || layout.length > available) return false;

  const char* text = reinterpret_cast<const char*>(bytes + kPrefixBytes);
  const std::int32_t text_bytes = layout.length - kPrefixBytes;
  const char* found =
      std::search(text, text + text_bytes, kHeaderEnd, kHeaderEnd + kHeaderEndBytes);
  if (found == text + text_bytes || found == text) return false;
  layout.header = std::string_view(text, static_cast<std::size_t>(found - text));
  layout.data_bytes = layout.length - static_cast<std::int32_t>(layout.header.size()) -
                      kPrefixBytes - kHeaderEndBytes;
  if (layout.data_bytes < 0) return false;
  layout.data = found + kHeaderEndBytes;

  layout.type = FieldIn(layout.header, "type");
  if (layout.type.empty()) return false;
  layout.version = FieldIn(layout.header, "version");
  return !layout.version.empty();
}

// Fills `record` from a layout ReadLayout accepted; false only when memory
// runs out.
bool FillRecord(const RecordLayout& layout, NetSessionData& record) {
  record.fullData = ParseLeadingInt(std::string(layout.type).c_str()) == 1 ? 1 : 0;
  record.size = CORVEL_SESSION_DATA_SIZE;
  // Both fields are cut to fit, with their terminator.
  CopyToField(AnsiToWide(std::string(layout.version)), record.version, CORVEL_TEXT_CHARS);
  CopyToField(AnsiToWide(std::string(layout.header)), record.extData, CORVEL_LONG_TEXT_CHARS);
  if (layout.data_bytes > 0) {
    auto* data =
        static_cast<std::uint8_t*>(HeapAllocate(static_cast<std::size_t>(layout.data_bytes)));
    if (data == nullptr) return false;
    std::memcpy(data, layout.data, static_cast<std::size_t>(layout.data_bytes));
    record.data = data;
    record.dataLength = layout.data_bytes;
  }
  return true;
}

}  // namespace

std::string LookupHeaderField(const std::string& header, const std::string& key) {
  return std::string(FieldIn(header, key));
}

std::int32_t ParseRecord(const std::uint8_t* bytes, std::int32_t available,
                         NetSessionData& record, std::int32_t* used) {
  if (used == nullptr) return HelperResult::kFailed;
  RecordLayout layout;
  const bool readable = ReadLayout(bytes, available, layout);
  if (layout.length_read) *used = layout.length;
  if (!readable || !FillRecord(layout, record)) return HelperResult::kFailed;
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

  // Every record is checked in full before the host's array is taken: the
  // array costs over 4 KiB a record, so a body of tiny unreadable records
  // would otherwise cost hundreds of times its size before it is refused.
  std::int32_t n = 0;
  std::uint64_t data_bytes = 0;
  for (std::int32_t position = 0; position < body_length; ++n) {
    RecordLayout layout;
    if (!ReadLayout(body + position, body_length - position, layout)) return fail(nullptr, 0);
    position += layout.length;
    data_bytes += static_cast<std::uint64_t>(layout.data_bytes);
  }
  // A verified answer of tiny records would otherwise ask the host's
  // address space for nearly 180 times its own size.
  if (!WithinHandoutBound(n, sizeof(NetSessionData), data_bytes)) return fail(nullptr, 0);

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
      RecordLayout layout;
      // Read again rather than kept: a list of layouts would cost memory
      // in proportion to the count as well.
      if (!ReadLayout(body + position, body_length - position, layout) ||
          !FillRecord(layout, array[i])) {
        return fail(array, n);
      }
      position += layout.length;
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
