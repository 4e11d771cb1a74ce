// GetUserKey through the real DLL, against the development server's key
// service: two form POSTs over HTTPS, read back from the request log, and
// the protected key opened with the system's own CryptUnprotectData.
#include <windows.h>
#include <wincrypt.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvel/corvel.h"
#include "devserver_admin.h"
#include "wire_checks.h"

namespace corvel::e2e {
namespace {

constexpr int32_t kRoomy = 4096;

// A value for an admin route's query: letters and digits as they are,
// every other byte escaped.
std::string QueryValue(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

// What the library must have protected for a key text: its UTF-16 units,
// little-endian, and a terminating zero unit.
std::string ProtectedBytes(const std::wstring& key) {
  std::string bytes;
  for (wchar_t unit : key) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>((unit >> 8) & 0xFF));
  }
  bytes.append(2, '\0');
  return bytes;
}

struct Unprotected {
  std::string bytes;
  std::wstring description;
};

// The blob opened for the current user without entropy or prompt; nothing
// when the system refuses it.
std::optional<Unprotected> Unprotect(const std::string& blob) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  DATA_BLOB out{};
  LPWSTR description = nullptr;
  if (!CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return std::nullopt;
  }
  Unprotected result;
  result.bytes.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  if (description != nullptr) result.description = description;
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  LocalFree(description);
  return result;
}

struct Fetched {
  int32_t result = 0;
  std::string text;  // the buffer's text when the result is 0
};

class UserKeyE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_.ClearFaults();
    mark_ = admin_.Get("/admin/log?limit=0")["next_id"].asInt() - 1;
  }
  void TearDown() override { admin_.ClearFaults(); }

  Json::Value Requests() const { return admin_.Log(mark_); }

  // A user no earlier test of this process has asked for.
  static std::string FreshUser(const char* stem) {
    static int serial = 0;
    return std::string(stem) + std::to_string(++serial);
  }

  static Fetched Fetch(const std::wstring& token, int32_t capacity = kRoomy) {
    std::vector<char> buffer(static_cast<std::size_t>(capacity > 0 ? capacity : 1), '\x5A');
    Fetched out;
    out.result = GetUserKey(token.c_str(), buffer.data(), capacity);
    if (out.result == CORVEL_KEY_WRITTEN) out.text = buffer.data();
    return out;
  }

  Json::Value StoredKey(const std::string& user) const {
    return admin_.Get("/admin/keys?user=" + QueryValue(user));
  }
  void SetKey(const std::string& user, const std::string& bytes) const {
    Json::Value body;
    body["user"] = user;
    body["key_b64"] = EncodeBase64(bytes);
    admin_.Post("/admin/keys", body);
  }

  // The key the library handed out, opened; fails the test unless it opens
  // and holds exactly `key` with its terminator.
  void ExpectProtects(const Fetched& fetched, const std::wstring& key, const char* name) const {
    ASSERT_EQ(fetched.result, CORVEL_KEY_WRITTEN) << name;
    EXPECT_EQ(fetched.text.size() % 4, 0u) << name << ": " << fetched.text;
    const std::optional<Unprotected> opened = Unprotect(DecodeBase64(fetched.text));
    ASSERT_TRUE(opened.has_value()) << name << ": CryptUnprotectData refused it";
    EXPECT_EQ(opened->bytes, ProtectedBytes(key)) << name;
    EXPECT_EQ(opened->description, L"") << name;
  }

  static std::wstring Widen(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
  }

  DevServerAdmin admin_;
  int mark_ = 0;
};

TEST_F(UserKeyE2eTest, TheServersKeyComesBackProtectedForThisUser) {
  const std::string user = FreshUser("keymade");
  const Fetched fetched = Fetch(Widen(user));
  const Json::Value stored = StoredKey(user);
  const std::string key_text = stored["key_text"].asString();
  EXPECT_EQ(key_text.size(), 32u) << "made by the first request";
  ExpectProtects(fetched, Widen(key_text), "made by the server");

  ExpectProtects(Fetch(Widen(user)), Widen(key_text), "asked again");
  EXPECT_EQ(Requests().size(), 4u) << "nothing is kept between calls";
}

