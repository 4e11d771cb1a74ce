// GetUserKey through the export, the two form POSTs and the data-protection
// service, over scripted fakes.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/user_key.h"
#include "config/settings.h"
#include "corvel/corvel.h"
#include "fakes/fake_data_protection.h"
#include "fakes/fake_internet.h"
#include "support/base64.h"
#include "support/json_text.h"
#include "platform/internet.h"
#include "support/md5.h"

namespace corvel {
namespace {

using fakes::Exchange;

constexpr std::uint32_t kKeyFlags =
    platform::kInternetFlagReload | platform::kInternetFlagNoCacheWrite |
    platform::kInternetFlagKeepConnection | platform::kInternetFlagNoCookies |
    platform::kInternetFlagNoAuth | platform::kInternetFlagNoUi | platform::kInternetFlagSecure;

std::string Md5(const std::string& text) { return CMd5(text).HexDigest(); }
std::string Tail(const std::string& stamp) { return stamp.substr(0, stamp.size() - 1); }

std::string Base64(const std::string& bytes) {
  return bytes.empty() ? std::string() : *Base64Encode(bytes.data(), bytes.size());
}

// UTF-16LE of ASCII text with its terminator: what the key's wide text is.
std::string WideBytes(const std::string& ascii) {
  std::string out;
  for (char c : ascii + '\0') {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

Exchange FormPost(const std::string& name, const std::string& body) {
  Exchange e = Exchange::Post(config::kApiHost, config::kApiHttpsPort, CORVEL_W("/api.php"), body)
                   .Named(name);
  e.flags = kKeyFlags;
  return e;
}

// The stamp answer: a result, and a digest of the bare body.
Exchange StampAnswer(const std::string& stamp_body, const std::string& result = "1") {
  Exchange e = FormPost("stamp", "a=common&m=stamp").RespondWith(200, stamp_body);
  if (!result.empty()) e.WithHeader("API-RESULT", result);
  e.WithHeader("API-VERIFY", Md5(stamp_body));
  return e;
}

std::string KeyRequestBody(const std::string& stamp, const std::string& sent_token,
                           const std::string& signed_token) {
  return "a=thirdkey&m=get&qt=" + sent_token + "&sign=" +
         Md5(stamp + signed_token + Tail(stamp)) + "&stamp=" + stamp;
}

// The key answer over `stamp`, with the digest of the data calls' shape.
Exchange KeyAnswer(const std::string& stamp, const std::string& body,
                   const std::string& request_body, const std::string& result = "1") {
  Exchange e = FormPost("key", request_body).RespondWith(200, body);
  if (!result.empty()) e.WithHeader("API-RESULT", result);
  e.WithHeader("API-VERIFY", Md5(stamp + body + Tail(stamp)));
  return e;
}

std::string KeyBody(const std::string& key) { return "{\"key\":\"" + Base64(key) + "\"}"; }

class UserKeyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    internet_.VerifyAllUsedAndClosed();
    EXPECT_EQ(protection_.outstanding(), 0u);
  }

  // The usual two exchanges for token "user1", stamp "ST1" and `key_body`.
  void ExpectExchanges(const std::string& key_body) {
    internet_.Expect(StampAnswer("{\"stamp\":\"ST1\"}"));
    internet_.Expect(KeyAnswer("ST1", key_body, KeyRequestBody("ST1", "user1", "user1")));
  }

  std::int32_t Call(const WChar* token = CORVEL_W("user1")) {
    std::memset(buffer_, 'Z', sizeof(buffer_));
    return GetUserKey(token, buffer_, static_cast<std::int32_t>(sizeof(buffer_)));
  }

  // The text handed back, decoded and unwrapped: the bytes given to the
  // data-protection service.
  std::string Protected() const {
    const auto blob = Base64Decode(buffer_);
    if (!blob) return "not Base64: " + std::string(buffer_);
    const auto data = fakes::FakeDataProtection::Unwrap(*blob);
    return data ? *data : "not a blob";
  }

  fakes::FakeInternet internet_;
  fakes::ScopedService<platform::Internet> installed_{internet_};
  fakes::FakeDataProtection protection_;
  fakes::ScopedService<platform::DataProtection> installed_protection_{protection_};
  char buffer_[2048];
};

TEST_F(UserKeyTest, FetchesStampThenKeyAndHandsBackTheProtectedWideKey) {
  ExpectExchanges(KeyBody("secret-key-42"));
  ASSERT_EQ(Call(), CORVEL_KEY_WRITTEN);
  EXPECT_EQ(Protected(), WideBytes("secret-key-42"));
  const auto calls = protection_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].flags, 0u) << "for the current user";
  EXPECT_EQ(std::strlen(buffer_) % 4, 0u);

