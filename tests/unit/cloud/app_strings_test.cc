// The string exports end to end over a scripted WinINet, and the reader of
// the server's string lists.
#include "cloud/app_strings.h"

#include <cstring>
#include <string>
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
using fakes::Utf8;

using Pairs = std::vector<std::pair<std::string, std::string>>;  // name, value

Pairs Strings(const NetAppString* records, std::int32_t count) {
  Pairs out;
  for (std::int32_t i = 0; i < count; ++i) {
    out.emplace_back(Utf8(records[i].name), Utf8(records[i].value));
  }
  return out;
}

void SetBody(CIncrementRequest& request, const std::string& body) {
  request.body.reset(new char[body.size() + 1]);
  std::memcpy(request.body.get(), body.data(), body.size());
  request.body[body.size()] = '\0';
  request.bodyLength = static_cast<std::int32_t>(body.size());
}

NetAppString* const kUntouchedStrings = reinterpret_cast<NetAppString*>(std::uintptr_t{0x40});
constexpr std::int32_t kUntouchedCount = -7;

class AppStringsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetIdentityBlobForTesting();
    TheServerStamp().Replace(CORVEL_W("S1"));
  }
  void TearDown() override {
    internet_.VerifyAllUsedAndClosed();
    TheServerStamp().ClearForTesting();
    if (strings_ != kUntouchedStrings) FreeNetAppStatus3(strings_);
  }

  std::int32_t GetStrings(CorvelBool https = 0) {
    return IncrementGetAppString(CORVEL_W("app.one"), CORVEL_W("tok"), &strings_, &count_, https);
  }

  fakes::FakeSystem system_;
  fakes::ScopedService<platform::System> installed_system_{system_};
  fakes::FakeSystemInfo info_;
  fakes::ScopedService<platform::SystemInfo> installed_info_{info_};
  fakes::FakeInternet internet_;
  fakes::ScopedService<platform::Internet> installed_{internet_};
  NetAppString* strings_ = kUntouchedStrings;
  std::int32_t count_ = kUntouchedCount;
};

TEST_F(AppStringsTest, SetSendsTheHostsTextsUnchangedAndNoIdentityBlob) {
  struct Case {
    const char* name;
    WString value;
    WString digest;
  };
  const Case cases[] = {
      {"escaped by the host", CORVEL_W("a%20b%26c"), CORVEL_W("0cc175b9c0f1b6a831c399e269772661")},
      {"raw query text stays raw", CORVEL_W("x&y=1"), CORVEL_W("d.i.g")},
      {"empty texts", WString(), WString()},
      {"a long value", WString(3000, 'v'), CORVEL_W("d")},
  };
  for (const Case& c : cases) {
    internet_.Expect(ApiExchange(c.name, false, "1", "", "S1"));
    EXPECT_EQ(IncrementSetAppString(CORVEL_W("app.one"), CORVEL_W("u.ser"), c.value.c_str(),
                                    c.digest.c_str(), 0),
              1)
        << c.name;
    EXPECT_EQ(Utf8(internet_.requests().back().path),
              "/api.php?a=switch&m=set&stamp=S1&sign=" + Sign("S1", "u.ser") +
                  "&qt=u%2Eser&app=app.one&status=" + Utf8(c.value) + "&md5=" + Utf8(c.digest))
        << c.name;
  }
  EXPECT_EQ(info_.os_version_calls(), 0);
  EXPECT_EQ(IdentityBlob(), WString()) << "the string operations build no blob";
}

TEST_F(AppStringsTest, GetReadsNamesAndValuesAsTextInTheServersOrder) {
  internet_.Expect(
      ApiExchange("get", true, "1", "{\"alpha\":\"hello\",\"beta\":\"42\"}", "S1"));
  ASSERT_EQ(GetStrings(1), 1);
  EXPECT_EQ(Strings(strings_, count_), (Pairs{{"alpha", "hello"}, {"beta", "42"}}));
  EXPECT_EQ(Query(internet_.requests()[0]),
            "a=switch&m=get&stamp=S1&sign=" + Sign("S1", "tok") + "&qt=tok&app=app.one")
      << "nothing after the app identifier";
  EXPECT_EQ(info_.os_version_calls(), 0);
}