TEST_F(UserKeyE2eTest, KeysSetOnTheServerComeBackUpToTheirFirstZeroByte) {
  struct Case {
    const char* name;
    std::string stored;
    std::wstring expected;
  };
  const Case cases[] = {
      {"text", "set-by-the-test-0123456789", L"set-by-the-test-0123456789"},
      {"a zero byte inside", std::string("abc\0def", 7), L"abc"},
      {"bytes of the ANSI code page", "k\x80" "e\xe9", L"k\u20ac" L"e\u00e9"},
      {"300 characters", std::string(300, 'q'), std::wstring(300, L'q')},
  };
  for (const Case& c : cases) {
    const std::string user = FreshUser("keyset");
    SetKey(user, c.stored);
    ExpectProtects(Fetch(Widen(user)), c.expected, c.name);
  }
}

TEST_F(UserKeyE2eTest, KeyTooLongToProtectInItsSpaceGivesKeyFailed) {
  const std::string user = FreshUser("keylong");
  SetKey(user, std::string(600, 'L'));
  EXPECT_EQ(Fetch(Widen(user)).result, CORVEL_KEY_FAILED);
}

// Both exchanges byte for byte: the stamp, then the key, as forms over
// HTTPS with nothing in the query.
TEST_F(UserKeyE2eTest, TwoFormPostsOverHttps) {
  const std::string user = FreshUser("key.wire");
  ASSERT_EQ(Fetch(Widen(user)).result, CORVEL_KEY_WRITTEN);
  const Json::Value requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string stamp = requests[0]["parsed"]["issued_stamp"].asString();
  ASSERT_FALSE(stamp.empty());
  const std::string sign = Md5Hex(stamp + user + stamp.substr(0, stamp.size() - 1));
  // A full stop is escaped by the form encoding.
  std::string escaped_user = user;
  escaped_user.replace(escaped_user.find('.'), 1, "%2E");
  const std::string bodies[] = {
      "a=common&m=stamp",
      "a=thirdkey&m=get&qt=" + escaped_user + "&sign=" + sign + "&stamp=" + stamp,
  };
  for (Json::ArrayIndex i = 0; i < 2; ++i) {
    const Json::Value& entry = requests[i];
    EXPECT_EQ(DecodeBase64(entry["body_b64"].asString()), bodies[i]) << "request " << i;
    EXPECT_EQ(entry["method"].asString(), "POST") << "request " << i;
    EXPECT_EQ(entry["scheme"].asString(), "https") << "request " << i;
    EXPECT_EQ(entry["path"].asString(), "/api.php") << "request " << i;
    EXPECT_EQ(entry["query"].asString(), "") << "request " << i;
    EXPECT_EQ(entry["http_version"].asString(), "HTTP/1.0") << "request " << i;
    std::vector<std::string> content_types;
    for (const Json::Value& header : entry["headers"]) {
      if (_stricmp(header[0].asString().c_str(), "Content-Type") == 0) {
        content_types.push_back(header[1].asString());
      }
    }
    EXPECT_EQ(content_types, std::vector<std::string>{" application/x-www-form-urlencoded"})
        << "request " << i;
    EXPECT_EQ(entry["response"]["api_result"].asInt(), 1) << "request " << i;
  }
  EXPECT_EQ(requests[1]["parsed"]["user"].asString(), user);
}

