// The switch exports end to end through the call frame and the transfer over
// a scripted WinINet, and the reader of the server's lists.
#include "cloud/switches.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/counting_heap.h"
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
using fakes::Exchange;
using fakes::Query;
using fakes::Sign;
using fakes::StampExchange;
using fakes::Utf8;

struct Switch {
  std::string name;
  std::int32_t status;
  bool operator==(const Switch& other) const {
    return name == other.name && status == other.status;
  }
};

std::vector<Switch> Switches(const NetAppStatus2* records, std::int32_t count) {
  std::vector<Switch> out;
  for (std::int32_t i = 0; i < count; ++i) out.push_back({Utf8(records[i].name), records[i].status});
  return out;
}

void SetBody(CIncrementRequest& request, const std::string& body) {
  request.body.reset(new char[body.size() + 1]);
  std::memcpy(request.body.get(), body.data(), body.size());
  request.body[body.size()] = '\0';
  request.bodyLength = static_cast<std::int32_t>(body.size());
}

// Stand-ins that show whether an output was written.
NetAppStatus2* const kUntouchedRecords = reinterpret_cast<NetAppStatus2*>(std::uintptr_t{0x40});
NetAppStatus* const kUntouchedStatuses = reinterpret_cast<NetAppStatus*>(std::uintptr_t{0x80});
constexpr std::int32_t kUntouchedCount = -7;

class SwitchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheServerStamp().ClearForTesting();
    ResetIdentityBlobForTesting();
    info_.SetOsVersion(std::make_pair(6u, 1u));
  }
  void TearDown() override {
    internet_.VerifyAllUsedAndClosed();
    TheServerStamp().ClearForTesting();
    ResetIdentityBlobForTesting();
    if (records_ != kUntouchedRecords) FreeNetAppStatus2(records_);
    if (statuses_ != kUntouchedStatuses) FreeNetAppStatus(statuses_);
  }

  // A stamp held already, so that a test meets only its switch requests.
  void HoldStamp(const WChar* stamp = CORVEL_W("S1")) { TheServerStamp().Replace(stamp); }

  std::int32_t GetStat2(CorvelBool https = 0, const WChar* token = CORVEL_W("tok")) {
    return IncrementGetAppStat2(CORVEL_W("app.one"), token, &records_, &count_, https);
  }
  std::int32_t GetStat(CorvelBool https = 0) {
    return IncrementGetAppStat(CORVEL_W("app.one"), CORVEL_W("tok"), &statuses_, &count_, https);
  }

  fakes::FakeSystem system_;
  fakes::ScopedService<platform::System> installed_system_{system_};
  fakes::FakeSystemInfo info_;
  fakes::ScopedService<platform::SystemInfo> installed_info_{info_};
  fakes::FakeInternet internet_;
  fakes::ScopedService<platform::Internet> installed_{internet_};
  NetAppStatus2* records_ = kUntouchedRecords;
  NetAppStatus* statuses_ = kUntouchedStatuses;
  std::int32_t count_ = kUntouchedCount;
};

TEST_F(SwitchesTest, ReadsTheListWithTheQueryInParameterOrder) {
  const std::string body = "{\"a1\":\"1\",\"a2\":\"0\",\"zz\":\"-3\"}";
  internet_.Expect(StampExchange("S1"));
  internet_.Expect(ApiExchange("get", false, "1", body, "S1"));

  ASSERT_EQ(GetStat2(0, CORVEL_W("u.ser")), 1);
  EXPECT_EQ(Switches(records_, count_),
            (std::vector<Switch>{{"a1", 1}, {"a2", 0}, {"zz", -3}}))
      << "in the server's order";

  const auto requests = internet_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string blob = Utf8(IdentityBlob());
  ASSERT_EQ(blob.rfind("&data=", 0), 0u) << blob;
  EXPECT_EQ(Utf8(requests[1].path), "/api.php?a=switch&m=get&stamp=S1&sign=" + Sign("S1", "u.ser") +
                                        "&qt=u%2Eser&app=app.one" + blob);
}

