// IncrementDataUploadW through the real DLL, against the development server.
// Wire assertions read the server's request log; round trips read the units
// back with IncrementDataGetW.
//
// The library keeps the host name and the push channel's sid for the life of
// the process, so the suites that watch either one first run in processes of
// their own (see CMakeLists.txt): UploadHostNameFreshProcessE2eTest and
// UploadSidE2eTest. UploadE2eTest starts Winsock itself, so the host name is
// known from its first upload on.
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvel/corvel.h"
#include "devserver_admin.h"
#include "push_host_window.h"
#include "push_server_admin.h"
#include "wire_checks.h"

namespace corvel::e2e {
namespace {

const wchar_t kToken[] = L"up.user";
// What the server must see: the token canonicalised, and its bytes signed.
const char kCanonicalToken[] = "up%2Euser";
const char kDecodedToken[] = "up.user";

// Every byte value, zero bytes among them, in an order that repeats only
// after a long stretch.
std::string BinaryData(std::size_t size, unsigned seed = 12345) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    data[i] = static_cast<char>(i < 256 ? i : seed >> 24);
  }
  return data;
}

// A unit as a host fills one: the record and its data buffer from the
// library, released through it.
class Unit {
 public:
  explicit Unit(const std::string& data, bool full = true)
      : record_(AllocNetSessionData(static_cast<int32_t>(data.size()))) {
    if (record_ == nullptr) throw std::runtime_error("AllocNetSessionData failed");
    if (!data.empty()) std::memcpy(record_->data, data.data(), data.size());
    record_->fullData = full ? 1 : 0;
  }
  ~Unit() { FreeNetSessionData(record_, 1); }
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  NetSessionData* get() const { return record_; }
  Unit& Version(const std::wstring& text) {
    wcsncpy(record_->version, text.c_str(), CORVEL_TEXT_CHARS - 1);
    return *this;
  }
  Unit& ExtData(const std::wstring& text) {
    wcsncpy(record_->extData, text.c_str(), CORVEL_LONG_TEXT_CHARS - 1);
    return *this;
  }

 private:
  NetSessionData* record_;
};

struct Uploaded {
  int32_t result = 0;
  bool has_info = false;
  std::wstring version;  // the record's, when there is one
};

// One upload; the record it hands out is checked and released here.
Uploaded Upload(const wchar_t* app, int32_t https, const NetSessionData* unit,
                const wchar_t* token = kToken) {
  NetSvReturnInfo* info = nullptr;
  Uploaded out;
  out.result = IncrementDataUploadW(app, token, https, unit, &info);
  if (info != nullptr) {
    out.has_info = true;
    out.version = info->version;
    EXPECT_EQ(info->size, CORVEL_SV_RETURN_INFO_SIZE);
    EXPECT_EQ(info->reserved, 0);
    EXPECT_EQ(info->reservedText[0], 0);
    FreeNetSvReturnInfo(info);
  }
  return out;
}

struct Downloaded {
  std::wstring version;
  bool full = false;
  std::string data;
};

// Every unit of the series; fails the test unless the download succeeds.
std::vector<Downloaded> DownloadAll(const wchar_t* app, int32_t https) {
  NetSessionData* records = nullptr;
  int32_t count = 0;
  std::vector<Downloaded> units;
  EXPECT_EQ(IncrementDataGetW(app, kToken, https, nullptr, nullptr, &records, &count, nullptr), 1);
  for (int32_t i = 0; i < count; ++i) {
    units.push_back({records[i].version, records[i].fullData != 0,
                     std::string(reinterpret_cast<const char*>(records[i].data),
                                 static_cast<std::size_t>(records[i].dataLength))});
  }
  if (records != nullptr) FreeNetSessionData(records, count);
  return units;
}

int LogMarker(const DevServerAdmin& admin) {
  return admin.Get("/admin/log?limit=0")["next_id"].asInt() - 1;
}

bool IsUpload(const Json::Value& entry) {
  const std::string query = entry["query"].asString();
  return query.rfind("a=increment&m=dataUpload&", 0) == 0 ||
         query.rfind("a=increment&m=dataAdd&", 0) == 0;
}