// The token's escapes are undone ("+" kept), and the form encoding escapes
// the result again.
TEST_F(UserKeyE2eTest, TokenIsUnescapedBeforeItIsSignedAndSent) {
  struct Case {
    std::wstring token;
    std::string user;
    std::string qt;
  };
  const Case cases[] = {
      {L"a%2Bb+c", "a+b+c", "a%2Bb%2Bc"},
      {L"two%20words", "two words", "two+words"},
      {L"plain7", "plain7", "plain7"},
  };
  for (const Case& c : cases) {
    mark_ = admin_.Get("/admin/log?limit=0")["next_id"].asInt() - 1;
    SetKey(c.user, "key of " + c.user);
    ExpectProtects(Fetch(c.token), Widen("key of " + c.user), c.user.c_str());
    const Json::Value requests = Requests();
    ASSERT_EQ(requests.size(), 2u) << c.user;
    const std::string stamp = requests[0]["parsed"]["issued_stamp"].asString();
    const std::string body = DecodeBase64(requests[1]["body_b64"].asString());
    EXPECT_EQ(body, "a=thirdkey&m=get&qt=" + c.qt + "&sign=" +
                        Md5Hex(stamp + c.user + stamp.substr(0, stamp.size() - 1)) +
                        "&stamp=" + stamp)
        << c.user;
    EXPECT_EQ(requests[1]["parsed"]["user"].asString(), c.user);
  }
}

// Every answer here is a correct one but for the one thing the case
// changes; the first case, which changes nothing, shows it.
TEST_F(UserKeyE2eTest, AnswersFailingAnyCheckGiveKeyFailedWithoutARetry) {
  const std::string user = FreshUser("keyfail");
  const std::string stamp = admin_.CurrentStamp();
  const std::string stamp_body = "{\"stamp\":\"" + stamp + "\"}";
  const std::string key_body = "{\"key\":\"" + EncodeBase64("scripted key") + "\"}";
  struct Case {
    const char* name;
    const char* exchange;  // the a= of the request the fault answers
    Json::Value result;
    const char* verify;
    std::string body;
    int status;  // 0: 200
    int32_t expected;
    std::size_t requests;
  };
  const Json::Value no_header(Json::nullValue);
  const Case cases[] = {
      {"stamp answered correctly", "common", 1, "correct", stamp_body, 0, 0, 2},
      {"key answered correctly", "thirdkey", 1, "correct", key_body, 0, 0, 2},
      {"stamp: API-RESULT 01", "common", "01", "correct", stamp_body, 0, -1, 1},
      {"stamp: API-RESULT 1002", "common", 1002, "correct", stamp_body, 0, -1, 1},
      {"stamp: no API-RESULT", "common", no_header, "correct", stamp_body, 0, -1, 1},
      {"stamp: wrong digest", "common", 1, "wrong", stamp_body, 0, -1, 1},
      {"stamp: upper-case digest", "common", 1, "upper", stamp_body, 0, -1, 1},
      {"stamp: no digest", "common", 1, "missing", stamp_body, 0, -1, 1},
      {"stamp: not JSON", "common", 1, "correct", "stamp=" + stamp, 0, -1, 1},
      {"stamp: no stamp member", "common", 1, "correct", "{\"other\":\"x\"}", 0, -1, 1},
      {"stamp: HTTP 500", "common", 1, "correct", stamp_body, 500, -1, 1},
      {"key: API-RESULT 01", "thirdkey", "01", "correct", key_body, 0, -1, 2},
      {"key: API-RESULT 3", "thirdkey", 3, "correct", key_body, 0, -1, 2},
      {"key: wrong digest", "thirdkey", 1, "wrong", key_body, 0, -1, 2},
      {"key: upper-case digest", "thirdkey", 1, "upper", key_body, 0, -1, 2},
      {"key: no digest", "thirdkey", 1, "missing", key_body, 0, -1, 2},
      {"key: not JSON", "thirdkey", 1, "correct", "key=c2NyaXB0ZWQ=", 0, -1, 2},
      {"key: not Base64", "thirdkey", 1, "correct", "{\"key\":\"sc*ipted!\"}", 0, -1, 2},
      {"key: empty", "thirdkey", 1, "correct", "{\"key\":\"\"}", 0, -1, 2},
      {"key: HTTP 500", "thirdkey", 1, "correct", key_body, 500, -1, 2},
  };
  for (const Case& c : cases) {
    mark_ = admin_.Get("/admin/log?limit=0")["next_id"].asInt() - 1;
    Json::Value fields;
    fields["match"]["a"] = c.exchange;
    fields["result"] = c.result;
    fields["verify"] = c.verify;
    fields["body_text"] = c.body;
    if (c.status != 0) fields["status"] = c.status;
    admin_.AddFault(fields);
    const Fetched fetched = Fetch(Widen(user));
    EXPECT_EQ(fetched.result, c.expected) << c.name;
    EXPECT_EQ(Requests().size(), c.requests) << c.name;
    admin_.ClearFaults();
  }
}

