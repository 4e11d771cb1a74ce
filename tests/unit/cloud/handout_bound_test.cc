// The bound on what one export call may hand the host, through the exports
// over a scripted WinINet: verified answers just within it and just past it,
// for each kind of array.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "cloud/counting_heap.h"
#include "cloud/host_records.h"
#include "cloud/identity_blob.h"
#include "cloud/request_protocol.h"
#include "config/settings.h"
#include "corvel/corvel.h"
#include "fakes/data_api_exchanges.h"
#include "fakes/fake_internet.h"
#include "fakes/fake_system.h"
#include "fakes/fake_system_info.h"

namespace corvel {
namespace {

using fakes::ApiExchange;

constexpr std::uint64_t kBound = config::kMaxHandoutBytes;

void AppendU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// `count` of the smallest records that carry a version, the last with
// `lastData` data bytes.
std::string RecordStream(std::uint64_t count, std::size_t lastData = 0) {
  static const std::string kHeader = "type:1\r\nversion:5\r\n\r\n";
  std::string body;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t data = i + 1 == count ? lastData : 0;
    AppendU32(body, 0);
    AppendU32(body, static_cast<std::uint32_t>(8 + kHeader.size() + data));
    body += kHeader;
    body.append(data, 'd');
  }
  return body;
}

// A flat list of `count` members of the smallest readable form.
std::string FlatList(std::uint64_t count) {
  std::string body = "{";
  for (std::uint64_t i = 0; i < count; ++i) body += i == 0 ? "\"a\":\"1\"" : ",\"a\":\"1\"";
  return body + "}";
}

class HandoutBoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheServerStamp().Replace(CORVEL_W("S1"));
    ResetIdentityBlobForTesting();
  }
  void TearDown() override {
    internet_.VerifyAllUsedAndClosed();
    TheServerStamp().ClearForTesting();
    ResetIdentityBlobForTesting();
  }

  void Answer(const std::string& body) {
    internet_.Expect(ApiExchange("verified answer", false, "1", body, "S1"));
  }

  fakes::FakeSystem system_;
  fakes::ScopedService<platform::System> installed_system_{system_};
  fakes::FakeSystemInfo info_;
  fakes::ScopedService<platform::SystemInfo> installed_info_{info_};
  fakes::FakeInternet internet_;
  fakes::ScopedService<platform::Internet> installed_{internet_};
  CountingHostHeap heap_;
};

TEST_F(HandoutBoundTest, DownloadWithinTheBoundIsHandedOutAndOnePastItNothing) {
  const std::uint64_t fit = kBound / sizeof(NetSessionData);
  const std::size_t spare = static_cast<std::size_t>(kBound - fit * sizeof(NetSessionData));
  struct Case {
    const char* name;
    std::string body;
    std::int32_t result;
  };
  const Case cases[] = {
      {"records filling the bound, data to its last byte", RecordStream(fit, spare), 1},
      {"one record more", RecordStream(fit + 1), -2},
      {"data one byte past the bound", RecordStream(fit, spare + 1), -2},
  };
  for (const Case& c : cases) {
    Answer(c.body);
    CountingHostHeap heap;
    ScopedHostHeap installed(heap);
    NetSessionData* records = nullptr;
    std::int32_t count = -1;
    NetSvReturnInfo* info = nullptr;
    EXPECT_EQ(IncrementDataGetW(CORVEL_W("app.one"), CORVEL_W("tok"), 0, nullptr, nullptr,
                                &records, &count, &info),
              c.result)
        << c.name;
    if (c.result == 1) {
      EXPECT_EQ(static_cast<std::uint64_t>(count), fit) << c.name;
      EXPECT_LE(heap.peak_bytes(), kBound + sizeof(NetSvReturnInfo)) << c.name;
    } else {
      EXPECT_EQ(records, nullptr) << c.name;
      EXPECT_EQ(count, 0) << c.name;
      EXPECT_EQ(info, nullptr) << c.name;
      EXPECT_EQ(heap.allocations(), 0u) << c.name << ": refused before anything is taken";
    }
    FreeNetSessionData(records, count);
    FreeNetSvReturnInfo(info);
    EXPECT_EQ(heap.live_blocks(), 0u) << c.name;
  }
}

TEST_F(HandoutBoundTest, ListsWithinTheBoundAreHandedOutAndOnePastItNothing) {
  // IncrementGetAppStat holds its long array while it fills the short one.
  const std::uint64_t long_records = kBound / sizeof(NetAppStatus2);
  const std::uint64_t both_arrays = kBound / (sizeof(NetAppStatus2) + sizeof(NetAppStatus));
  const std::uint64_t strings = kBound / sizeof(NetAppString);
  enum Export { kStat2, kStat, kString };
  struct Case {
    const char* name;
    Export call;
    std::uint64_t members;
    std::int32_t result;
  };
  const Case cases[] = {
      {"switches filling the bound", kStat2, long_records, 1},
      {"one switch more", kStat2, long_records + 1, -2},
      {"short switches, both arrays filling the bound", kStat, both_arrays, 1},
      {"one short switch more", kStat, both_arrays + 1, -2},
      {"as many long switches, which one array holds", kStat2, both_arrays + 1, 1},
      {"strings filling the bound", kString, strings, 1},
      {"one string more", kString, strings + 1, -2},
  };
  for (const Case& c : cases) {
    Answer(FlatList(c.members));
    CountingHostHeap heap;
    ScopedHostHeap installed(heap);
    void* array = nullptr;
    std::int32_t count = -1;
    std::int32_t result = 0;
    switch (c.call) {
      case kStat2:
        result = IncrementGetAppStat2(CORVEL_W("app.one"), CORVEL_W("tok"),
                                      reinterpret_cast<NetAppStatus2**>(&array), &count, 0);
        break;
      case kStat:
        result = IncrementGetAppStat(CORVEL_W("app.one"), CORVEL_W("tok"),
                                     reinterpret_cast<NetAppStatus**>(&array), &count, 0);
        break;
      case kString:
        result = IncrementGetAppString(CORVEL_W("app.one"), CORVEL_W("tok"),
                                       reinterpret_cast<NetAppString**>(&array), &count, 0);
        break;
    }
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_LE(heap.peak_bytes(), kBound) << c.name;
    if (c.result == 1) {
      EXPECT_EQ(static_cast<std::uint64_t>(count), c.members) << c.name;
      EXPECT_NE(array, nullptr) << c.name;
    } else {
      EXPECT_EQ(array, nullptr) << c.name;
      EXPECT_EQ(count, 0) << c.name;
      EXPECT_EQ(heap.allocations(), 0u) << c.name << ": refused before anything is taken";
    }
    FreeNetAppStatus(array);
    EXPECT_EQ(heap.live_blocks(), 0u) << c.name;
  }
}

TEST(WithinHandoutBoundTest, CountsRecordsAndExtraBytesWithoutOverflow) {
  struct Case {
    const char* name;
    std::int64_t count;
    std::size_t record;
    std::uint64_t extra;
    bool within;
  };
  const Case cases[] = {
      {"nothing", 0, 524, 0, true},
      {"exactly the bound", 1, static_cast<std::size_t>(kBound), 0, true},
      {"one byte past it", 1, static_cast<std::size_t>(kBound), 1, false},
      {"extra alone past it", 0, 524, kBound + 1, false},
      {"a count whose product would wrap", INT64_MAX, 4632, 0, false},
      {"a negative count", -1, 524, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithinHandoutBound(c.count, c.record, c.extra), c.within) << c.name;
  }
}

}  // namespace
}  // namespace corvel