TEST_F(SwitchesTest, SetSendsTheStatusBeforeTheIdentityBlob) {
  struct Case {
    const char* name;
    std::int32_t (*call)();
    std::string status;
  };
  const Case cases[] = {
      {"enable true",
       [] { return IncrementEnableApp(CORVEL_W("app.one"), CORVEL_W("tok"), 1, 0); }, "1"},
      {"enable false",
       [] { return IncrementEnableApp(CORVEL_W("app.one"), CORVEL_W("tok"), 0, 0); }, "0"},
      {"enable counts its low byte only",
       [] { return IncrementEnableApp(CORVEL_W("app.one"), CORVEL_W("tok"), 0x100, 0); }, "0"},
      {"enable with other high bytes",
       [] { return IncrementEnableApp(CORVEL_W("app.one"), CORVEL_W("tok"), 0x7F000080, 0); }, "1"},
      {"status -5",
       [] { return IncrementEnableApp2(CORVEL_W("app.one"), CORVEL_W("tok"), -5, 0); }, "-5"},
      {"status 0",
       [] { return IncrementEnableApp2(CORVEL_W("app.one"), CORVEL_W("tok"), 0, 0); }, "0"},
      {"status 256 is a number, not a flag",
       [] { return IncrementEnableApp2(CORVEL_W("app.one"), CORVEL_W("tok"), 256, 0); }, "256"},
      {"lowest status",
       [] { return IncrementEnableApp2(CORVEL_W("app.one"), CORVEL_W("tok"), INT32_MIN, 0); },
       "-2147483648"},
  };
  HoldStamp();
  for (const Case& c : cases) {
    internet_.Expect(ApiExchange(c.name, false, "1", "", "S1"));
    EXPECT_EQ(c.call(), 1) << c.name;
    const auto requests = internet_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(Query(requests.back()), "a=switch&m=set&stamp=S1&sign=" + Sign("S1", "tok") +
                                          "&qt=tok&app=app.one&status=" + c.status +
                                          Utf8(IdentityBlob()))
        << c.name;
  }
}

TEST_F(SwitchesTest, HttpsFlagCountsItsLowByteAndKeepsHostAndPath) {
  struct Case {
    CorvelBool flag;
    bool https;
  };
  const Case cases[] = {{0, false}, {1, true}, {0x100, false}, {0x7FFFFF00, false}, {0x1FF, true},
                        {-1, true}};
  HoldStamp();
  std::optional<WString> first_path;
  for (const Case& c : cases) {
    // The exchange checks scheme flags, host and port.
    internet_.Expect(ApiExchange("flag", c.https, "1", "", "S1"));
    EXPECT_EQ(IncrementEnableApp(CORVEL_W("app.one"), CORVEL_W("tok"), 1, c.flag), 1) << c.flag;
    const WString path = internet_.requests().back().path;
    if (!first_path) first_path = path;
    EXPECT_EQ(Utf8(path), Utf8(*first_path)) << c.flag;
  }
}