TEST_F(AppStringsTest, HttpsFalseUsesPlainHttpWithTheSamePath) {
  const std::string body = "{\"a\":\"b\"}";
  internet_.Expect(ApiExchange("https", true, "1", body, "S1"));
  internet_.Expect(ApiExchange("http", false, "1", body, "S1"));
  internet_.Expect(ApiExchange("low byte only", false, "1", body, "S1"));
  ASSERT_EQ(GetStrings(1), 1);
  FreeNetAppStatus3(strings_);
  strings_ = kUntouchedStrings;
  ASSERT_EQ(GetStrings(0), 1);
  FreeNetAppStatus3(strings_);
  strings_ = kUntouchedStrings;
  ASSERT_EQ(GetStrings(0x200), 1);
  const auto requests = internet_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, requests[1].path);
  EXPECT_EQ(requests[1].path, requests[2].path);
}

TEST_F(AppStringsTest, ListReader) {
  struct Case {
    const char* name;
    std::string body;
    enum { kList, kUnreadable, kRefused } outcome;
    Pairs list;
  };
  const std::string long300(300, 'x');
  const Case cases[] = {
      {"smallest readable reply", "{\"a\":\"b\"}", Case::kList, {{"a", "b"}}},
      {"empty value", "{\"alpha\":\"hello\",\"beta\":\"\"}", Case::kUnreadable, {}},
      {"7 bytes", "{\"a\":1}", Case::kRefused, {}},
      {"not an object", "\"a\":\"bcdef\"", Case::kRefused, {}},
      {"comma inside a value", "{\"a\":\"x,y\"}", Case::kUnreadable, {}},
      {"a comma that leaves a piece without a colon", "{\"a\":\"xy\",\"z\",\"b\":\"c\"}",
       Case::kUnreadable, {}},
      {"numbers stay text", "{\"n\":\"-042\"}", Case::kList, {{"n", "-042"}}},
      {"later colons belong to the value", "{\"u\":\"http://h\"}", Case::kList,
       {{"u", "http://h"}}},
      {"Windows-1252 text", "{\"k\":\"\xE4\x80\"}", Case::kList, {{"k", "\xC3\xA4\xE2\x82\xAC"}}},
      {"name and value of 300 characters are cut to 259",
       "{\"" + long300 + "\":\"" + long300 + "\"}", Case::kList,
       {{std::string(259, 'x'), std::string(259, 'x')}}},
      {"a value of 260 characters is cut to 259", "{\"k\":\"" + long300.substr(0, 260) + "\"}",
       Case::kList, {{"k", std::string(259, 'x')}}},
  };
  for (const Case& c : cases) {
    CIncrementRequest request;
    SetBody(request, c.body);
    NetAppString* strings = kUntouchedStrings;
    std::int32_t count = kUntouchedCount;
    CountingHostHeap heap;
    std::int32_t result;
    {
      ScopedHostHeap installed(heap);
      result = ParseStringList(request, &strings, &count);
    }
    // One array, and only for a list whose every member reads.
    EXPECT_EQ(heap.allocations(), c.outcome == Case::kList ? 1u : 0u) << c.name;
    switch (c.outcome) {
      case Case::kList:
        ASSERT_EQ(result, 0) << c.name;
        EXPECT_EQ(Strings(strings, count), c.list) << c.name;
        for (std::int32_t i = 0; i < count; ++i) {
          EXPECT_EQ(strings[i].name[CORVEL_TEXT_CHARS - 1], 0) << c.name;
          EXPECT_EQ(strings[i].value[CORVEL_TEXT_CHARS - 1], 0) << c.name;
        }
        FreeNetAppStatus3(strings);
        break;
      case Case::kUnreadable:
        EXPECT_EQ(result, -1) << c.name;
        EXPECT_EQ(strings, nullptr) << c.name;
        EXPECT_EQ(count, 0) << c.name;
        break;
      case Case::kRefused:
        EXPECT_EQ(result, -1) << c.name;
        EXPECT_EQ(strings, kUntouchedStrings) << c.name;
        EXPECT_EQ(count, kUntouchedCount) << c.name;
        break;
    }
  }
}

TEST_F(AppStringsTest, UnreadableListGivesErrAnswerWithNullAndZero) {
  internet_.Expect(ApiExchange("empty value", false, "1", "{\"a\":\"\",\"b\":\"c\"}", "S1"));
  EXPECT_EQ(GetStrings(), -2);
  EXPECT_EQ(strings_, nullptr);
  EXPECT_EQ(count_, 0);
}

