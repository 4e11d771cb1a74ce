// The upload through the exports, the call frame and the transfer, over a
// scripted WinINet.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/request_protocol.h"
#include "cloud/upload.h"
#include "corvel/corvel.h"
#include "fakes/data_api_exchanges.h"
#include "fakes/fake_internet.h"
#include "fakes/fake_system.h"
#include "push/long_net_mgr.h"
#include "support/md5.h"

namespace corvel {
namespace {

using fakes::ApiExchange;
using fakes::Digest;
using fakes::Exchange;
using fakes::Query;
using fakes::StampExchange;
using fakes::Utf8;

// The data API's answer to an upload of `data`: a POST carrying exactly it.
Exchange UploadExchange(const std::string& name, bool https, const std::string& result,
                        const std::string& body, const std::string& stamp, const std::string& data,
                        bool verify = true) {
  Exchange e = ApiExchange(name, https, result, body, stamp, verify);
  e.verb = WString(CORVEL_W("POST"));
  e.request_body = data;
  return e;
}

std::string VersionBody(const std::string& version) {
  return "{\"version\":\"" + version + "\"}";
}

// A unit as a host fills it, with its own data bytes.
class Unit {
 public:
  explicit Unit(std::string data, bool full = true) : data_(std::move(data)) {
    std::memset(&record_, 0, sizeof(record_));
    record_.size = CORVEL_SESSION_DATA_SIZE;
    record_.fullData = full ? 1 : 0;
    record_.data = reinterpret_cast<std::uint8_t*>(data_.empty() ? nullptr : &data_[0]);
    record_.dataLength = static_cast<std::int32_t>(data_.size());
    SetVersion(CORVEL_W("4"));
  }
  void SetVersion(const WString& version) { CopyToField(version, record_.version, CORVEL_TEXT_CHARS); }
  void SetExtData(const WString& text) { CopyToField(text, record_.extData, CORVEL_LONG_TEXT_CHARS); }
  NetSessionData& record() { return record_; }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
  NetSessionData record_;
};

// The request line "Ext-Data: ..." that the upload added, or "" when none.
std::string ExtDataLine(const fakes::RequestRecord& record) {
  for (const fakes::HeaderAddition& addition : record.header_additions) {
    if (!addition.wide && addition.text.rfind("Ext-Data: ", 0) == 0) return addition.text;
  }
  return std::string();
}

CTString NoSession() { return CTString(); }
CTString SomeSession() { return CTString(CORVEL_W("sid42")); }

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheServerStamp().ClearForTesting();
    ClearHostNameForTesting();
    ResetRequestNumbersForTesting();
  }
  void TearDown() override {
    internet_.VerifyAllUsedAndClosed();
    TheServerStamp().ClearForTesting();
    ClearHostNameForTesting();
    ReleaseInfo();
  }

  std::int32_t Upload(NetSessionData* unit, int https = 0, const WChar* token = CORVEL_W("user1")) {
    ReleaseInfo();
    return IncrementDataUploadW(CORVEL_W("app.one"), token, https, unit, &info_);
  }
  void ReleaseInfo() {
    if (info_ != nullptr) FreeNetSvReturnInfo(info_);
    info_ = nullptr;
  }
  // What the exports send as sid: whatever the process's push channel holds.
  static std::string SidSuffix() {
    const CTString sid = GetPushSid();
    return sid.empty() ? std::string() : "&sid=" + Utf8(sid.text());
  }

  fakes::FakeSystem system_;
  fakes::ScopedService<platform::System> installed_system_{system_};
  fakes::FakeInternet internet_;
  fakes::ScopedService<platform::Internet> installed_{internet_};
  NetSvReturnInfo* info_ = nullptr;
};