  const auto requests = internet_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.version, WString(CORVEL_W("HTTP/1.0")));
    EXPECT_EQ(fakes::Utf8(request.send_headers.value_or(WString())),
              "Content-Type: application/x-www-form-urlencoded\r\n");
  }
  const auto roots = internet_.roots();
  ASSERT_EQ(roots.size(), 2u) << "a root handle of its own for each exchange";
  EXPECT_EQ(fakes::Utf8(roots[0].agent.value_or(WString())),
            "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1; Trident/4.0; .NET CLR 2.0.50727; "
            "Nimbrel)");
}

TEST_F(UserKeyTest, TokenIsUnescapedOnceAndEscapedAgainByTheForm) {
  internet_.Expect(StampAnswer("{\"stamp\":\"ST1\"}"));
  internet_.Expect(
      KeyAnswer("ST1", KeyBody("k"), KeyRequestBody("ST1", "a%2Bb%2Bc", "a+b+c")));
  EXPECT_EQ(Call(CORVEL_W("a%2Bb+c")), CORVEL_KEY_WRITTEN);
}

TEST_F(UserKeyTest, KeyEndsAtItsFirstZeroByte) {
  ExpectExchanges(KeyBody(std::string("ab\0cd", 5)));
  ASSERT_EQ(Call(), CORVEL_KEY_WRITTEN);
  EXPECT_EQ(Protected(), WideBytes("ab"));
  // An escaped zero character ends the Base64 text itself.
  ExpectExchanges("{\"key\":\"" + Base64("xyz") + "\\u0000junk\"}");
  ASSERT_EQ(Call(), CORVEL_KEY_WRITTEN);
  EXPECT_EQ(Protected(), WideBytes("xyz"));
}