TEST_F(SwitchesTest, ListReader) {
  struct Case {
    const char* name;
    std::string body;
    enum { kList, kUnreadable, kRefused } outcome;
    std::vector<Switch> list;
  };
  const std::string key300(300, 'k');
  const Case cases[] = {
      {"smallest readable reply, 9 bytes", "{\"a\":\"b\"}", Case::kList, {{"a", 0}}},
      {"8 bytes: empty value", "{\"a\":\"\"}", Case::kUnreadable, {}},
      {"8 bytes: bare digit", "{\"ab\":1}", Case::kUnreadable, {}},
      {"7 bytes", "{\"a\":1}", Case::kRefused, {}},
      {"empty object", "{}", Case::kRefused, {}},
      {"no body", "", Case::kRefused, {}},
      {"not an object", "[\"a\":\"1\"]", Case::kRefused, {}},
      {"no closing brace", "{\"a\":\"1\"} ", Case::kRefused, {}},
      {"three members in the server's order", "{\"z\":\"3\",\"a\":\"1\",\"m\":\"2\"}",
       Case::kList, {{"z", 3}, {"a", 1}, {"m", 2}}},
      {"quoted 7", "{\"s\":\"7\"}", Case::kList, {{"s", 7}}},
      {"quoted 0", "{\"s\":\"0\"}", Case::kList, {{"s", 0}}},
      {"non-numeric text", "{\"s\":\"on\"}", Case::kList, {{"s", 0}}},
      {"sign and leading blank", "{\"a\":\"-12\",\"b\":\"+5\",\"c\":\" 9\"}", Case::kList,
       {{"a", -12}, {"b", 5}, {"c", 9}}},
      {"digits up to the first other character", "{\"s\":\"7x1\"}", Case::kList, {{"s", 7}}},
      {"too large saturates", "{\"s\":\"99999999999\"}", Case::kList, {{"s", INT_MAX}}},
      {"a member without a colon spoils the rest", "{\"a\":\"1\",\"b\",\"c\":\"2\"}",
       Case::kUnreadable, {}},
      {"colon first", "{:\"abc\",\"a\":\"1\"}", Case::kUnreadable, {}},
      {"key too short", "{\"\":\"1\",\"a\":\"1\"}", Case::kUnreadable, {}},
      {"bare number value", "{\"a\":1,\"b\":\"2\"}", Case::kUnreadable, {}},
      {"bare three-digit number loses its ends", "{\"a\":123}", Case::kList, {{"a", 2}}},
      {"blank after the colon reads a wrong value", "{\"a\": \"1\"}", Case::kList, {{"a", 0}}},
      {"comma inside a value cuts it", "{\"a\":\"1,2\"}", Case::kUnreadable, {}},
      {"trailing comma", "{\"a\":\"1\",}", Case::kUnreadable, {}},
      {"the quotes are not checked", "{'a':'7'}", Case::kList, {{"a", 7}}},
      {"later colons belong to the value", "{\"a\":\"1:2\"}", Case::kList, {{"a", 1}}},
      {"Windows-1252 name", "{\"\xE9t\xE9\":\"1\"}", Case::kList, {{"\xC3\xA9t\xC3\xA9", 1}}},
      {"name of 300 characters is cut to 259", "{\"" + key300 + "\":\"4\"}", Case::kList,
       {{std::string(259, 'k'), 4}}},
      {"name of 259 characters is kept whole", "{\"" + key300.substr(0, 259) + "\":\"4\"}",
       Case::kList, {{std::string(259, 'k'), 4}}},
      {"name of 260 characters is cut to 259", "{\"" + key300.substr(0, 260) + "\":\"4\"}",
       Case::kList, {{std::string(259, 'k'), 4}}},
  };
  for (const Case& c : cases) {
    CIncrementRequest request;
    if (!c.body.empty()) SetBody(request, c.body);
    NetAppStatus2* records = kUntouchedRecords;
    std::int32_t count = kUntouchedCount;
    CountingHostHeap heap;
    std::int32_t result;
    {
      ScopedHostHeap installed(heap);
      result = ParseSwitchList(request, &records, &count);
    }
    // The host's array is taken only for a list whose every member reads.
    EXPECT_EQ(heap.allocations(), c.outcome == Case::kList ? 1u : 0u) << c.name;
    switch (c.outcome) {
      case Case::kList:
        ASSERT_EQ(result, 0) << c.name;
        EXPECT_EQ(heap.first_size(), c.list.size() * sizeof(NetAppStatus2)) << c.name;
        EXPECT_EQ(Switches(records, count), c.list) << c.name;
        for (std::int32_t i = 0; i < count; ++i) {
          EXPECT_EQ(records[i].name[CORVEL_TEXT_CHARS - 1], 0) << c.name << ": terminated";
        }
        FreeNetAppStatus2(records);
        break;
      case Case::kUnreadable:
        EXPECT_EQ(result, -1) << c.name;
        EXPECT_EQ(records, nullptr) << c.name;
        EXPECT_EQ(count, 0) << c.name;
        break;
      case Case::kRefused:
        EXPECT_EQ(result, -1) << c.name;
        EXPECT_EQ(records, kUntouchedRecords) << c.name << ": nothing written";
        EXPECT_EQ(count, kUntouchedCount) << c.name << ": nothing written";
        break;
    }
  }
}

TEST_F(SwitchesTest, ListReaderWithoutAPlaceForTheListWritesNothing) {
  CIncrementRequest request;
  SetBody(request, "{\"a\":\"1\"}");
  NetAppStatus2* records = kUntouchedRecords;
  std::int32_t count = kUntouchedCount;
  EXPECT_EQ(ParseSwitchList(request, nullptr, &count), -1);
  EXPECT_EQ(count, kUntouchedCount);
  EXPECT_EQ(ParseSwitchList(request, &records, nullptr), -1);
  EXPECT_EQ(records, kUntouchedRecords);
}