TEST_F(UploadTest, SendsTheQueryInItsOrderAndTheDataAsTheBody) {
  struct Case {
    const char* name;
    bool full;
    std::uint8_t force;
    std::uint8_t supply;
    const char* method_and_stamp;  // up to the stamp
    const char* after_version;     // from the end of current_version to md5=
  };
  const Case cases[] = {
      {"whole set, forced, supply 7", true, 1, 7, "a=increment&m=dataUpload&stamp=S1",
       "&force=1&md5="},
      {"whole set, not forced", true, 0, 0, "a=increment&m=dataUpload&stamp=S1", "&md5="},
      {"addition ignores force", false, 1, 1, "a=increment&m=dataAdd&stamp=S1", "&md5="},
  };
  internet_.Expect(StampExchange("S1"));
  bool first = true;
  for (const Case& c : cases) {
    Unit unit(std::string("ab\0c", 4), c.full);
    unit.record().force = c.force;
    unit.record().supply = c.supply;
    internet_.Expect(UploadExchange(c.name, false, "1", VersionBody("5"), "S1", unit.data()));
    ASSERT_EQ(Upload(&unit.record(), 0, CORVEL_W("u.ser")), 1) << c.name;
    ASSERT_NE(info_, nullptr) << c.name;

    const auto requests = internet_.requests();
    const std::string query = Query(requests.back());
    const std::string sign = CMd5(std::string("S1u.serS")).HexDigest();
    const std::string md5 = CMd5(unit.data()).HexDigest();
    const std::string expected_head = std::string(c.method_and_stamp) + "&sign=" + sign +
                                      "&qt=u%2Eser&app=app.one&src=1&current_version=4" +
                                      c.after_version + md5 + "&supply=" +
                                      (c.supply != 0 ? "1" : "0") + "&vt=";
    ASSERT_EQ(query.substr(0, expected_head.size()), expected_head) << c.name;
    const std::string rest = query.substr(expected_head.size());
    const std::string sid = SidSuffix();
    ASSERT_GE(rest.size(), sid.size() + 1) << c.name;
    EXPECT_EQ(rest.substr(rest.size() - sid.size()), sid) << c.name;
    const std::string vt = rest.substr(0, rest.size() - sid.size());
    EXPECT_EQ(vt.find_first_not_of("0123456789"), std::string::npos) << c.name << ": " << vt;
    EXPECT_EQ(requests.back().sent_body, unit.data()) << c.name;
    if (first) {
      EXPECT_EQ(requests.size(), 2u) << "the stamp first, once";
    }
    first = false;
  }
}

TEST_F(UploadTest, ExtDataHeaderNamesTheHostAndTheUnitsExtraText) {
  struct Case {
    const char* name;
    int host_result;
    const char* host;
    WString ext;
    const char* line;
  };
  const Case cases[] = {
      {"host and extra text", 0, "PC1", CORVEL_W("tag"), "Ext-Data:  upload_by=PC1;tag\r\n"},
      {"host only", 0, "PC1", CORVEL_W(""), "Ext-Data:  upload_by=PC1\r\n"},
      {"no host name known", -1, "PC1", CORVEL_W("t"), "Ext-Data:  upload_by=;t\r\n"},
      {"line breaks cannot start a header", 0, "PC1", CORVEL_W("a\r\nX-Evil: 1\n"),
       "Ext-Data:  upload_by=PC1;a  X-Evil: 1 \r\n"},
  };
  TheServerStamp().Replace(CORVEL_W("S1"));
  for (const Case& c : cases) {
    ClearHostNameForTesting();
    system_.host_name = c.host;
    system_.host_name_result = c.host_result;
    Unit unit("abc");
    unit.SetExtData(c.ext);
    internet_.Expect(UploadExchange(c.name, false, "1", VersionBody("1"), "S1", "abc"));
    ASSERT_EQ(Upload(&unit.record()), 1) << c.name;
    EXPECT_EQ(ExtDataLine(internet_.requests().back()), c.line) << c.name;
  }
}

TEST_F(UploadTest, HostNameIsLookedUpUntilKnownThenKept) {
  TheServerStamp().Replace(CORVEL_W("S1"));
  system_.host_name_result = -1;
  Unit unit("abc");
  for (const char* name : {"unknown", "found", "kept"}) {
    internet_.Expect(UploadExchange(name, false, "1", VersionBody("1"), "S1", "abc"));
  }
  ASSERT_EQ(Upload(&unit.record()), 1);
  system_.host_name_result = 0;
  system_.host_name = "PC2";
  ASSERT_EQ(Upload(&unit.record()), 1);
  system_.host_name = "OTHER";
  ASSERT_EQ(Upload(&unit.record()), 1);
  const auto requests = internet_.requests();
  EXPECT_EQ(ExtDataLine(requests[0]), "Ext-Data:  upload_by=\r\n");
  EXPECT_EQ(ExtDataLine(requests[1]), "Ext-Data:  upload_by=PC2\r\n");
  EXPECT_EQ(ExtDataLine(requests[2]), "Ext-Data:  upload_by=PC2\r\n");
  EXPECT_EQ(system_.host_name_calls, 2);
}