TEST_F(UserKeyTest, EveryFailedCheckGivesKeyFailed) {
  const std::string stamp_ok = "{\"stamp\":\"ST1\"}";
  const std::string request_body = KeyRequestBody("ST1", "user1", "user1");
  const std::string key_ok = KeyBody("k1");
  struct Case {
    const char* name;
    std::vector<Exchange> exchanges;
  };
  Exchange stamp_500 = StampAnswer(stamp_ok);
  stamp_500.RespondWith(500, stamp_ok);
  Exchange stamp_wrong_digest = FormPost("stamp", "a=common&m=stamp").RespondWith(200, stamp_ok);
  stamp_wrong_digest.WithHeader("API-RESULT", "1").WithHeader("API-VERIFY", Md5(stamp_ok + "x"));
  Exchange stamp_no_digest = FormPost("stamp", "a=common&m=stamp").RespondWith(200, stamp_ok);
  stamp_no_digest.WithHeader("API-RESULT", "1");
  Exchange key_upper = FormPost("key", request_body).RespondWith(200, key_ok);
  std::string upper = Md5("ST1" + key_ok + "ST");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  key_upper.WithHeader("API-RESULT", "1").WithHeader("API-VERIFY", upper);
  Exchange key_302 = KeyAnswer("ST1", key_ok, request_body);
  key_302.RespondWith(302, key_ok);

  const Case cases[] = {
      {"stamp answer not 200", {stamp_500}},
      {"stamp result 01", {StampAnswer(stamp_ok, "01")}},
      {"stamp result 1002", {StampAnswer(stamp_ok, "1002")}},
      {"stamp without a result", {StampAnswer(stamp_ok, "")}},
      {"stamp with a wrong digest", {stamp_wrong_digest}},
      {"stamp without a digest", {stamp_no_digest}},
      {"stamp body not JSON", {StampAnswer("stamp=ST1")}},
      {"empty stamp, so no key exchange", {StampAnswer("{\"stamp\":\"\"}")}},
      {"stamp not a string", {StampAnswer("{\"stamp\":7}")}},
      {"key result 01", {StampAnswer(stamp_ok), KeyAnswer("ST1", key_ok, request_body, "01")}},
      {"key without a result", {StampAnswer(stamp_ok), KeyAnswer("ST1", key_ok, request_body, "")}},
      {"key digest in upper case", {StampAnswer(stamp_ok), key_upper}},
      {"key digest over another stamp",
       {StampAnswer(stamp_ok), KeyAnswer("ST2", key_ok, request_body)}},
      {"key answer not 200", {StampAnswer(stamp_ok), key_302}},
      {"key body not JSON", {StampAnswer(stamp_ok), KeyAnswer("ST1", "key=abc", request_body)}},
      {"key not Base64", {StampAnswer(stamp_ok), KeyAnswer("ST1", "{\"key\":\"abc\"}", request_body)}},
      {"key empty", {StampAnswer(stamp_ok), KeyAnswer("ST1", "{\"key\":\"\"}", request_body)}},
      {"key missing", {StampAnswer(stamp_ok), KeyAnswer("ST1", "{\"kee\":\"azE=\"}", request_body)}},
      {"key not a string", {StampAnswer(stamp_ok), KeyAnswer("ST1", "{\"key\":12}", request_body)}},
      {"key body an array", {StampAnswer(stamp_ok), KeyAnswer("ST1", "[\"azE=\"]", request_body)}},
  };
  for (const Case& c : cases) {
    for (const Exchange& e : c.exchanges) internet_.Expect(e);
    EXPECT_EQ(Call(), CORVEL_KEY_FAILED) << c.name;
    EXPECT_EQ(buffer_[0], 'Z') << c.name << ": buffer untouched";
    EXPECT_EQ(internet_.pending_steps(), 0u) << c.name;
  }
  EXPECT_TRUE(protection_.calls().empty());
}

// A key answer padded with blanks stays readable JSON: only its length decides.
TEST_F(UserKeyTest, KeyAnswerOfMoreThanFiveMebibytesGivesKeyFailed) {
  constexpr std::size_t kCeiling = 5 * 1024 * 1024;
  const std::string key = KeyBody("k1");
  const std::string request_body = KeyRequestBody("ST1", "user1", "user1");
  struct Case {
    const char* name;
    std::size_t size;
    std::int32_t result;
  };
  const Case cases[] = {
      {"exactly 5 MiB", kCeiling, CORVEL_KEY_WRITTEN},
      {"5 MiB and a byte", kCeiling + 1, CORVEL_KEY_FAILED},
  };
  for (const Case& c : cases) {
    const std::string body = key + std::string(c.size - key.size(), ' ');
    internet_.Expect(StampAnswer("{\"stamp\":\"ST1\"}"));
    internet_.Expect(KeyAnswer("ST1", body, request_body));
    EXPECT_EQ(Call(), c.result) << c.name;
    EXPECT_EQ(internet_.pending_steps(), 0u) << c.name;
  }
}