TEST_F(AppStringsTest, ListWithoutMemoryForItsArrayGivesErrAnswerWithNullAndZero) {
  CountingHostHeap heap;
  ScopedHostHeap installed(heap);
  heap.RefuseFrom(1);
  internet_.Expect(ApiExchange("readable list", false, "1", "{\"a\":\"b\"}", "S1"));
  EXPECT_EQ(GetStrings(), -2);
  EXPECT_EQ(strings_, nullptr);
  EXPECT_EQ(count_, 0);
  EXPECT_EQ(heap.refused(), 1u);
}

TEST_F(AppStringsTest, FailuresLeaveTheOutputsAlone) {
  const std::string body = "{\"a\":\"b\"}";
  struct Case {
    const char* name;
    Exchange exchange;
    std::int32_t result;
  };
  const Case cases[] = {
      {"HTTP 500", ApiExchange("500", false, "1", body, "S1").RespondWith(500), -1},
      {"no result header", ApiExchange("no result", false, "", body, "S1"), -2},
      {"wrong digest", ApiExchange("wrong", false, "1", body, "S2"), -3},
      {"server code 2 passed on", ApiExchange("code 2", false, "2", body, "", false), 2},
  };
  for (const Case& c : cases) {
    internet_.Expect(c.exchange);
    EXPECT_EQ(GetStrings(), c.result) << c.name;
    EXPECT_EQ(strings_, kUntouchedStrings) << c.name;
    EXPECT_EQ(count_, kUntouchedCount) << c.name;
  }
}

TEST_F(AppStringsTest, NullOutputsStillSendTheRequestAndGiveErrAnswer) {
  const std::string body = "{\"a\":\"b\"}";
  internet_.Expect(ApiExchange("no array", false, "1", body, "S1"));
  internet_.Expect(ApiExchange("no count", false, "1", body, "S1"));
  EXPECT_EQ(IncrementGetAppString(CORVEL_W("a"), CORVEL_W("t"), nullptr, &count_, 0), -2);
  EXPECT_EQ(IncrementGetAppString(CORVEL_W("a"), CORVEL_W("t"), &strings_, nullptr, 0), -2);
  EXPECT_EQ(internet_.requests().size(), 2u);
  EXPECT_EQ(strings_, kUntouchedStrings);
  EXPECT_EQ(count_, kUntouchedCount);
}

TEST_F(AppStringsTest, NullArgumentsSendNothing) {
  EXPECT_EQ(IncrementSetAppString(nullptr, CORVEL_W("t"), CORVEL_W("v"), CORVEL_W("d"), 0), -2);
  EXPECT_EQ(IncrementSetAppString(CORVEL_W("a"), nullptr, CORVEL_W("v"), CORVEL_W("d"), 0), -2);
  EXPECT_EQ(IncrementSetAppString(CORVEL_W("a"), CORVEL_W("t"), nullptr, CORVEL_W("d"), 0), -2)
      << "a missing text would overwrite the stored one";
  EXPECT_EQ(IncrementSetAppString(CORVEL_W("a"), CORVEL_W("t"), CORVEL_W("v"), nullptr, 0), -2);
  EXPECT_EQ(IncrementGetAppString(nullptr, CORVEL_W("t"), &strings_, &count_, 0), -2);
  EXPECT_TRUE(internet_.requests().empty());
}

TEST_F(AppStringsTest, StampExpiryRetriesAtMostThreeRequests) {
  for (const char* stamp : {"S2", "S3", "S4"}) {
    internet_.Expect(ApiExchange(stamp, false, "1002",
                                    std::string("{\"stamp\":\"") + stamp + "\"}", "", false));
  }
  EXPECT_EQ(IncrementSetAppString(CORVEL_W("a"), CORVEL_W("t"), CORVEL_W("v"), CORVEL_W("d"), 0),
            -2);
  EXPECT_EQ(internet_.requests().size(), 3u);

  internet_.Expect(ApiExchange("expired", false, "1002", "{\"stamp\":\"S5\"}", "", false));
  internet_.Expect(ApiExchange("retry", false, "1", "{\"k\":\"v\"}", "S5"));
  ASSERT_EQ(GetStrings(), 1);
  EXPECT_EQ(Strings(strings_, count_), (Pairs{{"k", "v"}}));
  const auto requests = internet_.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(Query(requests[4]),
            "a=switch&m=get&stamp=S5&sign=" + Sign("S5", "tok") + "&qt=tok&app=app.one");
}

}  // namespace
}  // namespace corvel