// The uploads among the log entries after `since`.
std::vector<Json::Value> UploadsSince(const DevServerAdmin& admin, int since) {
  std::vector<Json::Value> uploads;
  for (const Json::Value& entry : admin.Log(since)) {
    if (IsUpload(entry)) uploads.push_back(entry);
  }
  return uploads;
}

// Every value of a request header as logged (whatever followed the colon).
std::vector<std::string> HeaderValues(const Json::Value& entry, const std::string& name) {
  std::vector<std::string> values;
  for (const Json::Value& header : entry["headers"]) {
    if (_stricmp(header[0].asString().c_str(), name.c_str()) == 0) {
      values.push_back(header[1].asString());
    }
  }
  return values;
}

std::string Parameter(const Json::Value& entry, const std::string& name) {
  for (const auto& parameter : SplitQuery(entry["query"].asString())) {
    if (parameter.first == name) return parameter.second;
  }
  return std::string();
}

// The library's Ext-Data value begins with a blank of its own, so two
// follow the colon in the line it adds; WinINet takes the line apart and
// writes it again with one, and no blank at the end. What is left to compare
// is the value without the blanks around it.
std::string Trimmed(const std::string& value) {
  const std::size_t begin = value.find_first_not_of(' ');
  if (begin == std::string::npos) return std::string();
  return value.substr(begin, value.find_last_not_of(' ') + 1 - begin);
}

// The upload's Ext-Data value, trimmed; a note instead when the entry has
// no single Ext-Data header or no blank after the colon.
std::string ExtData(const Json::Value& entry) {
  const std::vector<std::string> values = HeaderValues(entry, "Ext-Data");
  if (values.size() != 1) return "(" + std::to_string(values.size()) + " Ext-Data headers)";
  if (values[0].empty() || values[0][0] != ' ') return "(no blank after the colon)";
  return Trimmed(values[0]);
}

bool HasParameter(const Json::Value& entry, const std::string& name) {
  for (const auto& parameter : SplitQuery(entry["query"].asString())) {
    if (parameter.first == name) return true;
  }
  return false;
}

// The name gethostname gives this process now; empty when it fails.
std::string HostName() {
  char name[256] = {};
  return gethostname(name, sizeof name) == 0 ? std::string(name) : std::string();
}

class UploadE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    host_name_ = HostName();
    ASSERT_FALSE(host_name_.empty());
  }
  static void TearDownTestSuite() { WSACleanup(); }

  void SetUp() override {
    admin_.ClearFaults();
    mark_ = LogMarker(admin_);
  }
  void TearDown() override { admin_.ClearFaults(); }

  Json::Value Requests() const { return admin_.Log(mark_); }
  std::vector<Json::Value> Uploads() const { return UploadsSince(admin_, mark_); }
  void NewMark() { mark_ = LogMarker(admin_); }

  Json::Value Fault(const char* m, Json::Value fields) const {
    fields["match"]["m"] = m;
    return fields;
  }

  static std::string host_name_;
  DevServerAdmin admin_;
  int mark_ = 0;
};

std::string UploadE2eTest::host_name_;

// A whole set, two additions (one with zero bytes inside), then a whole set
// again, which leaves only itself; each read back as sent, with the version
// the upload reported, and the versions rising.
TEST_F(UploadE2eTest, UnitsComeBackAsSentOverHttpAndHttps) {
  for (int32_t https : {0, 1}) {
    NewMark();
    const wchar_t* app = https ? L"e2e.up.https" : L"e2e.up.http";
    struct Step {
      std::string data;
      bool full;
    };
    const Step steps[] = {
        {"the whole set", true},
        {"an addition", false},
        {std::string("two\0zero\0bytes", 14), false},
    };
    std::vector<std::wstring> versions;
    for (const Step& step : steps) {
      Unit unit(step.data, step.full);
      const Uploaded up = Upload(app, https, unit.get());
      ASSERT_EQ(up.result, 1) << "https " << https;
      ASSERT_TRUE(up.has_info);
      if (!versions.empty()) {
        EXPECT_GT(std::stoi(up.version), std::stoi(versions.back()));
      }
      versions.push_back(up.version);
    }
    std::vector<Downloaded> units = DownloadAll(app, https);
    ASSERT_EQ(units.size(), 3u) << "https " << https;
    for (std::size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(units[i].data, steps[i].data) << "unit " << i;
      EXPECT_EQ(units[i].full, steps[i].full) << "unit " << i;
      EXPECT_EQ(units[i].version, versions[i]) << "unit " << i;
    }

    Unit replacement("replaces everything");
    const Uploaded up = Upload(app, https, replacement.get());
    ASSERT_EQ(up.result, 1);
    EXPECT_GT(std::stoi(up.version), std::stoi(versions.back()));
    units = DownloadAll(app, https);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].data, "replaces everything");
    EXPECT_TRUE(units[0].full);
    EXPECT_EQ(units[0].version, up.version);

    const std::vector<Json::Value> uploads = Uploads();
    ASSERT_EQ(uploads.size(), 4u);
    for (const Json::Value& entry : uploads) {
      EXPECT_EQ(entry["scheme"].asString(), https ? "https" : "http");
      EXPECT_EQ(entry["method"].asString(), "POST");
      EXPECT_EQ(entry["path"].asString(), "/api.php");
    }
  }
}