TEST_F(SwitchesTest, UnreadableListGivesErrAnswerWithNullAndZero) {
  HoldStamp();
  internet_.Expect(ApiExchange("long records", false, "1", "{\"a\":\"1\",\"b\"}", "S1"));
  EXPECT_EQ(GetStat2(), -2);
  EXPECT_EQ(records_, nullptr);
  EXPECT_EQ(count_, 0);

  // The short records come from the same list: the count is cleared with
  // it, and the caller's array pointer is written only on success.
  count_ = kUntouchedCount;
  internet_.Expect(ApiExchange("short records", false, "1", "{\"a\":1}x", "S1"));
  EXPECT_EQ(GetStat(), -2);
  EXPECT_EQ(statuses_, kUntouchedStatuses);
  EXPECT_EQ(count_, kUntouchedCount) << "a reply that is no object writes nothing";
  internet_.Expect(ApiExchange("short records", false, "1", "{\"a\":\"\"}", "S1"));
  EXPECT_EQ(GetStat(), -2);
  EXPECT_EQ(statuses_, kUntouchedStatuses);
  EXPECT_EQ(count_, 0);
}

TEST_F(SwitchesTest, MemoryRunningOutWhileFillingLeavesNoArrayBehind) {
  CIncrementRequest request;
  SetBody(request, "{\"a\":\"1\",\"b\":\"2\"}");
  NetAppStatus2* records = kUntouchedRecords;
  std::int32_t count = kUntouchedCount;
  CountingHostHeap heap;
  ScopedHostHeap installed(heap);
  int filled = 0;
  EXPECT_EQ(ParseFlatList(request, &records, &count,
                          [&filled](NetAppStatus2&, std::string_view, std::string_view) {
                            if (++filled == 2) throw std::bad_alloc();
                          }),
            -1);
  EXPECT_EQ(records, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(heap.allocations(), 1u);
  EXPECT_EQ(heap.live_blocks(), 0u);
}

TEST_F(SwitchesTest, ListWithoutMemoryForItsArrayGivesErrAnswerWithNullAndZero) {
  HoldStamp();
  CountingHostHeap heap;
  ScopedHostHeap installed(heap);
  heap.RefuseFrom(1);
  internet_.Expect(ApiExchange("long records", false, "1", "{\"a\":\"1\",\"b\":\"2\"}", "S1"));
  EXPECT_EQ(GetStat2(), -2);
  EXPECT_EQ(records_, nullptr);
  EXPECT_EQ(count_, 0);
  EXPECT_EQ(heap.refused(), 1u);

  // The short records need a second array, after the long ones were read.
  count_ = kUntouchedCount;
  heap.RefuseFrom(heap.allocations() + 2);
  internet_.Expect(ApiExchange("short records", false, "1", "{\"a\":\"1\"}", "S1"));
  EXPECT_EQ(GetStat(), -2);
  EXPECT_EQ(statuses_, kUntouchedStatuses);
  EXPECT_EQ(count_, 0);
  EXPECT_EQ(heap.refused(), 2u);
  EXPECT_EQ(heap.live_blocks(), 0u);
}

TEST_F(SwitchesTest, FailuresLeaveTheOutputsAlone) {
  const std::string body = "{\"a\":\"1\"}";
  struct Case {
    const char* name;
    Exchange exchange;
    std::int32_t result;
  };
  const Case cases[] = {
      {"HTTP 404", ApiExchange("404", false, "1", body, "S1").RespondWith(404), -1},
      {"no result header", ApiExchange("no result", false, "", body, "S1"), -2},
      {"wrong digest", ApiExchange("wrong", false, "1", body, "S9"), -3},
      {"no digest", ApiExchange("none", false, "1", body, "S1", false), -3},
      {"server code 3 passed on", ApiExchange("code 3", false, "3", body, "", false), 3},
      {"server code 500 passed on", ApiExchange("code 500", false, "500", "", "", false), 500},
  };
  HoldStamp();
  for (const Case& c : cases) {
    internet_.Expect(c.exchange);
    EXPECT_EQ(GetStat2(), c.result) << c.name;
    EXPECT_EQ(records_, kUntouchedRecords) << c.name;
    EXPECT_EQ(count_, kUntouchedCount) << c.name;
    internet_.Expect(c.exchange);
    EXPECT_EQ(GetStat(), c.result) << c.name << " (short records)";
    EXPECT_EQ(statuses_, kUntouchedStatuses) << c.name;
    EXPECT_EQ(count_, kUntouchedCount) << c.name;
  }
}

TEST_F(SwitchesTest, NullOutputsStillSendTheRequestAndGiveErrAnswer) {
  const std::string body = "{\"a\":\"1\"}";
  HoldStamp();
  struct Case {
    const char* name;
    std::int32_t (*call)(NetAppStatus2** records, NetAppStatus** statuses, std::int32_t* count);
    bool pass_count;
  };
  const Case cases[] = {
      {"long records, no array",
       [](NetAppStatus2**, NetAppStatus**, std::int32_t* count) {
         return IncrementGetAppStat2(CORVEL_W("a"), CORVEL_W("t"), nullptr, count, 0);
       },
       true},
      {"long records, no count",
       [](NetAppStatus2** records, NetAppStatus**, std::int32_t*) {
         return IncrementGetAppStat2(CORVEL_W("a"), CORVEL_W("t"), records, nullptr, 0);
       },
       false},
      {"short records, no array",
       [](NetAppStatus2**, NetAppStatus**, std::int32_t* count) {
         return IncrementGetAppStat(CORVEL_W("a"), CORVEL_W("t"), nullptr, count, 0);
       },
       true},
      {"short records, no count",
       [](NetAppStatus2**, NetAppStatus** statuses, std::int32_t*) {
         return IncrementGetAppStat(CORVEL_W("a"), CORVEL_W("t"), statuses, nullptr, 0);
       },
       false},
      {"short records, neither",
       [](NetAppStatus2**, NetAppStatus**, std::int32_t*) {
         return IncrementGetAppStat(CORVEL_W("a"), CORVEL_W("t"), nullptr, nullptr, 0);
       },
       false},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    internet_.Expect(ApiExchange(c.name, false, "1", body, "S1"));
    EXPECT_EQ(c.call(&records_, &statuses_, &count_), -2) << c.name;
    EXPECT_EQ(internet_.requests().size(), ++sent) << c.name << ": the request went";
    EXPECT_EQ(records_, kUntouchedRecords) << c.name;
    EXPECT_EQ(statuses_, kUntouchedStatuses) << c.name;
    EXPECT_EQ(count_, kUntouchedCount) << c.name;
  }
}

TEST_F(SwitchesTest, ShortRecordsAreEnabledWhenTheStatusIsNotZero) {
  HoldStamp();
  internet_.Expect(
      ApiExchange("list", true, "1", "{\"seven\":\"7\",\"zero\":\"0\",\"minus\":\"-1\"}", "S1"));
  ASSERT_EQ(GetStat(1), 1);
  ASSERT_EQ(count_, 3);
  const struct {
    const char* name;
    std::uint8_t enabled;
  } expected[] = {{"seven", 1}, {"zero", 0}, {"minus", 1}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Utf8(statuses_[i].name), expected[i].name) << i;
    EXPECT_EQ(statuses_[i].enabled, expected[i].enabled) << expected[i].name;
    EXPECT_EQ(statuses_[i].padding, 0) << expected[i].name;
  }
  static_assert(sizeof(NetAppStatus) == 522);
}

