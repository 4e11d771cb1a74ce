// The test hosts' view of the development server, checked from inside the
// Wine prefix: requests show up in the log exactly as sent, and faults,
// stamps and resets scripted through the admin endpoint reach a Windows
// client as they should. The DLL's own end-to-end tests build on this.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "devserver_admin.h"

namespace corvel::e2e {
namespace {

// Sends plain requests to the development server and compares what the client receives with what
// the admin endpoint reports. SetUp resets the server, so a test may count log entries and units
// from zero; a typical one then scripts a fault or a stamp through admin_, calls Exchange, and
// checks the answer or the log. The scripted faults run from a table: a row's JSON goes to the
// server, its other fields say what the client must see, and a second request proves that the
// fault is gone.
const char kStampQuery[] = "/api.php?a=common&m=stamp";

class DevServerAdminTest : public ::testing::Test {
 protected:
  // The exact log counts below depend on this: an entry left by an earlier test would make log[0]
  // the wrong request.
  void SetUp() override { admin_.Reset(); }

  // Joined without JSON escaping and compared byte for byte, so x gives {"stamp":"x"}; a stamp
  // holding a quote or backslash would need escaping here.
  std::string StampBody(const std::string& stamp) { return "{\"stamp\":\"" + stamp + "\"}"; }

  DevServerAdmin admin_;
};

TEST_F(DevServerAdminTest, HttpsRequestIsLoggedAsReceived) {
  HttpAnswer answer = Exchange("GET", true, kHttpsPort, kStampQuery, "", {"X-Corvel-Probe: one"});
  ASSERT_EQ(200u, answer.status);
  EXPECT_EQ(StampBody(admin_.CurrentStamp()), answer.body);
  EXPECT_EQ("1", answer.Header("API-RESULT"));

  Json::Value log = admin_.Log();
  // Stops the test before log[0] is read. Exactly one entry also means that admin calls, such as
  // CurrentStamp above, are not logged as requests.
  ASSERT_EQ(1u, log.size());
  const Json::Value& entry = log[0];
  EXPECT_EQ("https", entry["scheme"].asString());
  EXPECT_EQ("GET", entry["method"].asString());
  EXPECT_EQ("/api.php", entry["path"].asString());
  EXPECT_EQ("a=common&m=stamp", entry["query"].asString());
  EXPECT_EQ("HTTP/1.0", entry["http_version"].asString());
  bool seen = false;
  for (const Json::Value& header : entry["headers"]) {
    // Values exactly as sent after the colon, the blank included.
    if (header[0].asString() == "X-Corvel-Probe") seen = header[1].asString() == " one";
  }
  EXPECT_TRUE(seen) << "the extra header is in the log with its value";
  EXPECT_EQ(admin_.CurrentStamp(), entry["parsed"]["issued_stamp"].asString());
}

TEST_F(DevServerAdminTest, QueryAndBodyAreLoggedByteForByte) {
  // The explicit length keeps the zero byte: built from the literal alone, the string would end
  // after "a". The six bytes also cover a non-ASCII byte and a line ending.
  const std::string body("a\0b\xff\r\n", 6);
  HttpAnswer answer = Exchange("POST", false, kHttpPort, "/api.php?a=common&m=stamp&qt=a%2Eb+c.d",
                               body);
  ASSERT_EQ(200u, answer.status);
  Json::Value log = admin_.Log();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ("http", log[0]["scheme"].asString());
  EXPECT_EQ("a=common&m=stamp&qt=a%2Eb+c.d", log[0]["query"].asString());
  // Only the parsed view is decoded: %2E becomes a full stop and + a blank, while the raw query
  // above keeps both as sent.
  EXPECT_EQ("a.b c.d", log[0]["parsed"]["params"]["qt"].asString());
  EXPECT_EQ(body, DecodeBase64(log[0]["body_b64"].asString()));
}

enum class Body { kStamp, kEmpty, kGiven, kCutShort };
enum class Digest { kLowerCase, kUpperCase, kAbsent, kAny };

// One row of the table: the fault to script and everything the client should then see. given_body
// is a std::string rather than a C string so that expected bytes may include zeros.
struct FaultCase {
  const char* name;
  const char* fault;        // JSON; the test matches it to the stamp request
  unsigned long status;
  const char* api_result;   // nullptr: no API-RESULT header
  Body body;
  std::string given_body;   // for Body::kGiven
  Digest digest;
  bool content_length;      // whether a Content-Length header arrives
};

// Takes exactly 32 digits, and letters fixes the case: with "ABCDEF" a single "a" fails. A digest
// made of decimal digits alone would pass for either case.
bool IsHex(const std::string& text, const char* letters) {
  return text.size() == 32 && text.find_first_not_of(std::string("0123456789") + letters) ==
                                  std::string::npos;
}

class ScriptedFaultTest : public DevServerAdminTest,
                          public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ScriptedFaultTest, ReachesAWindowsClientOnceThenStops) {
  const FaultCase& c = GetParam();
  Json::Value fault;
  std::string errors;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string text(c.fault);
  ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &fault, &errors)) << c.name;
  // Added here so that the rows needn't repeat it; the fault then waits for a request with
  // m=stamp.
  fault["match"]["m"] = "stamp";
  admin_.AddFault(fault);

  // Read before the faulty exchange, because both answers are compared with it: a scripted 1002
  // must hand out this same stamp, not a new one.
  std::string stamp = admin_.CurrentStamp();
  HttpAnswer answer = Exchange("GET", true, kHttpsPort, kStampQuery, "", {}, true);
  EXPECT_EQ(c.status, answer.status) << c.name;
  // A null pointer asks for the header to be absent, which is a different expectation from any
  // header text.
  if (c.api_result) {
    EXPECT_EQ(c.api_result, answer.Header("API-RESULT")) << c.name;
  } else {
    EXPECT_FALSE(answer.HasHeader("API-RESULT")) << c.name;
  }
  switch (c.body) {
    case Body::kStamp: EXPECT_EQ(StampBody(stamp), answer.body) << c.name; break;
    case Body::kEmpty: EXPECT_EQ("", answer.body) << c.name; break;
    case Body::kGiven: EXPECT_EQ(c.given_body, answer.body) << c.name; break;
    case Body::kCutShort:
      // The expected bound comes first, so this reads as a size of 5 or less; an empty body passes
      // too, as the cut may lose bytes already sent.
      EXPECT_GE(5u, answer.body.size()) << c.name << ": at most the bytes sent before the cut";
      break;
  }
  std::string digest = answer.Header("API-VERIFY");
  switch (c.digest) {
    case Digest::kLowerCase: EXPECT_TRUE(IsHex(digest, "abcdef")) << c.name << ": " << digest; break;
    case Digest::kUpperCase: EXPECT_TRUE(IsHex(digest, "ABCDEF")) << c.name << ": " << digest; break;
    case Digest::kAbsent: EXPECT_FALSE(answer.HasHeader("API-VERIFY")) << c.name; break;
    case Digest::kAny: break;
  }
  // Compares two booleans, so a header that arrives unexpectedly fails just as a missing one does.
  EXPECT_EQ(c.content_length, answer.HasHeader("Content-Length")) << c.name;

  // The same request with nothing new scripted: a normal answer and an empty fault list show that
  // a fault without a count serves one request.
  HttpAnswer next = Exchange("GET", true, kHttpsPort, kStampQuery);
  EXPECT_EQ(200u, next.status) << c.name;
  EXPECT_EQ(StampBody(stamp), next.body) << c.name << ": the fault was used up";
  EXPECT_EQ(0u, admin_.Get("/admin/faults")["faults"].size()) << c.name;
}

