// IncrementDataGetW through the real DLL, against the development server.
// Wire assertions read the server's request log.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvel/corvel.h"
#include "devserver_admin.h"
#include "downloaded_records.h"
#include "wire_checks.h"

namespace corvel::e2e {
namespace {

class DownloadE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_.ClearFaults();
    mark_ = Marker();
  }
  void TearDown() override { admin_.ClearFaults(); }

  int Marker() const { return admin_.Get("/admin/log?limit=0")["next_id"].asInt() - 1; }
  // Requests to the data API since SetUp (or the last NewMark).
  Json::Value Requests() const { return admin_.Log(mark_); }
  void NewMark() { mark_ = Marker(); }

  int32_t Get(const wchar_t* app, int32_t https, Records& out, const wchar_t* token = L"user1",
              const wchar_t* current = nullptr, const wchar_t* target = nullptr) {
    out.Release();
    return IncrementDataGetW(app, token, https, current, target, &out.records, &out.count,
                             &out.info);
  }

  Json::Value Fault(const char* m, Json::Value fields) const {
    fields["match"]["m"] = m;
    return fields;
  }

  DevServerAdmin admin_;
  int mark_ = 0;
};

TEST_F(DownloadE2eTest, UnitsBetweenTwoVersionsOverHttpAndHttps) {
  for (int32_t https : {0, 1}) {
    NewMark();
    const std::wstring app = https ? L"e2e.get.https" : L"e2e.get.http";
    const std::string app_text(app.begin(), app.end());
    admin_.SeedUnit("user1", app_text, 1, "whole set");
    admin_.SeedUnit("user1", app_text, 2, "addition one");
    admin_.SeedUnit("user1", app_text, 2, std::string("two\0bytes", 9));
    Records got;
    ASSERT_EQ(Get(app.c_str(), https, got, L"user1", L"1", L"3"), 1) << "https " << https;
    ASSERT_EQ(got.count, 2);
    EXPECT_EQ(std::wstring(got.records[0].version), L"2");
    EXPECT_EQ(got.records[0].fullData, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got.records[0].data), got.records[0].dataLength),
              "addition one");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got.records[1].data), got.records[1].dataLength),
              std::string("two\0bytes", 9));
    EXPECT_NE(std::wstring(got.records[1].extData).find(L"version:3"), std::wstring::npos);
    ASSERT_NE(got.info, nullptr);
    EXPECT_EQ(std::wstring(got.info->version), L"3");

    ASSERT_EQ(Get(app.c_str(), https, got), 1) << "null versions: everything";
    ASSERT_EQ(got.count, 3);
    EXPECT_EQ(got.records[0].fullData, 1);

    const Json::Value requests = Requests();
    ASSERT_GE(requests.size(), 2u);
    for (const Json::Value& r : requests) {
      if (r["query"].asString().find("m=dataGet") == std::string::npos) continue;
      EXPECT_EQ(r["scheme"].asString(), https ? "https" : "http");
      EXPECT_EQ(r["method"].asString(), "GET");
    }
  }
}