TEST_F(SwitchesTest, ThirdExpiryInARowGivesErrAnswerAfterThreeRequests) {
  const auto expire_three_times = [this] {
    for (const char* stamp : {"S2", "S3", "S4"}) {
      internet_.Expect(ApiExchange(stamp, false, "1002",
                                      std::string("{\"stamp\":\"") + stamp + "\"}", "", false));
    }
  };
  HoldStamp();
  expire_three_times();
  EXPECT_EQ(GetStat2(), -2);
  EXPECT_EQ(internet_.requests().size(), 3u);
  EXPECT_EQ(records_, kUntouchedRecords);
  EXPECT_EQ(count_, kUntouchedCount);
  EXPECT_EQ(TheServerStamp().Get(), CORVEL_W("S4")) << "the last stamp received";

  expire_three_times();
  EXPECT_EQ(IncrementEnableApp2(CORVEL_W("a"), CORVEL_W("t"), 4, 0), -2);
  EXPECT_EQ(internet_.requests().size(), 6u);
}

TEST_F(SwitchesTest, RetryAfterAnExpirySignsWithTheRenewedStamp) {
  HoldStamp();
  const std::string body = "{\"a\":\"5\"}";
  internet_.Expect(ApiExchange("expired", false, "1002", "{\"stamp\":\"S2\"}", "", false));
  internet_.Expect(ApiExchange("retry", false, "1", body, "S2"));
  ASSERT_EQ(GetStat2(0, CORVEL_W("tok")), 1);
  EXPECT_EQ(Switches(records_, count_), (std::vector<Switch>{{"a", 5}}));

  const auto requests = internet_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string blob = Utf8(IdentityBlob());
  EXPECT_EQ(Query(requests[0]),
            "a=switch&m=get&stamp=S1&sign=" + Sign("S1", "tok") + "&qt=tok&app=app.one" + blob);
  EXPECT_EQ(Query(requests[1]),
            "a=switch&m=get&stamp=S2&sign=" + Sign("S2", "tok") + "&qt=tok&app=app.one" + blob);
}