TEST_F(UploadTest, SessionIdEndsTheUrlOnlyWhenThePushChannelHasOne) {
  TheServerStamp().Replace(CORVEL_W("S1"));
  Unit unit("abc");
  internet_.Expect(UploadExchange("no session", false, "1", VersionBody("1"), "S1", "abc"));
  internet_.Expect(UploadExchange("session", false, "1", VersionBody("1"), "S1", "abc"));
  EXPECT_EQ(UploadData(CORVEL_W("a"), CORVEL_W("t"), false, &unit.record(), nullptr, NoSession), 1);
  EXPECT_EQ(UploadData(CORVEL_W("a"), CORVEL_W("t"), false, &unit.record(), nullptr, SomeSession),
            1);
  const auto requests = internet_.requests();
  EXPECT_EQ(Query(requests[0]).find("sid="), std::string::npos) << Query(requests[0]);
  const std::string with = Query(requests[1]);
  EXPECT_EQ(with.substr(with.size() - 10), "&sid=sid42") << with;
}

TEST_F(UploadTest, MissingUnitOrDataSendsNothing) {
  TheServerStamp().Replace(CORVEL_W("S1"));
  EXPECT_EQ(Upload(nullptr), CORVEL_ERR_TRANSFER);
  Unit empty("");
  EXPECT_EQ(Upload(&empty.record()), CORVEL_ERR_NO_DATA);
  Unit no_pointer("abc");
  no_pointer.record().data = nullptr;
  EXPECT_EQ(Upload(&no_pointer.record()), CORVEL_ERR_NO_DATA);
  Unit negative("abc");
  negative.record().dataLength = -5;
  EXPECT_EQ(Upload(&negative.record()), CORVEL_ERR_NO_DATA);
  EXPECT_EQ(IncrementDataUploadW(nullptr, CORVEL_W("t"), 0, &empty.record(), &info_),
            CORVEL_ERR_TRANSFER);
  EXPECT_TRUE(internet_.requests().empty());
  EXPECT_EQ(info_, nullptr);
}