TEST_F(UserKeyTest, ProtectionFailuresGiveKeyFailed) {
  struct Case {
    const char* name;
    bool fail;
    std::size_t blob_size;
    std::int32_t result;
  };
  const Case cases[] = {
      {"service fails", true, 0, CORVEL_KEY_FAILED},
      {"blob of 1024 bytes", false, 1024, CORVEL_KEY_FAILED},
      {"blob of 1023 bytes", false, 1023, CORVEL_KEY_WRITTEN},
  };
  for (const Case& c : cases) {
    protection_.fail = c.fail;
    if (c.blob_size != 0) protection_.blob_size = c.blob_size;
    ExpectExchanges(KeyBody("k"));
    EXPECT_EQ(Call(), c.result) << c.name;
    if (c.result == CORVEL_KEY_WRITTEN) {
      EXPECT_EQ(Base64Decode(buffer_)->size(), c.blob_size) << c.name;
    }
  }
}

TEST_F(UserKeyTest, TextIsWrittenOnlyWhenItAndItsTerminatorFit) {
  // Blob sizes that end a Base64 text with two, one and no "=".
  for (std::size_t blob_size : {40u, 41u, 42u}) {
    protection_.blob_size = blob_size;
    const std::size_t length = 4 * ((blob_size + 2) / 3);
    for (std::size_t capacity : {length + 1, length}) {
      ExpectExchanges(KeyBody("k"));
      std::memset(buffer_, 'Z', sizeof(buffer_));
      const std::int32_t result =
          GetUserKey(CORVEL_W("user1"), buffer_, static_cast<std::int32_t>(capacity));
      if (capacity == length + 1) {
        EXPECT_EQ(result, CORVEL_KEY_WRITTEN) << blob_size;
        EXPECT_EQ(std::strlen(buffer_), length) << blob_size;
        EXPECT_EQ(buffer_[length + 1], 'Z') << blob_size << ": nothing past the terminator";
      } else {
        EXPECT_EQ(result, CORVEL_KEY_DOES_NOT_FIT) << blob_size;
        EXPECT_EQ(std::string(buffer_, 8), "ZZZZZZZZ") << blob_size << ": buffer untouched";
      }
    }
  }
}

TEST_F(UserKeyTest, NothingIsAskedForANullBufferOrNoCapacity) {
  EXPECT_EQ(GetUserKey(CORVEL_W("user1"), nullptr, 100), CORVEL_KEY_DOES_NOT_FIT);
  EXPECT_EQ(GetUserKey(CORVEL_W("user1"), buffer_, 0), CORVEL_KEY_DOES_NOT_FIT);
  EXPECT_EQ(GetUserKey(CORVEL_W("user1"), buffer_, -4), CORVEL_KEY_DOES_NOT_FIT);
  EXPECT_EQ(Call(nullptr), CORVEL_KEY_FAILED);
  EXPECT_TRUE(internet_.requests().empty());
  EXPECT_TRUE(internet_.roots().empty());
}

TEST_F(UserKeyTest, EmptyTokenStopsAfterTheStampExchange) {
  internet_.Expect(StampAnswer("{\"stamp\":\"ST1\"}"));
  EXPECT_EQ(Call(CORVEL_W("")), CORVEL_KEY_FAILED);
  EXPECT_EQ(internet_.requests().size(), 1u);
}

TEST_F(UserKeyTest, EveryCallFetchesTheKeyAfresh) {
  ExpectExchanges(KeyBody("first"));
  ExpectExchanges(KeyBody("second"));
  ASSERT_EQ(Call(), CORVEL_KEY_WRITTEN);
  EXPECT_EQ(Protected(), WideBytes("first"));
  ASSERT_EQ(Call(), CORVEL_KEY_WRITTEN);
  EXPECT_EQ(Protected(), WideBytes("second"));
}

TEST(KeyServiceUrlTest, IsTheDataApiHostOverHttpsWithoutAQuery) {
  const WString url = KeyServiceUrl();
  EXPECT_EQ(url.substr(0, 8), WString(CORVEL_W("https://")));
  EXPECT_EQ(url.substr(url.size() - 8), WString(CORVEL_W("/api.php")));
  EXPECT_NE(url.find(config::kApiHost), WString::npos);
}

}  // namespace
}  // namespace corvel