// The query parameter by parameter, the body byte for byte and the Ext-Data
// line as the server received them.
TEST_F(UploadE2eTest, QueryBodyAndExtDataAreSentExactly) {
  struct Case {
    const char* name;
    bool full;
    uint8_t force;
    uint8_t supply;
    const wchar_t* version;
    const wchar_t* ext_data;
    std::string data;
    const char* method;
    const char* force_text;
    const char* supply_text;
    std::string ext_value;  // after the host name, as the header carries it, trimmed
  };
  const Case cases[] = {
      {"whole set, forced, supply 7", true, 1, 7, L"12", L"", BinaryData(300), "dataUpload",
       "&force=1", "1", ""},
      {"addition: force is not sent", false, 1, 0, L"", L"tag", std::string("abc"), "dataAdd",
       "", "0", ";tag"},
      {"whole set, not forced", true, 0, 1, L"3", L"k=v;more", std::string(1, '\0'),
       "dataUpload", "", "1", ";k=v;more"},
      {"line breaks become blanks", false, 0, 0, L"9", L"one\r\nInjected: yes\n",
       std::string("lf\n"), "dataAdd", "", "0", ";one  Injected: yes"},
      {"extData in the ANSI code page", true, 0, 0, L"1", L"caf\u00e9", std::string("x"),
       "dataUpload", "", "0", ";caf\xc3\xa9"},  // the log's JSON text is UTF-8
  };
  for (const Case& c : cases) {
    NewMark();
    Unit unit(c.data, c.full);
    unit.get()->force = c.force;
    unit.get()->supply = c.supply;
    unit.Version(c.version).ExtData(c.ext_data);
    const Uploaded up = Upload(L"e2e.up.wire", 0, unit.get());
    ASSERT_EQ(up.result, 1) << c.name;
    const std::vector<Json::Value> uploads = Uploads();
    ASSERT_EQ(uploads.size(), 1u) << c.name;
    const Json::Value& entry = uploads[0];

    const std::string stamp = admin_.CurrentStamp();
    const std::string query = entry["query"].asString();
    const std::string vt = Parameter(entry, "vt");
    EXPECT_FALSE(vt.empty()) << c.name;
    EXPECT_EQ(vt.find_first_not_of("0123456789"), std::string::npos) << c.name << ": " << vt;
    const std::string version(c.version, c.version + wcslen(c.version));
    const std::string expected =
        std::string("a=increment&m=") + c.method + "&stamp=" + stamp +
        "&sign=" + Md5Hex(stamp + kDecodedToken + stamp.substr(0, stamp.size() - 1)) +
        "&qt=" + kCanonicalToken + "&app=e2e.up.wire&src=1&current_version=" + version +
        c.force_text + "&md5=" + Md5Hex(c.data) + "&supply=" + c.supply_text + "&vt=" + vt;
    EXPECT_EQ(query, expected) << c.name;
    EXPECT_EQ(entry["method"].asString(), "POST") << c.name;
    EXPECT_EQ(DecodeBase64(entry["body_b64"].asString()), c.data) << c.name;
    EXPECT_EQ(entry["body_length"].asUInt(), c.data.size()) << c.name;

    EXPECT_EQ(ExtData(entry), "upload_by=" + host_name_ + c.ext_value) << c.name;
    EXPECT_TRUE(HeaderValues(entry, "Injected").empty()) << c.name << ": still one header line";
    EXPECT_EQ(entry["parsed"]["stored_version"].asString(), std::string(up.version.begin(),
                                                                          up.version.end()))
        << c.name;
  }
}