// Rows that script "result" expect no digest, even with "process" set; the others keep API-RESULT
// 1 and, unless "verify" changes it, a lower-case digest. A 1002 carries the stamp body unless
// "body_text" empties it. The base64 row decodes to eight bytes, the fifth of them 0x1d. In the
// last row the headers arrive whole, Content-Length included, and only the body is short.
const FaultCase kFaultCases[] = {
    {"http status", R"({"status": 503})", 503, nullptr, Body::kEmpty, "", Digest::kAbsent, true},
    {"result 1002 with its default body", R"({"result": 1002})", 200, "1002", Body::kStamp, "",
     Digest::kAbsent, true},
    {"result 1002 without a body", R"({"result": 1002, "body_text": ""})", 200, "1002",
     Body::kEmpty, "", Digest::kAbsent, true},
    {"result as verbatim text", R"({"result": "01", "process": true})", 200, "01",
     Body::kStamp, "", Digest::kAbsent, true},
    {"no API-RESULT header", R"({"result": null, "process": true})", 200, nullptr, Body::kStamp, "",
     Digest::kAbsent, true},
    {"upper-case digest", R"({"verify": "upper"})", 200, "1", Body::kStamp, "", Digest::kUpperCase,
     true},
    {"no digest", R"({"verify": "missing"})", 200, "1", Body::kStamp, "", Digest::kAbsent, true},
    {"oversized body", R"({"body_size": 300000, "body_fill": "z"})", 200, "1", Body::kGiven,
     std::string(300000, 'z'), Digest::kLowerCase, true},
    {"given bytes", R"({"body_b64": "AAAAAB0AAAA="})", 200, "1", Body::kGiven,
     std::string("\0\0\0\0\x1d\0\0\0", 8), Digest::kLowerCase, true},
    {"no Content-Length", R"({"content_length": "missing"})", 200, "1", Body::kStamp, "",
     Digest::kLowerCase, false},
    {"connection cut after five body bytes", R"({"drop_after": 5})", 200, "1", Body::kCutShort, "",
     Digest::kLowerCase, true},
};

