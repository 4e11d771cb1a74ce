#include "cloud/record_stream.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/counting_heap.h"
#include "cloud/host_records.h"

namespace corvel {
namespace {

void AppendU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// One record of the stream: the zero word, the length, the header lines, the
// blank line and the data.
std::string Record(const std::string& header, const std::string& data = "",
                   std::uint32_t first_word = 0, int length_delta = 0) {
  std::string out;
  AppendU32(out, first_word);
  AppendU32(out, static_cast<std::uint32_t>(8 + header.size() + 4 + data.size() + length_delta));
  out += header;
  out += "\r\n\r\n";
  out += data;
  return out;
}

void SetBody(CIncrementRequest& request, const std::string& body) {
  if (!body.empty()) {
    request.body.reset(new char[body.size() + 1]);
    std::memcpy(request.body.get(), body.data(), body.size());
    request.body[body.size()] = '\0';
    request.bodyLength = static_cast<std::int32_t>(body.size());
  }
}

WString Wide(const std::string& text) { return WString(text.begin(), text.end()); }

TEST(ReadU32Test, LittleEndianAtAnyAddress) {
  const std::uint8_t bytes[] = {0xFF, 0x78, 0x56, 0x34, 0x12, 0x9A};
  EXPECT_EQ(ReadU32(bytes + 1), 0x12345678u);
  EXPECT_EQ(ReadU32(bytes + 2), 0x9A123456u);
}

TEST(LookupHeaderFieldTest, FirstOccurrenceOfTheKeyAnywhere) {
  struct Case {
    const char* name;
    std::string header;
    std::string key;
    std::string value;
  };
  const Case cases[] = {
      {"colon separator", "type:1\r\nversion:5", "version", "5"},
      {"any separator", "type:1\r\nversion=5", "version", "5"},
      {"value up to the line end", "version:5\r\ntype:1", "version", "5"},
      {"key inside another key", "subversion:9\r\nversion:5", "version", "9"},
      {"missing", "type:1", "version", ""},
      {"nothing after the separator", "type:1\r\nversion:", "version", ""},
      {"key at the very end", "type:1\r\nversion", "version", ""},
      {"empty value before the line end", "version:\r\ntype:1", "version", ""},
      {"long value", "version:" + std::string(300, '7'), "version", std::string(300, '7')},
  };
  for (const Case& c : cases) EXPECT_EQ(LookupHeaderField(c.header, c.key), c.value) << c.name;
}

class RecordStreamTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (records_ != nullptr) FreeNetSessionData(records_, count_ > 0 ? count_ : 1);
  }

  int Parse(const std::string& body) {
    records_ = reinterpret_cast<NetSessionData*>(1);  // must be replaced
    count_ = -7;
    CIncrementRequest request;
    SetBody(request, body);
    return ParseRecordStream(request, &records_, &count_);
  }

  NetSessionData* records_ = nullptr;
  std::int32_t count_ = 0;
};

TEST_F(RecordStreamTest, OneRecordWithoutData) {
  const std::string body = Record("type:1\r\nversion:5");
  ASSERT_EQ(body.size(), 29u);
  ASSERT_EQ(Parse(body), 0);
  ASSERT_EQ(count_, 1);
  const NetSessionData& r = records_[0];
  EXPECT_EQ(r.size, sizeof(NetSessionData));
  EXPECT_EQ(r.fullData, 1);
  EXPECT_EQ(r.force, 0);
  EXPECT_EQ(r.supply, 0);
  EXPECT_EQ(WString(r.version), CORVEL_W("5"));
  EXPECT_EQ(WString(r.extData), CORVEL_W("type:1\r\nversion:5"));
  EXPECT_EQ(r.data, nullptr);
  EXPECT_EQ(r.dataLength, 0);
}

TEST_F(RecordStreamTest, RecordsInOrderWithTheirDataAndKind) {
  const std::string data("a\0b", 3);
  ASSERT_EQ(Parse(Record("type:1\r\nversion:5", data) + Record("type:2\r\nversion:6\r\nx:y", "zz")),
            0);
  ASSERT_EQ(count_, 2);
  EXPECT_EQ(records_[0].dataLength, 3);
  ASSERT_NE(records_[0].data, nullptr);
  EXPECT_EQ(std::memcmp(records_[0].data, data.data(), 3), 0);
  EXPECT_EQ(records_[1].fullData, 0) << "type 2 is an addition";
  EXPECT_EQ(WString(records_[1].version), CORVEL_W("6"));
  EXPECT_EQ(WString(records_[1].extData), CORVEL_W("type:2\r\nversion:6\r\nx:y"));
  EXPECT_EQ(records_[1].dataLength, 2);
}

TEST_F(RecordStreamTest, EmptyBodyIsAStreamOfNoRecords) {
  EXPECT_EQ(Parse(""), 0);
  EXPECT_EQ(count_, 0);
  EXPECT_EQ(records_, nullptr) << "no block to release";
}

TEST_F(RecordStreamTest, UnreadableStreamsHandOutNothing) {
  const std::string good = Record("type:1\r\nversion:5");
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"first word not zero", Record("type:1\r\nversion:5", "", 1)},
      {"last record claims more than remains", good + Record("type:1\r\nversion:6", "", 0, 1)},
      {"length below 8", good.substr(0, 4) + std::string("\x07\0\0\0", 4) + good.substr(8)},
      {"four bytes", std::string(4, '\0')},
      {"trailing bytes shorter than a prefix", good + "abc"},
      {"no blank line ending the header", good.substr(0, 8) + std::string(21, 'x')},
      {"empty header", Record("")},
      {"no version line", Record("type:1\r\nx:5")},
      {"no type line", Record("version:5")},
      {"good record then a bad one", good + Record("type:1")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.body), -1) << c.name;
    EXPECT_EQ(records_, nullptr) << c.name;
    EXPECT_EQ(count_, 0) << c.name;
    // Under AddressSanitizer, a data buffer of the good record left behind
    // shows as a leak.
  }
}