// Answers the upload must refuse or pass on, each from one request.
TEST_F(UploadE2eTest, AnswersGiveTheirResultAndARecordOnlyWithAVersion) {
  struct Case {
    const char* name;
    Json::Value result;
    const char* verify;  // null: the server's default
    const char* body;    // null: the body a real answer with that result has
    int status;          // 0: 200
    int32_t expected;
    const wchar_t* version;  // null: no record
  };
  const Case cases[] = {
      {"100 without API-VERIFY", 100, "missing", "{\"version\":\"7\"}", 0, 100, L"7"},
      {"100 whose body has no version", 100, "missing", "{\"ver\":\"7\"}", 0, -2, nullptr},
      {"1 verified, no version member", 1, "correct", "{\"ver\":\"7\"}", 0, -2, nullptr},
      {"1 verified, a blank in the body", 1, "correct", "{\"version\": \"7\"}", 0, -2, nullptr},
      {"1 with a wrong digest", 1, "wrong", "{\"version\":\"7\"}", 0, -3, nullptr},
      {"1 with an upper-case digest", 1, "upper", "{\"version\":\"7\"}", 0, -3, nullptr},
      {"1 without API-VERIFY", 1, "missing", "{\"version\":\"7\"}", 0, -3, nullptr},
      {"2 passed on", 2, nullptr, nullptr, 0, 2, nullptr},
      {"no API-RESULT", Json::Value(Json::nullValue), nullptr, "{\"version\":\"7\"}", 0, -2,
       nullptr},
      {"HTTP 404", 1, nullptr, "{\"version\":\"7\"}", 404, -1, nullptr},
  };
  for (const Case& c : cases) {
    NewMark();
    Json::Value fields;
    fields["result"] = c.result;
    if (c.verify != nullptr) fields["verify"] = c.verify;
    if (c.body != nullptr) fields["body_text"] = c.body;
    if (c.status != 0) fields["status"] = c.status;
    admin_.AddFault(Fault("dataUpload", fields));
    Unit unit("answer");
    const Uploaded up = Upload(L"e2e.up.answers", 0, unit.get());
    EXPECT_EQ(up.result, c.expected) << c.name;
    EXPECT_EQ(up.has_info, c.version != nullptr) << c.name;
    if (c.version != nullptr) {
      EXPECT_EQ(up.version, c.version) << c.name;
    }
    EXPECT_EQ(Uploads().size(), 1u) << c.name << ": no retry";
  }
}

TEST_F(UploadE2eTest, NullOutputPointerStillUploads) {
  Unit unit("nobody takes the version");
  EXPECT_EQ(IncrementDataUploadW(L"e2e.up.noinfo", kToken, 0, unit.get(), nullptr), 1);
  const std::vector<Json::Value> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["response"]["api_result"].asInt(), 1);
}

// Each 1002 answer names a stamp; the next attempt is signed over it.
TEST_F(UploadE2eTest, ExpiredStampIsRenewedTwiceAndAThirdExpiryGivesErrTransfer) {
  const std::string held = admin_.CurrentStamp();
  const std::string first = "e2eRenewedStampOne01";
  // The last one must be one the server takes.
  const std::string second = admin_.SetStamp("e2eRenewedStampTwo02");
  for (const std::string& stamp : {first, second}) {
    Json::Value fields;
    fields["result"] = 1002;
    fields["body_text"] = "{\"stamp\":\"" + stamp + "\"}";
    admin_.AddFault(Fault("dataUpload", fields));
  }
  Unit unit("after two expiries");
  const Uploaded up = Upload(L"e2e.up.expiry", 0, unit.get());
  EXPECT_EQ(up.result, 1);
  EXPECT_TRUE(up.has_info);
  std::vector<Json::Value> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 3u);
  const std::string stamps[] = {held, first, second};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& stamp = stamps[i];
    EXPECT_EQ(Parameter(uploads[i], "stamp"), stamp) << "attempt " << i + 1;
    EXPECT_EQ(Parameter(uploads[i], "sign"),
              Md5Hex(stamp + kDecodedToken + stamp.substr(0, stamp.size() - 1)))
        << "attempt " << i + 1;
  }

  NewMark();
  Json::Value fields;
  fields["result"] = 1002;
  fields["count"] = 3;
  admin_.AddFault(Fault("dataUpload", fields));
  EXPECT_EQ(Upload(L"e2e.up.expiry", 0, unit.get()).result, -1);
  EXPECT_EQ(Uploads().size(), 3u);
}