TEST_F(DownloadE2eTest, QueryCarriesEveryParameterInOrder) {
  Records got;
  ASSERT_EQ(Get(L"app.q", 0, got, L"user%2Eq", L"7", nullptr), 1);
  const Json::Value requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string stamp = admin_.CurrentStamp();
  const auto params = SplitQuery(requests[0]["query"].asString());
  const std::vector<std::string> names = {"a",  "m",   "stamp",           "sign",
                                          "qt", "app", "current_version", "target_version",
                                          "vt"};
  ASSERT_EQ(params.size(), names.size()) << requests[0]["query"].asString();
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(params[i].first, names[i]);
  EXPECT_EQ(params[0].second, "increment");
  EXPECT_EQ(params[1].second, "dataGet");
  EXPECT_EQ(params[2].second, stamp);
  EXPECT_EQ(params[3].second,
            Md5Hex(stamp + "user.q" + stamp.substr(0, stamp.size() - 1)));
  EXPECT_EQ(params[4].second, "user%2Eq");
  EXPECT_EQ(params[5].second, "app.q") << "the app identifier goes as it is";
  EXPECT_EQ(params[6].second, "7");
  EXPECT_EQ(params[7].second, "");
  EXPECT_FALSE(params[8].second.empty());
  EXPECT_EQ(params[8].second.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(requests[0]["path"].asString(), "/api.php");
}

TEST_F(DownloadE2eTest, FullStopAndItsEscapeSendTheSameRequest) {
  Records got;
  ASSERT_EQ(Get(L"app.dot", 0, got, L"first.last"), 1);
  ASSERT_EQ(Get(L"app.dot", 0, got, L"first%2Elast"), 1);
  const Json::Value requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  auto without_vt = [](const std::string& query) { return query.substr(0, query.rfind("&vt=")); };
  EXPECT_EQ(without_vt(requests[0]["query"].asString()), without_vt(requests[1]["query"].asString()));
  EXPECT_NE(requests[0]["query"].asString().find("qt=first%2Elast&"), std::string::npos);
}

TEST_F(DownloadE2eTest, AnswersThatFailVerificationGiveErrVerify) {
  for (const char* mode : {"wrong", "upper", "missing"}) {
    Json::Value fields;
    fields["verify"] = mode;
    admin_.AddFault(Fault("dataGet", fields));
    Records got;
    EXPECT_EQ(Get(L"app.verify", 0, got), -3) << mode;
    EXPECT_EQ(got.records, nullptr) << mode;
    EXPECT_EQ(got.count, -1) << mode << ": outputs untouched";
  }
}

TEST_F(DownloadE2eTest, ExpiredStampIsRenewedOnceAndThreeExpiriesGiveErrTransfer) {
  admin_.ExpireStamp();
  Records got;
  ASSERT_EQ(Get(L"app.expiry", 0, got), 1) << "1002, then 1 with the new stamp";
  Json::Value requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto first = SplitQuery(requests[0]["query"].asString());
  const auto second = SplitQuery(requests[1]["query"].asString());
  EXPECT_NE(first[2].second, second[2].second) << "signed again over the new stamp";
  EXPECT_EQ(second[2].second, admin_.CurrentStamp());
  EXPECT_NE(first[3].second, second[3].second);

  NewMark();
  Json::Value fields;
  fields["result"] = 1002;
  fields["count"] = 3;
  admin_.AddFault(Fault("dataGet", fields));
  EXPECT_EQ(Get(L"app.expiry", 0, got), -1);
  EXPECT_EQ(Requests().size(), 3u);
}

TEST_F(DownloadE2eTest, ServerErrorOverHttpIsRepeatedOverHttps) {
  Json::Value fields;
  fields["result"] = 500;
  fields["match"]["scheme"] = "http";
  admin_.AddFault(Fault("dataGet", fields));
  admin_.SeedUnit("user1", "app.500", 1, "x");
  Records got;
  ASSERT_EQ(Get(L"app.500", 0, got), 1);
  EXPECT_EQ(got.count, 1);
  const Json::Value requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["scheme"].asString(), "http");
  EXPECT_EQ(requests[1]["scheme"].asString(), "https");

  Json::Value over_https;
  over_https["result"] = 500;
  admin_.AddFault(Fault("dataGet", over_https));
  EXPECT_EQ(Get(L"app.500", 1, got), 500);
}

TEST_F(DownloadE2eTest, HttpStatusOtherThan200GivesErrTransfer) {
  Json::Value fields;
  fields["status"] = 404;
  admin_.AddFault(Fault("dataGet", fields));
  Records got;
  EXPECT_EQ(Get(L"app.404", 0, got), -1);
  EXPECT_EQ(got.count, -1);
}

TEST_F(DownloadE2eTest, MalformedStreamsGiveErrAnswerAndNoRecords) {
  const std::string good = std::string("\0\0\0\0\x1d\0\0\0", 8) + "type:1\r\nversion:5\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"first word not zero", std::string("\1\0\0\0\x1d\0\0\0", 8) + good.substr(8)},
      {"length past the end", good.substr(0, 4) + std::string("\x1e\0\0\0", 4) + good.substr(8)},
      {"length below 8", good.substr(0, 4) + std::string("\x07\0\0\0", 4) + good.substr(8)},
      {"four bytes", std::string(4, '\0')},
      {"no version", std::string("\0\0\0\0\x16\0\0\0", 8) + "type:1\r\nx:5\r\n\r\n" + "-"},
  };
  for (const Case& c : cases) {
    Json::Value fields;
    fields["result"] = 1;
    fields["verify"] = "correct";
    fields["body_b64"] = EncodeBase64(c.body);
    admin_.AddFault(Fault("dataGet", fields));
    Records got;
    EXPECT_EQ(Get(L"app.stream", 0, got), -2) << c.name;
    EXPECT_EQ(got.records, nullptr) << c.name;
    EXPECT_EQ(got.count, 0) << c.name;
    EXPECT_EQ(got.info, nullptr) << c.name;
  }
}

TEST_F(DownloadE2eTest, FiveMebibyteBodyIsDeliveredAndOneByteMoreIsRefused) {
  constexpr std::size_t kLimit = 5 * 1024 * 1024;
  const std::size_t header = std::string("type:1\r\nversion:1").size();
  const std::string data(kLimit - 8 - header - 4, 'x');
  admin_.SeedUnit("user1", "app.big", 1, data, 1);
  Records got;
  ASSERT_EQ(Get(L"app.big", 0, got), 1);
  ASSERT_EQ(got.count, 1);
  EXPECT_EQ(static_cast<std::size_t>(got.records[0].dataLength), data.size());

  admin_.SeedUnit("user1", "app.bigger", 1, data + "y", 1);
  EXPECT_EQ(Get(L"app.bigger", 0, got), -1);
  EXPECT_EQ(got.records, nullptr);
}