// The host's array costs over 4 KiB a record: it is taken only for a body
// whose every record reads, so a body of tiny unreadable records costs the
// host heap nothing.
TEST_F(RecordStreamTest, UnreadableBodyTakesNothingFromTheHostHeap) {
  const std::string good = Record("type:1\r\nversion:5", "data");
  std::string goods;
  for (int i = 0; i < 1000; ++i) goods += good;
  std::string prefixes;  // records of their prefix alone: a zero word and a length of 8
  for (int i = 0; i < 131072; ++i) {
    AppendU32(prefixes, 0);
    AppendU32(prefixes, 8);
  }
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"1 MiB of 8-byte records", prefixes},
      {"a thousand good records, then one without a version", goods + Record("type:1")},
      {"a thousand good records, then one whose first word is not zero",
       goods + Record("type:1\r\nversion:5", "", 7)},
      {"a thousand good records, then a stray byte", goods + "x"},
      {"good record, then one without the blank line", good + good.substr(0, 8) + "type:1"},
  };
  ASSERT_EQ(prefixes.size(), 1024u * 1024u);
  for (const Case& c : cases) {
    CountingHostHeap heap;
    ScopedHostHeap installed(heap);
    EXPECT_EQ(Parse(c.body), -1) << c.name;
    EXPECT_EQ(records_, nullptr) << c.name;
    EXPECT_EQ(count_, 0) << c.name;
    EXPECT_EQ(heap.allocations(), 0u) << c.name;
  }
}

TEST_F(RecordStreamTest, ReadableBodyTakesOneArrayThenOneBlockPerRecordWithData) {
  CountingHostHeap heap;
  ScopedHostHeap installed(heap);
  ASSERT_EQ(Parse(Record("type:1\r\nversion:5", "abc") + Record("type:2\r\nversion:6") +
                  Record("type:1\r\nversion:7", "d")),
            0);
  ASSERT_EQ(count_, 3);
  EXPECT_EQ(heap.first_size(), 3 * sizeof(NetSessionData)) << "the array comes first, once";
  EXPECT_EQ(heap.allocations(), 3u) << "the array and two data blocks";
  FreeNetSessionData(records_, count_);
  records_ = nullptr;
  EXPECT_EQ(heap.live_blocks(), 0u);
}

// Running out of memory anywhere gives the same failure as an unreadable
// body, with every block taken so far given back.
TEST_F(RecordStreamTest, AllocationThatFailsGivesFailedAndLeavesNothing) {
  const std::string body = Record("type:1\r\nversion:5", "abc") + Record("type:1\r\nversion:6") +
                           Record("type:2\r\nversion:7", "de");
  struct Case {
    const char* name;
    std::size_t refuse_from;
  };
  const Case cases[] = {
      {"the array", 1},
      {"the first data block", 2},
      {"the last data block", 3},
  };
  for (const Case& c : cases) {
    CountingHostHeap heap;
    ScopedHostHeap installed(heap);
    heap.RefuseFrom(c.refuse_from);
    EXPECT_EQ(Parse(body), -1) << c.name;
    EXPECT_EQ(records_, nullptr) << c.name;
    EXPECT_EQ(count_, 0) << c.name;
    EXPECT_EQ(heap.refused(), 1u) << c.name << ": nothing asked for after the refusal";
    EXPECT_EQ(heap.live_blocks(), 0u) << c.name;
  }
}

TEST_F(RecordStreamTest, NullOutputsWriteNothing) {
  std::int32_t count = 5;
  NetSessionData* records = nullptr;
  CIncrementRequest request;
  SetBody(request, Record("type:1\r\nversion:5"));
  EXPECT_EQ(ParseRecordStream(request, nullptr, &count), -1);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(ParseRecordStream(request, &records, nullptr), -1);
}

TEST_F(RecordStreamTest, LongTextIsCutToItsFieldWithATerminator) {
  const std::string version(300, '9');
  const std::string extra(3000, 'x');
  ASSERT_EQ(Parse(Record("type:1\r\nversion:" + version + "\r\nnote:" + extra)), 0);
  ASSERT_EQ(count_, 1);
  const NetSessionData& r = records_[0];
  EXPECT_EQ(WString(r.version), Wide(version.substr(0, 259)));
  EXPECT_EQ(r.version[259], 0);
  EXPECT_EQ(r.extData[2047], 0);
  EXPECT_EQ(WString(r.extData).size(), 2047u);
}

TEST(ParseRecordTest, ReportsTheLengthUsedAndStaysWithinTheBytesGiven) {
  const std::string record = Record("type:1\r\nversion:5", "abc");
  NetSessionData out{};
  std::int32_t used = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(record.data());
  ASSERT_EQ(ParseRecord(bytes, static_cast<std::int32_t>(record.size()), out, &used), 0);
  EXPECT_EQ(used, static_cast<std::int32_t>(record.size()));
  EXPECT_EQ(out.dataLength, 3);
  HeapRelease(out.data);

  NetSessionData short_out{};
  EXPECT_EQ(ParseRecord(bytes, static_cast<std::int32_t>(record.size()) - 1, short_out, &used), -1)
      << "a record longer than the bytes given";
  EXPECT_EQ(short_out.data, nullptr);
}

}  // namespace
}  // namespace corvel