TEST_F(UploadE2eTest, ServerErrorOverHttpIsSentOnceMoreOverHttps) {
  struct Case {
    const char* name;
    int32_t https;
    bool https_fails_too;
    int32_t expected;
    std::vector<std::string> schemes;
  };
  const Case cases[] = {
      {"HTTP, then HTTPS succeeds", 0, false, 1, {"http", "https"}},
      {"HTTP, then HTTPS answers 500 too", 0, true, 500, {"http", "https"}},
      {"HTTPS", 1, true, 500, {"https"}},
  };
  for (const Case& c : cases) {
    NewMark();
    Json::Value over_http;
    over_http["result"] = 500;
    over_http["match"]["scheme"] = "http";
    admin_.AddFault(Fault("dataUpload", over_http));
    if (c.https_fails_too) {
      Json::Value over_https;
      over_https["result"] = 500;
      over_https["match"]["scheme"] = "https";
      admin_.AddFault(Fault("dataUpload", over_https));
    }
    Unit unit("five hundred");
    const Uploaded up = Upload(L"e2e.up.500", c.https, unit.get());
    EXPECT_EQ(up.result, c.expected) << c.name;
    EXPECT_EQ(up.has_info, c.expected == 1) << c.name;
    const std::vector<Json::Value> uploads = Uploads();
    ASSERT_EQ(uploads.size(), c.schemes.size()) << c.name;
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      EXPECT_EQ(uploads[i]["scheme"].asString(), c.schemes[i]) << c.name;
      EXPECT_EQ(DecodeBase64(uploads[i]["body_b64"].asString()), "five hundred") << c.name;
    }
    admin_.ClearFaults();
  }
}

TEST_F(UploadE2eTest, MissingUnitOrDataSendsNothing) {
  Unit warm_up("the stamp is held after this");
  ASSERT_EQ(Upload(L"e2e.up.input", 0, warm_up.get()).result, 1);
  NewMark();

  uint8_t byte = 'x';
  struct Case {
    const char* name;
    const wchar_t* app;
    const wchar_t* token;
    bool null_unit;
    uint8_t* data;
    int32_t length;
    int32_t expected;
  };
  const Case cases[] = {
      {"null unit", L"e2e.up.input", kToken, true, &byte, 1, -1},
      {"null data", L"e2e.up.input", kToken, false, nullptr, 1, -6},
      {"length 0", L"e2e.up.input", kToken, false, &byte, 0, -6},
      {"negative length", L"e2e.up.input", kToken, false, &byte, -1, -6},
      {"null app", nullptr, kToken, false, &byte, 1, -1},
      {"null token", L"e2e.up.input", nullptr, false, &byte, 1, -1},
  };
  for (const Case& c : cases) {
    NetSessionData unit{};
    unit.size = CORVEL_SESSION_DATA_SIZE;
    unit.fullData = 1;
    unit.data = c.data;
    unit.dataLength = c.length;
    const Uploaded up = Upload(c.app, 0, c.null_unit ? nullptr : &unit, c.token);
    EXPECT_EQ(up.result, c.expected) << c.name;
    EXPECT_FALSE(up.has_info) << c.name;
  }
  EXPECT_EQ(Requests().size(), 0u);
}

TEST_F(UploadE2eTest, FourMebibytesMakeTheRoundTrip) {
  const std::string data = BinaryData(4 * 1024 * 1024);
  Unit unit(data);
  const Uploaded up = Upload(L"e2e.up.big", 0, unit.get());
  ASSERT_EQ(up.result, 1);
  const std::vector<Json::Value> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["body_length"].asUInt(), data.size());
  EXPECT_EQ(Parameter(uploads[0], "md5"), Md5Hex(data));
  const std::vector<Downloaded> units = DownloadAll(L"e2e.up.big", 0);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_TRUE(units[0].data == data) << "the download differs in its bytes";
  EXPECT_EQ(units[0].version, up.version);
}