// `count` of the smallest records that carry a version, back to back.
std::string TinyRecords(std::size_t count) {
  const std::string header = "type:1\r\nversion:1";
  std::string record = std::string("\0\0\0\0", 4);
  const auto length = static_cast<std::uint32_t>(8 + header.size() + 4);
  for (int i = 0; i < 4; ++i) record.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  record += header + "\r\n\r\n";
  std::string body;
  body.reserve(count * record.size());
  for (std::size_t i = 0; i < count; ++i) body += record;
  return body;
}

// A flat list of `count` members of the smallest readable form.
std::string TinyMembers(std::size_t count) {
  std::string body = "{";
  for (std::size_t i = 0; i < count; ++i) body += i == 0 ? "\"a\":\"1\"" : ",\"a\":\"1\"";
  return body + "}";
}

// Verified answers whose arrays fill this build's bound on what one call
// hands the host, and one record more: 5 MiB of tiny records would ask this
// 32-bit process for close to a gigabyte.
TEST_F(DownloadE2eTest, ArraysUpToTheHandoutBoundAreHandedOutAndBeyondItNothing) {
  constexpr std::size_t kBound = CORVEL_E2E_MAX_HANDOUT_BYTES;
  const std::size_t records = kBound / sizeof(NetSessionData);
  const std::size_t both = kBound / (sizeof(NetAppStatus2) + sizeof(NetAppStatus));
  enum Export { kGet, kStat };
  struct Case {
    const char* name;
    Export call;
    std::string body;
    int32_t result;
    std::size_t count;
  };
  const Case cases[] = {
      {"records filling the bound", kGet, TinyRecords(records), 1, records},
      {"one record more", kGet, TinyRecords(records + 1), -2, 0},
      {"5 MiB of tiny records", kGet, TinyRecords(5 * 1024 * 1024 / 29), -2, 0},
      {"short switches, both arrays filling the bound", kStat, TinyMembers(both), 1, both},
      {"one short switch more", kStat, TinyMembers(both + 1), -2, 0},
  };
  static_assert(5 * 1024 * 1024 / 29 > CORVEL_E2E_MAX_HANDOUT_BYTES / sizeof(NetSessionData),
                "the 5 MiB case is past the bound");
  for (const Case& c : cases) {
    Json::Value fields;
    fields["result"] = 1;
    fields["verify"] = "correct";
    fields["body_b64"] = EncodeBase64(c.body);
    admin_.AddFault(Fault(c.call == kGet ? "dataGet" : "get", fields));
    if (c.call == kGet) {
      Records got;
      EXPECT_EQ(Get(L"app.tiny", 0, got), c.result) << c.name;
      EXPECT_EQ(static_cast<std::size_t>(got.count), c.count) << c.name;
      EXPECT_EQ(got.records == nullptr, c.count == 0) << c.name;
      EXPECT_EQ(got.info == nullptr, c.count == 0) << c.name;
    } else {
      NetAppStatus* statuses = nullptr;
      int32_t count = -1;
      EXPECT_EQ(IncrementGetAppStat(L"app.tiny", L"user1", &statuses, &count, 0), c.result)
          << c.name;
      EXPECT_EQ(static_cast<std::size_t>(count), c.count) << c.name;
      EXPECT_EQ(statuses == nullptr, c.count == 0) << c.name;
      FreeNetAppStatus(statuses);
    }
  }
}

TEST_F(DownloadE2eTest, ConnectionDroppedBeforeTheAnnouncedLengthGivesErrTransfer) {
  admin_.SeedUnit("user1", "app.drop", 1, std::string(20000, 'd'), 1);
  Records got;
  Json::Value early;
  early["drop_after"] = 10000;
  admin_.AddFault(Fault("dataGet", early));
  EXPECT_EQ(Get(L"app.drop", 0, got), -1) << "a short body is not a complete one";

  Json::Value after;
  after["drop_after"] = 20000 + 30;  // the whole announced body, then the cut
  admin_.AddFault(Fault("dataGet", after));
  ASSERT_EQ(Get(L"app.drop", 0, got), 1);
  EXPECT_EQ(got.records[0].dataLength, 20000);
}

TEST_F(DownloadE2eTest, HttpsServerThePrefixDoesNotTrustGivesErrTransfer) {
  Records got;
  ASSERT_EQ(Get(L"app.tls", 1, got), 1) << "the stamp and a first exchange over HTTPS";
  Json::Value untrusted;
  untrusted["certificate"] = "untrusted";
  admin_.Post("/admin/tls", untrusted);
  NewMark();
  const int32_t refused = Get(L"app.tls", 1, got);
  Json::Value trusted;
  trusted["certificate"] = "trusted";
  admin_.Post("/admin/tls", trusted);
  EXPECT_EQ(refused, -1) << "certificate validation is never relaxed";
  EXPECT_EQ(Requests().size(), 0u) << "no request got through the handshake";
  EXPECT_EQ(Get(L"app.tls", 1, got), 1);
}

}  // namespace
}  // namespace corvel::e2e