TEST_F(UploadTest, AnswersAndTheRecordTheyGive) {
  struct Case {
    const char* name;
    Exchange exchange;
    std::int32_t result;
    const char* version;  // null: no record
  };
  const std::string v7 = VersionBody("7");
  const Case cases[] = {
      {"success", UploadExchange("1", false, "1", v7, "S1", "abc"), 1, "7"},
      {"100 passes unverified", UploadExchange("100", false, "100", v7, "S1", "abc", false), 100,
       "7"},
      {"success without a version", UploadExchange("ver", false, "1", "{\"ver\":\"7\"}", "S1", "abc"),
       CORVEL_ERR_ANSWER, nullptr},
      {"100 without a version", UploadExchange("100 bad", false, "100", "", "S1", "abc", false),
       CORVEL_ERR_ANSWER, nullptr},
      {"body with blanks", UploadExchange("blank", false, "1", "{\"version\": \"7\"}", "S1", "abc"),
       CORVEL_ERR_ANSWER, nullptr},
      {"wrong digest", UploadExchange("wrong", false, "1", v7, "S2", "abc"), CORVEL_ERR_VERIFY,
       nullptr},
      {"no result header", UploadExchange("none", false, "", v7, "S1", "abc"), CORVEL_ERR_ANSWER,
       nullptr},
      {"server code passed on", UploadExchange("2", false, "2", "", "S1", "abc", false), 2, nullptr},
      {"HTTP 404", UploadExchange("404", false, "1", v7, "S1", "abc").RespondWith(404),
       CORVEL_ERR_TRANSFER, nullptr},
  };
  TheServerStamp().Replace(CORVEL_W("S1"));
  for (const Case& c : cases) {
    Unit unit("abc");
    internet_.Expect(c.exchange);
    EXPECT_EQ(Upload(&unit.record()), c.result) << c.name;
    if (c.version == nullptr) {
      EXPECT_EQ(info_, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(info_, nullptr) << c.name;
    EXPECT_EQ(info_->size, CORVEL_SV_RETURN_INFO_SIZE) << c.name;
    EXPECT_EQ(Utf8(info_->version), c.version) << c.name;
    EXPECT_EQ(info_->reserved, 0) << c.name;
    EXPECT_EQ(info_->reservedText[0], 0) << c.name;
  }
}

TEST_F(UploadTest, VersionLongerThanTheFieldIsCutToIt) {
  TheServerStamp().Replace(CORVEL_W("S1"));
  struct Case {
    std::size_t length;
    std::size_t kept;
  };
  const Case cases[] = {{259, 259}, {260, 259}, {1000, 259}};
  for (const Case& c : cases) {
    Unit unit("abc");
    internet_.Expect(
        UploadExchange("long", false, "1", VersionBody(std::string(c.length, '9')), "S1", "abc"));
    ASSERT_EQ(Upload(&unit.record()), 1) << c.length;
    ASSERT_NE(info_, nullptr);
    EXPECT_EQ(Utf8(info_->version), std::string(c.kept, '9')) << c.length;
  }
}

TEST_F(UploadTest, UnterminatedFieldsAreReadToTheirEndOnly) {
  TheServerStamp().Replace(CORVEL_W("S1"));
  Unit unit("abc");
  std::fill(std::begin(unit.record().version), std::end(unit.record().version), WChar{'8'});
  std::fill(std::begin(unit.record().extData), std::end(unit.record().extData), WChar{'e'});
  internet_.Expect(UploadExchange("fields", false, "1", VersionBody("1"), "S1", "abc"));
  ASSERT_EQ(Upload(&unit.record()), 1);
  const auto request = internet_.requests().back();
  EXPECT_NE(Query(request).find("&current_version=" + std::string(CORVEL_TEXT_CHARS, '8') + "&md5="),
            std::string::npos);
  EXPECT_EQ(ExtDataLine(request), "Ext-Data:  upload_by=PC1;" +
                                      std::string(CORVEL_LONG_TEXT_CHARS, 'e') + "\r\n");
}

TEST_F(UploadTest, SuccessWithoutAPlaceForTheRecordHandsOutNothing) {
  TheServerStamp().Replace(CORVEL_W("S1"));
  Unit unit("abc");
  internet_.Expect(UploadExchange("1", false, "1", VersionBody("3"), "S1", "abc"));
  // AddressSanitizer reports a record made and dropped.
  EXPECT_EQ(IncrementDataUploadW(CORVEL_W("a"), CORVEL_W("t"), 0, &unit.record(), nullptr), 1);
}

TEST_F(UploadTest, ExpiredStampIsRetriedWithANewRequestUpToThreeInAll) {
  TheServerStamp().Replace(CORVEL_W("S1"));
  Unit unit("abc");
  internet_.Expect(UploadExchange("S2", false, "1002", "{\"stamp\":\"S2\"}", "", "abc", false));
  internet_.Expect(UploadExchange("S3", false, "1002", "{\"stamp\":\"S3\"}", "", "abc", false));
  internet_.Expect(UploadExchange("ok", false, "1", VersionBody("6"), "S3", "abc"));
  ASSERT_EQ(Upload(&unit.record(), 0, CORVEL_W("tok")), 1);
  ASSERT_NE(info_, nullptr);
  EXPECT_EQ(Utf8(info_->version), "6");
  auto requests = internet_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(Query(requests[2]).find("stamp=S3&sign=" + CMd5(std::string("S3tokS")).HexDigest()),
            std::string::npos);

  for (const char* stamp : {"S4", "S5", "S6"}) {
    internet_.Expect(UploadExchange(stamp, false, "1002",
                                    std::string("{\"stamp\":\"") + stamp + "\"}", "", "abc", false));
  }
  EXPECT_EQ(Upload(&unit.record()), CORVEL_ERR_TRANSFER);
  EXPECT_EQ(internet_.requests().size(), 6u);
  EXPECT_EQ(TheServerStamp().Get(), CORVEL_W("S6"));
  EXPECT_EQ(info_, nullptr);
}

TEST_F(UploadTest, ServerErrorOverHttpIsSentAgainOverHttpsOnce) {
  TheServerStamp().Replace(CORVEL_W("S1"));
  Unit unit("abc");
  internet_.Expect(UploadExchange("http 500", false, "500", "", "", "abc", false));
  internet_.Expect(UploadExchange("https", true, "1", VersionBody("8"), "S1", "abc"));
  EXPECT_EQ(Upload(&unit.record(), 0), 1);
  ASSERT_NE(info_, nullptr);
  EXPECT_EQ(Utf8(info_->version), "8");

  internet_.Expect(UploadExchange("http 500 again", false, "500", "", "", "abc", false));
  internet_.Expect(UploadExchange("https 500", true, "500", "", "", "abc", false));
  EXPECT_EQ(Upload(&unit.record(), 0), 500) << "the HTTPS answer is the result";
  internet_.Expect(UploadExchange("https only", true, "500", "", "", "abc", false));
  EXPECT_EQ(Upload(&unit.record(), 1), 500);
  EXPECT_EQ(internet_.requests().size(), 5u);
}

}  // namespace
}  // namespace corvel