// In a process of its own, with nothing of its own started before. The
// header carries the name gethostname gives the process when the upload
// asks for it, none when that fails (Windows refuses until something has
// started Winsock; Wine answers all the same), and once known the name is
// kept for the process.
TEST(UploadHostNameFreshProcessE2eTest, ExtDataCarriesTheNameOnceGethostnameGivesOne) {
  DevServerAdmin admin;
  admin.ClearFaults();
  // The stamp first, through a call that sends no host name, so that the
  // upload makes no exchange of its own before it asks for the name.
  NetSessionData* records = nullptr;
  int32_t count = 0;
  ASSERT_EQ(IncrementDataGetW(L"e2e.up.host", kToken, 0, nullptr, nullptr, &records, &count,
                              nullptr),
            1);
  FreeNetSessionData(records, count);
  Unit unit("host");
  auto ext_data = [&](int since) {
    const std::vector<Json::Value> uploads = UploadsSince(admin, since);
    if (uploads.size() != 1) return "(" + std::to_string(uploads.size()) + " uploads)";
    return ExtData(uploads[0]);
  };

  int mark = LogMarker(admin);
  const std::string before_startup = HostName();
  std::printf("gethostname before WSAStartup: %s\n",
              before_startup.empty() ? "fails" : before_startup.c_str());
  ASSERT_EQ(Upload(L"e2e.up.host", 0, unit.get()).result, 1);
  EXPECT_EQ(ext_data(mark), "upload_by=" + before_startup);

  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  const std::string name = HostName();
  ASSERT_FALSE(name.empty());
  mark = LogMarker(admin);
  ASSERT_EQ(Upload(L"e2e.up.host", 0, unit.get()).result, 1);
  EXPECT_EQ(ext_data(mark), "upload_by=" + name);

  WSACleanup();
  mark = LogMarker(admin);
  ASSERT_EQ(Upload(L"e2e.up.host", 0, unit.get()).result, 1);
  EXPECT_EQ(ext_data(mark), "upload_by=" + name) << "kept once known";
}

// In a process of its own: the push channel has had no session before.
TEST(UploadSidE2eTest, SidEndsTheQueryFromThePushConnectionOn) {
  DevServerAdmin admin;
  PushServerAdmin push(admin);
  admin.ClearFaults();
  push.ClearLocator();
  push.Refuse(false);
  Unit unit("sid");
  auto upload = [&]() {
    const int mark = LogMarker(admin);
    EXPECT_EQ(Upload(L"e2e.up.sid", 0, unit.get()).result, 1);
    const std::vector<Json::Value> uploads = UploadsSince(admin, mark);
    return uploads.size() == 1 ? uploads[0] : Json::Value();
  };

  const Json::Value before = upload();
  EXPECT_FALSE(HasParameter(before, "sid")) << before["query"].asString();
  EXPECT_TRUE(before["parsed"]["sid"].isNull());

  const PushMark mark = push.Mark();
  ASSERT_EQ(CreateConnection(L"e2e.sid.user"), CORVEL_LOOKUP_STARTED);
  // The library's window lives on this thread: it connects while this pumps.
  std::vector<PushSession> handshakes;
  const ULONGLONG deadline = GetTickCount64() + 10000;
  while ((handshakes = push.Handshakes(mark)).empty() && GetTickCount64() < deadline) PumpFor(50);
  ASSERT_EQ(handshakes.size(), 1u);
  const std::vector<LocatorLookup> lookups = push.Lookups(mark);
  ASSERT_EQ(lookups.size(), 1u);
  const std::string sid = lookups[0].answered_sid;
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(handshakes[0].sid, sid);

  const Json::Value connected = upload();
  const std::string query = connected["query"].asString();
  EXPECT_EQ(query.substr(query.rfind('&') + 1), "sid=" + sid) << query;
  EXPECT_EQ(connected["parsed"]["sid"].asString(), sid);

  EXPECT_EQ(DisConnection(), 0);
  PumpFor(100);
  const Json::Value disconnected = upload();
  EXPECT_EQ(Parameter(disconnected, "sid"), sid) << "the sid outlives the connection";
}

}  // namespace
}  // namespace corvel::e2e