TEST_F(UserKeyE2eTest, EmptyTokenMakesTheStampExchangeOnly) {
  EXPECT_EQ(Fetch(L"").result, CORVEL_KEY_FAILED);
  const Json::Value requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(DecodeBase64(requests[0]["body_b64"].asString()), "a=common&m=stamp");
}

TEST_F(UserKeyE2eTest, NoBufferOrNoTokenSendsNothing) {
  char buffer[16] = "untouched";
  EXPECT_EQ(GetUserKey(L"keynone", nullptr, kRoomy), CORVEL_KEY_DOES_NOT_FIT);
  EXPECT_EQ(GetUserKey(L"keynone", buffer, 0), CORVEL_KEY_DOES_NOT_FIT);
  EXPECT_EQ(GetUserKey(L"keynone", buffer, -5), CORVEL_KEY_DOES_NOT_FIT);
  EXPECT_EQ(GetUserKey(nullptr, buffer, sizeof buffer), CORVEL_KEY_FAILED);
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(Requests().size(), 0u);
}

// The text and its terminator must fit: one byte short leaves the buffer as
// it was.
TEST_F(UserKeyE2eTest, CapacityMustHoldTheTextAndItsTerminator) {
  const std::string user = FreshUser("keyfit");
  const Fetched roomy = Fetch(Widen(user));
  ASSERT_EQ(roomy.result, CORVEL_KEY_WRITTEN);
  const std::size_t length = roomy.text.size();

  std::vector<char> buffer(length + 8, '\x5A');
  ASSERT_EQ(GetUserKey(Widen(user).c_str(), buffer.data(), static_cast<int32_t>(length + 1)),
            CORVEL_KEY_WRITTEN);
  EXPECT_EQ(std::strlen(buffer.data()), length);
  EXPECT_EQ(std::string(buffer.begin() + length + 1, buffer.end()), std::string(7, '\x5A'))
      << "nothing past the capacity";
  ASSERT_TRUE(Unprotect(DecodeBase64(buffer.data())).has_value());

  std::vector<char> short_buffer(length + 8, '\x5A');
  EXPECT_EQ(GetUserKey(Widen(user).c_str(), short_buffer.data(), static_cast<int32_t>(length)),
            CORVEL_KEY_DOES_NOT_FIT);
  EXPECT_EQ(std::string(short_buffer.begin(), short_buffer.end()), std::string(length + 8, '\x5A'));
}

TEST_F(UserKeyE2eTest, TheKeyIsNowhereInTheRequestLog) {
  const std::string made_user = FreshUser("keysecret");
  const std::string set_user = FreshUser("keysecret");
  SetKey(set_user, "a-secret-the-test-set-4242");
  ASSERT_EQ(Fetch(Widen(made_user)).result, CORVEL_KEY_WRITTEN);
  ASSERT_EQ(Fetch(Widen(set_user)).result, CORVEL_KEY_WRITTEN);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string log = Json::writeString(writer, Requests());
  ASSERT_EQ(Requests().size(), 4u);
  for (const std::string& user : {made_user, set_user}) {
    const Json::Value stored = StoredKey(user);
    for (const char* form : {"key_text", "key_b64"}) {
      const std::string secret = stored[form].asString();
      ASSERT_FALSE(secret.empty()) << user << " " << form;
      EXPECT_EQ(log.find(secret), std::string::npos) << user << ": the " << form << " is logged";
    }
  }
}

}  // namespace
}  // namespace corvel::e2e
