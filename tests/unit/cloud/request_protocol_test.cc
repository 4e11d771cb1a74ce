#include "cloud/request_protocol.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "fakes/fake_system.h"
#include "support/json_text.h"
#include "support/md5.h"
#include "support/strings.h"

namespace corvel {
namespace {

TEST(ExtractJsonValueTest, ReadsOnlyTheStrictOneMemberForm) {
  struct Case {
    const char* name;
    std::string body;
    std::string key;
    int result;
    std::string value;
  };
  const Case cases[] = {
      {"one member", R"({"stamp":"abc"})", "stamp", 0, "abc"},
      {"one character value", R"({"stamp":"x"})", "stamp", 0, "x"},
      {"further members become part of the value", R"({"stamp":"abc","x":"y"})", "stamp", 0,
       R"(abc","x":"y)"},
      {"value holding quote-colon-quote", R"({"stamp":"a":"b"})", "stamp", 0, R"(a":"b)"},
      {"blank after the brace", R"({ "stamp":"abc"})", "stamp", -1, ""},
      {"empty value", R"({"stamp":""})", "stamp", -1, ""},
      {"line break after the body", "{\"stamp\":\"abc\"}\n", "stamp", -1, ""},
      {"other key", R"({"version":"7"})", "stamp", -1, ""},
      {"key as a prefix of the member", R"({"ver":"7"})", "version", -1, ""},
      {"number value", R"({"stamp":5})", "stamp", -1, ""},
      {"value holding quote-brace", R"({"stamp":"a"}b"})", "stamp", -1, ""},
      {"empty body", "", "stamp", -1, ""},
      {"too short", R"("})", "stamp", -1, ""},
  };
  for (const Case& c : cases) {
    std::string value = "untouched";
    EXPECT_EQ(ExtractJsonValue(c.body, c.key, value), c.result) << c.name;
    EXPECT_EQ(value, c.result == 0 ? c.value : "untouched") << c.name;
  }
}

class SignedRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { TheServerStamp().Replace(CORVEL_W("S1")); }
  void TearDown() override { TheServerStamp().ClearForTesting(); }
};

TEST_F(SignedRequestTest, SignCoversStampTokenAndStampWithoutItsLastCharacter) {
  CIncrementRequest request;
  ComputeSign(request, CORVEL_W("a%2Bb"));
  // S1, then the token with its escapes undone, then S1 without its "1".
  EXPECT_EQ(request.sign, CMd5(std::string("S1a+bS")).HexDigest());
  EXPECT_EQ(request.sign, "1093a0350d20c0a812199b2fcab8c8d4");
  EXPECT_EQ(request.stamp, CORVEL_W("S1"));
}

TEST_F(SignedRequestTest, PlainAndEscapedFullStopSignAlike) {
  CIncrementRequest plain, escaped;
  ComputeSign(plain, NormalizeUserToken(CORVEL_W("user.name")));
  ComputeSign(escaped, NormalizeUserToken(CORVEL_W("user%2Ename")));
  EXPECT_EQ(plain.sign, escaped.sign);
}

TEST_F(SignedRequestTest, RequestKeepsTheStampItWasSignedWith) {
  CIncrementRequest request;
  ComputeSign(request, CORVEL_W("t"));
  TheServerStamp().Replace(CORVEL_W("S2"));
  EXPECT_EQ(request.stamp, CORVEL_W("S1"));
}

TEST(ServerStampTest, SetIfEmptyKeepsTheFirstStamp) {
  ServerStamp& stamp = TheServerStamp();
  stamp.ClearForTesting();
  EXPECT_TRUE(stamp.SetIfEmpty(CORVEL_W("first")));
  EXPECT_FALSE(stamp.SetIfEmpty(CORVEL_W("second")));
  EXPECT_EQ(stamp.Get(), CORVEL_W("first"));
  stamp.Replace(CORVEL_W("renewed"));
  EXPECT_EQ(stamp.Get(), CORVEL_W("renewed"));
  stamp.ClearForTesting();
}

TEST(ServerStampTest, ReadersNeverSeeAReplacementHalfDone) {
  ServerStamp& stamp = TheServerStamp();
  const WString a(64, 'a'), b(64, 'b');
  stamp.Replace(a);
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) stamp.Replace(i % 2 ? a : b);
  });
  for (int i = 0; i < 20000; ++i) {
    const WString seen = stamp.Get();
    ASSERT_TRUE(seen == a || seen == b) << "iteration " << i;
  }
  writer.join();
  stamp.ClearForTesting();
}

class RequestNumberTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRequestNumbersForTesting(); }
  void TearDown() override { ResetRequestNumbersForTesting(); }
  fakes::FakeSystem system_;
  fakes::ScopedService<platform::System> installed_system_{system_};
};

TEST_F(RequestNumberTest, FirstDrawSeedsFromTimeSlotAndTickCount) {
  system_.thread_id = 10007;  // slot 7
  system_.unix_time = 1700000000;
  system_.tick = 100000;
  // seed 1700000000 + 7 + 100000, then two draws of rand() per number
  EXPECT_EQ(NextRequestNumber(), 1793289768);
  EXPECT_EQ(NextRequestNumber(), 1358637389);
}

TEST_F(RequestNumberTest, ThreadInATakenSlotDrawsUnseeded) {
  system_.thread_id = 7;
  NextRequestNumber();
  // Another thread whose identifier falls in slot 7 finds the flag set and
  // starts from the generator's initial state.
  std::int32_t other = 0;
  std::thread([&] {
    system_.thread_id = 20007;
    other = NextRequestNumber();
  }).join();
  EXPECT_EQ(other, 2705443);
}

TEST_F(RequestNumberTest, VtIsTheDrawDividedByTenPlusOne) {
  system_.thread_id = 3;
  NextRequestNumber();  // takes slot 3
  std::int32_t vt = 0;
  std::thread([&] { vt = NextVt(); }).join();  // unseeded draw 2705443
  EXPECT_EQ(vt, 270545);
}

TEST(DataApiEndpointTest, SchemeHostPortAndPath) {
  // The port is written only when it is not the scheme's default.
  const auto expected = [](const char* scheme, std::uint16_t port, std::uint16_t usual) {
    std::string url = std::string(scheme) + "://" + WideToAnsi(config::kApiHost);
    if (port != usual) url += ":" + std::to_string(port);
    return AnsiToWide(url + "/api.php?");
  };
  EXPECT_EQ(DataApiEndpoint(false), expected("http", config::kApiHttpPort, 80));
  EXPECT_EQ(DataApiEndpoint(true), expected("https", config::kApiHttpsPort, 443));
}

TEST(HostNameTest, KeptOnceKnownAndAskedAgainAfterAFailure) {
  fakes::FakeSystem system;
  fakes::ScopedService<platform::System> installed_system(system);
  ClearHostNameForTesting();
  system.host_name_result = -1;
  RefreshHostName();
  EXPECT_EQ(StoredHostName(), "");
  system.host_name_result = 0;
  RefreshHostName();
  EXPECT_EQ(StoredHostName(), "PC1");
  system.host_name = "PC2";
  RefreshHostName();
  EXPECT_EQ(StoredHostName(), "PC1");
  EXPECT_EQ(system.host_name_calls, 2);
  ClearHostNameForTesting();
}

}  // namespace
}  // namespace corvel