TEST_F(SwitchesTest, StampGateFailureIsTheResultAndNothingElseHappens) {
  internet_.Expect(StampExchange("x").RespondWith(503));
  EXPECT_EQ(GetStat2(), -1);
  EXPECT_EQ(records_, kUntouchedRecords);
  EXPECT_EQ(count_, kUntouchedCount);
  EXPECT_EQ(info_.os_version_calls(), 0) << "no identity blob either";
  EXPECT_EQ(internet_.requests().size(), 1u);
}

TEST_F(SwitchesTest, NullAppIdentifierOrTokenSendsNothing) {
  HoldStamp();
  EXPECT_EQ(IncrementEnableApp(nullptr, CORVEL_W("t"), 1, 0), -2);
  EXPECT_EQ(IncrementEnableApp2(CORVEL_W("a"), nullptr, 1, 0), -2);
  EXPECT_EQ(IncrementGetAppStat(nullptr, CORVEL_W("t"), &statuses_, &count_, 0), -2);
  EXPECT_EQ(IncrementGetAppStat2(CORVEL_W("a"), nullptr, &records_, &count_, 0), -2);
  EXPECT_TRUE(internet_.requests().empty());
  EXPECT_EQ(records_, kUntouchedRecords);
  EXPECT_EQ(statuses_, kUntouchedStatuses);
  EXPECT_EQ(count_, kUntouchedCount);
}

TEST_F(SwitchesTest, LongAppIdentifierIsSentWholeOrRefusedNeverCut) {
  HoldStamp();
  const WString long_id(3000, 'q');
  internet_.Expect(ApiExchange("long", false, "1", "", "S1"));
  EXPECT_EQ(IncrementEnableApp(long_id.c_str(), CORVEL_W("tok"), 1, 0), 1);
  ASSERT_EQ(internet_.requests().size(), 1u);
  EXPECT_EQ(Query(internet_.requests()[0]), "a=switch&m=set&stamp=S1&sign=" + Sign("S1", "tok") +
                                                "&qt=tok&app=" + Utf8(long_id) + "&status=1" +
                                                Utf8(IdentityBlob()));

  // Too long for any URL the transfer carries: no exchange at all.
  const WString longer(20000, 'q');
  EXPECT_EQ(IncrementGetAppStat2(longer.c_str(), CORVEL_W("tok"), &records_, &count_, 0), -1);
  EXPECT_EQ(internet_.requests().size(), 1u);
  EXPECT_EQ(records_, kUntouchedRecords);
}

TEST_F(SwitchesTest, TwoThreadsAtOnceSendTheSameIdentityBlob) {
  HoldStamp();
  // The blob is built only once both threads have started their calls.
  std::atomic<int> started{0};
  info_.before_os_version = [&started] {
    while (started.load() < 2) std::this_thread::yield();
  };
  internet_.Expect(ApiExchange("one", false, "1", "", "S1"));
  internet_.Expect(ApiExchange("two", false, "1", "", "S1"));
  std::int32_t first = 0, second = 0;
  std::thread a([&] {
    ++started;
    first = IncrementEnableApp(CORVEL_W("a"), CORVEL_W("t"), 1, 0);
  });
  std::thread b([&] {
    ++started;
    second = IncrementEnableApp(CORVEL_W("a"), CORVEL_W("t"), 0, 0);
  });
  a.join();
  b.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(info_.os_version_calls(), 1);
  const auto requests = internet_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string blob = Utf8(IdentityBlob());
  for (const auto& request : requests) {
    const std::string query = Query(request);
    ASSERT_GE(query.size(), blob.size());
    EXPECT_EQ(query.substr(query.size() - blob.size()), blob);
  }
}

}  // namespace
}  // namespace corvel