// Test names may hold only letters, digits and underscores, so "http status" becomes http_status.
// Two row names that differ only in punctuation would collide, and GoogleTest rejects duplicates.
// The cast matters because isalnum is undefined for negative char values.
std::string CaseName(const ::testing::TestParamInfo<FaultCase>& test_case) {
  std::string name;
  for (const char* p = test_case.param.name; *p; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Faults, ScriptedFaultTest, ::testing::ValuesIn(kFaultCases), CaseName);

TEST_F(DevServerAdminTest, ChosenStampIsHandedOut) {
  admin_.SetStamp("x");
  HttpAnswer answer = Exchange("GET", true, kHttpsPort, kStampQuery);
  EXPECT_EQ(StampBody("x"), answer.body);
}

TEST_F(DevServerAdminTest, ExpiredStampIsAnsweredWithTheFreshOne) {
  std::string old_stamp = admin_.CurrentStamp();
  std::string fresh = admin_.ExpireStamp();
  ASSERT_NE(old_stamp, fresh);
  // The sign of 0 is no real signature, yet the expected answer is 1002: the old stamp decides the
  // result.
  HttpAnswer answer = Exchange("GET", true, kHttpsPort,
                               "/api.php?a=increment&m=dataGet&stamp=" + old_stamp +
                                   "&sign=0&qt=u&app=a&current_version=&target_version=&vt=7");
  ASSERT_EQ(200u, answer.status);
  EXPECT_EQ("1002", answer.Header("API-RESULT"));
  // Not an echo of the request, which sent vt=7.
  EXPECT_EQ("367", answer.Header("vt"));
  EXPECT_EQ(StampBody(fresh), answer.body);
}

TEST_F(DevServerAdminTest, SeededUnitKeepsEveryByte) {
  const std::string data("\0\x01\x7f\x80\xff\r\n", 7);
  // Type 2 and version 4 are given explicitly and differ, so swapping them would show in the two
  // checks below.
  admin_.SeedUnit("user", "app", 2, data, 4);
  Json::Value units = admin_.Get("/admin/units?user=user&app=app")["units"];
  ASSERT_EQ(1u, units.size());
  EXPECT_EQ(4, units[0]["version"].asInt());
  EXPECT_EQ(2, units[0]["type"].asInt());
  EXPECT_EQ(data, DecodeBase64(units[0]["data_b64"].asString()));
  // Lengths 0, 1, 2 and 7 cover an empty input and both kinds of padding.
  for (const std::string& sample : {std::string(), std::string("a"), std::string("ab"), data}) {
    EXPECT_EQ(sample, DecodeBase64(EncodeBase64(sample))) << EncodeBase64(sample);
  }
  // Fixed texts, since a round trip would still pass if encoder and decoder shared the same
  // mistake. Three bytes need no padding, one byte needs two signs.
  EXPECT_EQ("YWJj", EncodeBase64("abc"));
  EXPECT_EQ("YQ==", EncodeBase64("a"));
}

TEST_F(DevServerAdminTest, ResetForgetsSeededUnitsAndTheLog) {
  EXPECT_EQ(1, admin_.SeedUnit("user", "app", 1, "abc"));
  // A version given by the caller is returned as it is; the call above leaves it out and gets 1.
  EXPECT_EQ(5, admin_.SeedUnit("user", "app", 2, "d", 5));
  // Sent only to put an entry in the log, so that the zero after Reset means something.
  Exchange("GET", false, kHttpPort, kStampQuery);
  ASSERT_EQ(1u, admin_.Log().size());
  admin_.Reset();
  EXPECT_EQ(0u, admin_.Log().size());
  EXPECT_EQ(0, admin_.Get("/admin/state")["units"].asInt());
  EXPECT_EQ(1, admin_.SeedUnit("user", "app", 1, "abc")) << "versions start again at 1";
}

}  // namespace
}  // namespace corvel::e2e
