// The switch and string exports through the real DLL, against the
// development server. Wire assertions read the server's request log.
//
// The library builds its identity document once per process, at the first
// switch call, from the prefix's registry (the machine identifier, which
// main() writes before any test runs), this executable's own VERSIONINFO
// (app_settings_host.rc: 1.2.3.4) and the system version. The suite
// AppSettingsFirstCallE2eTest must therefore run in a process of its own
// (see CMakeLists.txt).
#include <windows.h>
#include <wincrypt.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvel/corvel.h"
#include "devserver_admin.h"
#include "wire_checks.h"

#ifndef CORVEL_E2E_IDENTITY_KEY
#error "CORVEL_E2E_IDENTITY_KEY must be defined by the build"
#endif

namespace corvel::e2e {

// Set by main() from --mid=TEXT or --mid-length=N before any test runs.
std::string g_machine_id = "e2e-machine-7f3c21";

namespace {

const wchar_t kToken[] = L"e2e.settings";
// What the server must see: the token canonicalised, and its bytes signed.
const char kCanonicalToken[] = "e2e%2Esettings";
const char kDecodedToken[] = "e2e.settings";

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; *text != 0; ++text) out.push_back(static_cast<char>(*text));  // ASCII here
  return out;
}

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// -- the test's own cryptography, from CryptoAPI rather than the library -----

// AES-128 in ECB mode over text zero-padded to whole blocks, keyed with the
// first 16 bytes of the identity key text; empty when CryptoAPI fails.
std::string AesEcbZeroPadded(std::string text, const std::string& key_text) {
  text.resize((text.size() + 15) / 16 * 16, '\0');
  struct {
    BLOBHEADER header;
    DWORD size;
    BYTE key[16];
  } blob{};
  blob.header.bType = PLAINTEXTKEYBLOB;
  blob.header.bVersion = CUR_BLOB_VERSION;
  blob.header.aiKeyAlg = CALG_AES_128;
  blob.size = 16;
  std::memcpy(blob.key, key_text.data(), 16);
  HCRYPTPROV provider = 0;
  HCRYPTKEY key = 0;
  std::string out;
  if (CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
    DWORD mode = CRYPT_MODE_ECB;
    DWORD length = static_cast<DWORD>(text.size());
    // Not the final block: CryptoAPI adds no padding of its own then.
    if (CryptImportKey(provider, reinterpret_cast<const BYTE*>(&blob), sizeof blob, 0, 0, &key) &&
        CryptSetKeyParam(key, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0) &&
        CryptEncrypt(key, 0, FALSE, 0, reinterpret_cast<BYTE*>(&text[0]), &length, length)) {
      out = text.substr(0, length);
    }
    if (key != 0) CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);
  }
  return out;
}

// Base64 as the query carries it: +, / and = escaped, letters and digits kept.
std::string EscapedBase64(const std::string& bytes) {
  std::string out;
  for (char c : EncodeBase64(bytes)) {
    if (c == '+') out += "%2B";
    else if (c == '/') out += "%2F";
    else if (c == '=') out += "%3D";
    else out.push_back(c);
  }
  return out;
}

// -- what the identity document must say ------------------------------------

std::string ExpectedMachineId() {
  // The library reads at most 259 bytes: 128 characters and the terminator.
  return g_machine_id.size() <= 128 ? g_machine_id : std::string();
}

std::string SystemVersion() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExW(&info)) return std::string();
  return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion);
}

// Compact JSON, members in byte order of their names, one newline at the end.
std::string ExpectedDocument() {
  return "{\"browser\":\"kb\",\"browserver\":\"1.2.3.4\",\"mid\":\"" + ExpectedMachineId() +
         "\",\"os\":\"win\",\"osver\":\"" + SystemVersion() + "\"}\n";
}

std::string ExpectedDataParameter() {
  return EscapedBase64(AesEcbZeroPadded(ExpectedDocument(), CORVEL_E2E_IDENTITY_KEY));
}

}  // namespace

// Writes the machine identifier where the library looks for it: the 32-bit
// registry view, for both DLLs. A 64-bit host also gets another identifier
// in the 64-bit view, which the library must not take.
bool WriteMachineIdInView(REGSAM view, const std::string& id) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tessary\\Freshet", 0, nullptr, 0,
                      KEY_SET_VALUE | view, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const std::wstring mid = Widen(id);
  const LONG written =
      RegSetValueExW(key, L"mid", 0, REG_SZ, reinterpret_cast<const BYTE*>(mid.c_str()),
                     static_cast<DWORD>((mid.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return written == ERROR_SUCCESS;
}

#if defined(_WIN64)
std::wstring ReadMachineIdInView(DWORD view_flag) {
  wchar_t value[256] = {};
  DWORD bytes = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tessary\\Freshet", L"mid",
                   RRF_RT_REG_SZ | view_flag, nullptr, value, &bytes) != ERROR_SUCCESS) {
    return std::wstring();
  }
  return value;
}
#endif

bool WriteMachineId() {
#if defined(_WIN64)
  const std::string decoy = "e2e-machine-of-the-64-bit-view";
  if (!WriteMachineIdInView(KEY_WOW64_64KEY, decoy)) return false;
  if (!WriteMachineIdInView(KEY_WOW64_32KEY, g_machine_id)) return false;
  // Two views only if the registry keeps them apart; else the test shows nothing.
  return ReadMachineIdInView(RRF_SUBKEY_WOW6464KEY) == Widen(decoy);
#else
  return WriteMachineIdInView(KEY_WOW64_32KEY, g_machine_id);
#endif
}

namespace {

// -- the wire ---------------------------------------------------------------

std::string Names(const Parameters& parameters) {
  std::string out;
  for (const auto& p : parameters) out += (out.empty() ? "" : ",") + p.first;
  return out;
}

std::string Value(const Parameters& parameters, const std::string& name) {
  for (const auto& p : parameters) {
    if (p.first == name) return p.second;
  }
  return "<absent>";
}

std::string SignFor(const std::string& stamp) {
  return Md5Hex(stamp + kDecodedToken + stamp.substr(0, stamp.size() - 1));
}

// -- the exports, with outputs that release themselves ----------------------

template <typename Record>
struct List {
  List() = default;
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  ~List() { FreeNetAppStatus(items); }
  Record* items = nullptr;
  int32_t count = -1;
};
using Switches = List<NetAppStatus2>;
using Flags = List<NetAppStatus>;
using Strings = List<NetAppString>;

int32_t GetSwitches(const std::wstring& app, CorvelBool https, Switches& out,
                    const wchar_t* token = kToken) {
  return IncrementGetAppStat2(app.c_str(), token, &out.items, &out.count, https);
}
int32_t GetFlags(const std::wstring& app, CorvelBool https, Flags& out,
                 const wchar_t* token = kToken) {
  return IncrementGetAppStat(app.c_str(), token, &out.items, &out.count, https);
}
int32_t GetStrings(const std::wstring& app, CorvelBool https, Strings& out,
                   const wchar_t* token = kToken) {
  return IncrementGetAppString(app.c_str(), token, &out.items, &out.count, https);
}

// One call of each of the six exports, for tables that go through them all.
// handed_out tells whether a list came back.
struct ExportCall {
  const char* name;
  bool identity;  // whether it carries the identity blob
  int32_t (*call)(const std::wstring& app, const wchar_t* token, CorvelBool https,
                  bool* handed_out);
};

const ExportCall kExports[] = {
    {"IncrementEnableApp", true,
     [](const std::wstring& app, const wchar_t* token, CorvelBool https, bool*) {
       return IncrementEnableApp(app.c_str(), token, 1, https);
     }},
    {"IncrementEnableApp2", true,
     [](const std::wstring& app, const wchar_t* token, CorvelBool https, bool*) {
       return IncrementEnableApp2(app.c_str(), token, 5, https);
     }},
    {"IncrementGetAppStat", true,
     [](const std::wstring& app, const wchar_t* token, CorvelBool https, bool* handed_out) {
       Flags out;
       const int32_t result = GetFlags(app, https, out, token);
       *handed_out = out.items != nullptr;
       return result;
     }},
    {"IncrementGetAppStat2", true,
     [](const std::wstring& app, const wchar_t* token, CorvelBool https, bool* handed_out) {
       Switches out;
       const int32_t result = GetSwitches(app, https, out, token);
       *handed_out = out.items != nullptr;
       return result;
     }},
    {"IncrementSetAppString", false,
     [](const std::wstring& app, const wchar_t* token, CorvelBool https, bool*) {
       return IncrementSetAppString(app.c_str(), token, L"text", L"digest", https);
     }},
    {"IncrementGetAppString", false,
     [](const std::wstring& app, const wchar_t* token, CorvelBool https, bool* handed_out) {
       Strings out;
       const int32_t result = GetStrings(app, https, out, token);
       *handed_out = out.items != nullptr;
       return result;
     }},
};

class AppSettingsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_.ClearFaults();
    NewMark();
  }
  void TearDown() override { admin_.ClearFaults(); }

  void NewMark() { mark_ = admin_.Get("/admin/log?limit=0")["next_id"].asInt() - 1; }
  // The switch and string requests since the last mark, oldest first; the
  // stamp requests left out.
  std::vector<Json::Value> Requests() const {
    std::vector<Json::Value> out;
    for (const Json::Value& entry : admin_.Log(mark_)) {
      if (entry["query"].asString().rfind("a=switch&", 0) == 0) out.push_back(entry);
    }
    return out;
  }

  // A fault for the next switch or string requests.
  void AddFault(Json::Value fault, int count = 1) const {
    fault["match"]["a"] = "switch";
    fault["count"] = count;
    admin_.AddFault(fault);
  }
  // The next gets answer API-RESULT 1 with this body and a correct digest.
  void ScriptReply(const std::string& body, int count) const {
    Json::Value fault;
    fault["match"]["m"] = "get";
    fault["result"] = 1;
    fault["body_text"] = body;
    AddFault(fault, count);
  }

  DevServerAdmin admin_;
  int mark_ = 0;
};

// -- the wire of each export ------------------------------------------------

TEST_F(AppSettingsE2eTest, EachExportSendsItsQueryInParameterOrder) {
  struct Case {
    const char* name;
    std::function<int32_t(const std::wstring& app, CorvelBool https)> call;
    const char* method;
    Parameters after_app;  // the parameters that follow app=
    bool identity;
  };
  const Case cases[] = {
      {"EnableApp true",
       [](const std::wstring& app, CorvelBool https) {
         return IncrementEnableApp(app.c_str(), kToken, 1, https);
       },
       "set", {{"status", "1"}}, true},
      {"EnableApp false",
       [](const std::wstring& app, CorvelBool https) {
         return IncrementEnableApp(app.c_str(), kToken, 0, https);
       },
       "set", {{"status", "0"}}, true},
      {"EnableApp 0x100 is false: only the low byte counts",
       [](const std::wstring& app, CorvelBool https) {
         return IncrementEnableApp(app.c_str(), kToken, 0x100, https);
       },
       "set", {{"status", "0"}}, true},
      {"EnableApp2 -5",
       [](const std::wstring& app, CorvelBool https) {
         return IncrementEnableApp2(app.c_str(), kToken, -5, https);
       },
       "set", {{"status", "-5"}}, true},
      {"EnableApp2 2147483647",
       [](const std::wstring& app, CorvelBool https) {
         return IncrementEnableApp2(app.c_str(), kToken, 2147483647, https);
       },
       "set", {{"status", "2147483647"}}, true},
      {"GetAppStat",
       [](const std::wstring& app, CorvelBool https) {
         Flags out;
         return GetFlags(app, https, out);
       },
       "get", {}, true},
      {"GetAppStat2",
       [](const std::wstring& app, CorvelBool https) {
         Switches out;
         return GetSwitches(app, https, out);
       },
       "get", {}, true},
      {"SetAppString",
       [](const std::wstring& app, CorvelBool https) {
         return IncrementSetAppString(app.c_str(), kToken, L"a%20value", L"0123abcd", https);
       },
       "set", {{"status", "a%20value"}, {"md5", "0123abcd"}}, false},
      {"GetAppString",
       [](const std::wstring& app, CorvelBool https) {
         Strings out;
         return GetStrings(app, https, out);
       },
       "get", {}, false},
  };
  const std::string expected_data = ExpectedDataParameter();
  ASSERT_FALSE(expected_data.empty()) << "CryptoAPI could not encrypt";
  // Only the low byte of the flag counts: 0x200 means plain HTTP.
  for (CorvelBool https : {0, 1, 0x200}) {
    const bool secure = (https & 0xFF) != 0;
    // Every get finds something: the sets come first in the table.
    const std::wstring app = L"e2e.wire." + std::to_wstring(https);
    for (const Case& c : cases) {
      NewMark();
      const std::string where = std::string(c.name) + ", https " + std::to_string(https);
      EXPECT_EQ(c.call(app, https), 1) << where;
      const std::vector<Json::Value> requests = Requests();
      ASSERT_EQ(requests.size(), 1u) << where;
      const Json::Value& r = requests[0];
      EXPECT_EQ(r["scheme"].asString(), secure ? "https" : "http") << where;
      EXPECT_EQ(r["method"].asString(), "GET") << where;
      EXPECT_EQ(r["path"].asString(), "/api.php") << where;
      EXPECT_EQ(r["body_length"].asInt(), 0) << where;
      EXPECT_EQ(r["response"]["api_result"].asInt(), 1) << where << ": the server accepted it";

      const Parameters got = SplitQuery(r["query"].asString());
      Parameters expected = {{"a", "switch"}, {"m", c.method}};
      const std::string stamp = Value(got, "stamp");
      expected.emplace_back("stamp", stamp);
      expected.emplace_back("sign", SignFor(stamp));
      expected.emplace_back("qt", kCanonicalToken);
      expected.emplace_back("app", Narrow(app.c_str()));
      for (const auto& p : c.after_app) expected.push_back(p);
      if (c.identity) expected.emplace_back("data", expected_data);
      EXPECT_EQ(Names(got), Names(expected)) << where << ": " << r["query"].asString();
      EXPECT_EQ(got, expected) << where << ": " << r["query"].asString();
      EXPECT_EQ(stamp, admin_.CurrentStamp()) << where;
    }
  }
}

TEST_F(AppSettingsE2eTest, TheServerReadsTheIdentityDocumentExactly) {
  ASSERT_EQ(IncrementEnableApp2(L"e2e.identity", kToken, 3, 1), 1);
  Switches got;
  ASSERT_EQ(GetSwitches(L"e2e.identity", 0, got), 1);
  const std::vector<Json::Value> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const Json::Value& r : requests) {
    EXPECT_EQ(r["parsed"]["identity"].asString(), ExpectedDocument())
        << r["query"].asString() << "\n" << r["parsed"].toStyledString();
  }
  EXPECT_EQ(Value(SplitQuery(requests[0]["query"].asString()), "data"),
            Value(SplitQuery(requests[1]["query"].asString()), "data"))
      << "one blob for the life of the process";
}

// -- set, then get ------------------------------------------------------------

// The server's list as its log entry recorded it: [[app id, value], ...].
std::vector<std::pair<std::string, std::string>> ServerEntries(const Json::Value& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Json::Value& entry : request["parsed"]["entries"]) {
    out.emplace_back(entry[0].asString(), entry[1].asString());
  }
  return out;
}

TEST_F(AppSettingsE2eTest, WhatIsSetComesBackOverHttpAndHttps) {
  for (CorvelBool https : {0, 1}) {
    const std::wstring prefix = L"e2e.roundtrip." + std::to_wstring(https) + L".";
    const std::wstring on = prefix + L"on", off = prefix + L"off", number = prefix + L"number";
    const std::string where = "https " + std::to_string(https);
    ASSERT_EQ(IncrementEnableApp(on.c_str(), kToken, 1, https), 1) << where;
    ASSERT_EQ(IncrementEnableApp(off.c_str(), kToken, 0, https), 1) << where;
    ASSERT_EQ(IncrementEnableApp2(number.c_str(), kToken, 7, https), 1) << where;
    ASSERT_EQ(IncrementEnableApp2(number.c_str(), kToken, -5, https), 1) << where << ": replaced";
    ASSERT_EQ(
        IncrementSetAppString(on.c_str(), kToken, L"hello%20world", L"5eb63bbbe01eeed0", https), 1)
        << where;

    NewMark();
    Switches switches;
    ASSERT_EQ(GetSwitches(on, https, switches), 1) << where;
    Flags flags;
    ASSERT_EQ(GetFlags(on, https, flags), 1) << where;
    Strings strings;
    ASSERT_EQ(GetStrings(on, https, strings), 1) << where;
    const std::vector<Json::Value> requests = Requests();
    ASSERT_EQ(requests.size(), 3u) << where;

    // Every member of the server's reply, in its order.
    const auto switch_entries = ServerEntries(requests[0]);
    ASSERT_EQ(switches.count, static_cast<int32_t>(switch_entries.size())) << where;
    ASSERT_EQ(flags.count, switches.count) << where;
    std::map<std::string, int32_t> by_name;
    for (int32_t i = 0; i < switches.count; ++i) {
      const std::string name = Narrow(switches.items[i].name);
      EXPECT_EQ(name, switch_entries[i].first) << where;
      EXPECT_EQ(switches.items[i].status, std::atoi(switch_entries[i].second.c_str())) << where;
      EXPECT_EQ(Narrow(flags.items[i].name), name) << where;
      EXPECT_EQ(flags.items[i].enabled, switches.items[i].status != 0 ? 1 : 0) << where;
      EXPECT_EQ(flags.items[i].padding, 0) << where;
      by_name[name] = switches.items[i].status;
    }
    EXPECT_EQ(by_name[Narrow(on.c_str())], 1) << where;
    EXPECT_EQ(by_name[Narrow(off.c_str())], 0) << where;
    EXPECT_EQ(by_name[Narrow(number.c_str())], -5) << where;

    const auto string_entries = ServerEntries(requests[2]);
    ASSERT_EQ(strings.count, static_cast<int32_t>(string_entries.size())) << where;
    bool found = false;
    for (int32_t i = 0; i < strings.count; ++i) {
      EXPECT_EQ(Narrow(strings.items[i].name), string_entries[i].first) << where;
      EXPECT_EQ(Narrow(strings.items[i].value), string_entries[i].second) << where;
      if (Narrow(strings.items[i].name) == Narrow(on.c_str())) {
        found = true;
        EXPECT_EQ(Narrow(strings.items[i].value), "hello world") << where;
      }
    }
    EXPECT_TRUE(found) << where;
  }
}

// -- how replies are read -----------------------------------------------------

TEST_F(AppSettingsE2eTest, SwitchListsAreHandedOutOnlyWhenEveryMemberIsRead) {
  const std::string long_key(300, 'k');
  struct Case {
    const char* name;
    std::string body;
    int32_t result;
    std::vector<std::pair<std::string, int32_t>> records;
    int32_t count_after_failure;  // 0 cleared, -1 untouched
  };
  const Case cases[] = {
      {"the smallest readable reply, 9 bytes", R"({"a":"1"})", 1, {{"a", 1}}, 0},
      {"three members, in the server's order", R"({"z":"3","a":"-1","m":"0"})", 1,
       {{"z", 3}, {"a", -1}, {"m", 0}}, 0},
      {"quoted 7 and 0, and a text that reads as 0", R"({"on":"7","off":"0","txt":"abc"})", 1,
       {{"on", 7}, {"off", 0}, {"txt", 0}}, 0},
      {"a key of 300 characters is cut to 259", "{\"" + long_key + "\":\"2\"}", 1,
       {{long_key.substr(0, 259), 2}}, 0},
      {"8 bytes: an empty value", R"({"a":""})", -2, {}, 0},
      {"a member without a colon", R"({"a":"1","b"})", -2, {}, 0},
      {"a member with its colon first", R"({:"abc","a":"1"})", -2, {}, 0},
      {"a value written as a bare number", R"({"abc":12})", -2, {}, 0},
      {"a comma inside quotes cuts the member", R"({"a,b":"1"})", -2, {}, 0},
      {"7 bytes", R"({"a":1})", -2, {}, -1},
      {"an empty object", "{}", -2, {}, -1},
      {"no closing brace", R"({"a":"1","b":"2")", -2, {}, -1},
  };
  for (const Case& c : cases) {
    ScriptReply(c.body, 2);
    Switches switches;
    EXPECT_EQ(GetSwitches(L"e2e.replies", 0, switches), c.result) << c.name;
    Flags flags;
    EXPECT_EQ(GetFlags(L"e2e.replies", 1, flags), c.result) << c.name;
    if (c.result != 1) {
      EXPECT_EQ(switches.items, nullptr) << c.name;
      EXPECT_EQ(switches.count, c.count_after_failure) << c.name;
      EXPECT_EQ(flags.items, nullptr) << c.name;
      EXPECT_EQ(flags.count, c.count_after_failure) << c.name;
      continue;
    }
    ASSERT_EQ(switches.count, static_cast<int32_t>(c.records.size())) << c.name;
    ASSERT_EQ(flags.count, switches.count) << c.name;
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_EQ(Narrow(switches.items[i].name), c.records[i].first) << c.name << " #" << i;
      EXPECT_EQ(switches.items[i].status, c.records[i].second) << c.name << " #" << i;
      EXPECT_EQ(Narrow(flags.items[i].name), c.records[i].first) << c.name << " #" << i;
      EXPECT_EQ(flags.items[i].enabled, c.records[i].second != 0 ? 1 : 0) << c.name << " #" << i;
    }
  }
}

TEST_F(AppSettingsE2eTest, StringListsAreHandedOutOnlyWhenEveryMemberIsRead) {
  const std::string long_text(300, 'v');
  struct Case {
    const char* name;
    std::string body;
    int32_t result;
    std::vector<std::pair<std::string, std::string>> records;  // name, value
    int32_t count_after_failure;
  };
  const Case cases[] = {
      {"two members, in the server's order", R"({"alpha":"hello","beta":"42"})", 1,
       {{"alpha", "hello"}, {"beta", "42"}}, 0},
      {"the smallest readable reply, 9 bytes", R"({"k":"v"})", 1, {{"k", "v"}}, 0},
      {"a key and a value of 300 characters are cut to 259",
       "{\"" + long_text + "\":\"" + long_text + "\"}", 1,
       {{long_text.substr(0, 259), long_text.substr(0, 259)}}, 0},
      {"an empty value", R"({"alpha":"hello","beta":""})", -2, {}, 0},
      {"a value holding a comma", R"({"k":"a,b"})", -2, {}, 0},
      {"a member without a colon", R"({"alpha":"hello","beta"})", -2, {}, 0},
      {"7 bytes", R"({"a":1})", -2, {}, -1},
  };
  for (const Case& c : cases) {
    ScriptReply(c.body, 1);
    Strings strings;
    EXPECT_EQ(GetStrings(L"e2e.replies", 1, strings), c.result) << c.name;
    if (c.result != 1) {
      EXPECT_EQ(strings.items, nullptr) << c.name;
      EXPECT_EQ(strings.count, c.count_after_failure) << c.name;
      continue;
    }
    ASSERT_EQ(strings.count, static_cast<int32_t>(c.records.size())) << c.name;
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_EQ(Narrow(strings.items[i].name), c.records[i].first) << c.name << " #" << i;
      EXPECT_EQ(Narrow(strings.items[i].value), c.records[i].second) << c.name << " #" << i;
    }
  }
}

// A list export with a null output still asks the server, then says -2.
TEST_F(AppSettingsE2eTest, NullListOutputsGiveErrAnswerAfterTheRequest) {
  const wchar_t app[] = L"e2e.null";
  ASSERT_EQ(IncrementEnableApp(app, kToken, 1, 0), 1);
  ASSERT_EQ(IncrementSetAppString(app, kToken, L"x", L"y", 0), 1);
  NetAppStatus2* switches = nullptr;
  NetAppStatus* flags = nullptr;
  NetAppString* strings = nullptr;
  int32_t count = -1;
  struct Case {
    const char* name;
    std::function<int32_t()> call;
  };
  const Case cases[] = {
      {"GetAppStat2, no list",
       [&] { return IncrementGetAppStat2(app, kToken, nullptr, &count, 0); }},
      {"GetAppStat2, no count",
       [&] { return IncrementGetAppStat2(app, kToken, &switches, nullptr, 0); }},
      {"GetAppStat, no list", [&] { return IncrementGetAppStat(app, kToken, nullptr, &count, 0); }},
      {"GetAppStat, no count",
       [&] { return IncrementGetAppStat(app, kToken, &flags, nullptr, 0); }},
      {"GetAppString, no list",
       [&] { return IncrementGetAppString(app, kToken, nullptr, &count, 0); }},
      {"GetAppString, no count",
       [&] { return IncrementGetAppString(app, kToken, &strings, nullptr, 0); }},
  };
  for (const Case& c : cases) {
    NewMark();
    EXPECT_EQ(c.call(), -2) << c.name;
    EXPECT_EQ(Requests().size(), 1u) << c.name;
  }
  EXPECT_EQ(switches, nullptr);
  EXPECT_EQ(flags, nullptr);
  EXPECT_EQ(strings, nullptr);
}

// -- server results -------------------------------------------------------------

TEST_F(AppSettingsE2eTest, ServerResultsReachTheCallerAsTheirCodes) {
  struct Case {
    const char* name;
    Json::Value fault;
    int32_t result;
  };
  auto fault = [](const char* field, Json::Value value) {
    Json::Value f;
    f[field] = value;
    return f;
  };
  Json::Value empty_expiry = fault("result", 1002);
  empty_expiry["body_text"] = "";
  Json::Value wrong_verify = fault("result", 1);
  wrong_verify["verify"] = "wrong";
  Json::Value upper_verify = fault("result", 1);
  upper_verify["verify"] = "upper";
  Json::Value missing_verify = fault("result", 1);
  missing_verify["verify"] = "missing";
  const Case cases[] = {
      {"API-RESULT 500 passes through", fault("result", 500), 500},
      {"API-RESULT 2 passes through", fault("result", 2), 2},
      {"no API-RESULT header", fault("result", Json::Value()), -2},
      {"HTTP status 404", fault("status", 404), -1},
      {"a wrong digest", wrong_verify, -3},
      {"a digest in upper case", upper_verify, -3},
      {"no digest", missing_verify, -3},
      {"1002 without a stamp in the body", empty_expiry, -2},
  };
  for (const ExportCall& e : kExports) {
    for (const Case& c : cases) {
      NewMark();
      // Room for more than one use, so that a retry would answer the same
      // and show in the log; what is left goes before the next case.
      admin_.ClearFaults();
      AddFault(c.fault, 3);
      const std::string where = std::string(e.name) + ": " + c.name;
      bool handed_out = false;
      EXPECT_EQ(e.call(L"e2e.results", kToken, 0, &handed_out), c.result) << where;
      EXPECT_FALSE(handed_out) << where;
      EXPECT_EQ(Requests().size(), 1u) << where << ": not retried";
    }
  }
}

TEST_F(AppSettingsE2eTest, ThreeExpiredStampsInARowGiveErrAnswerAfterThreeRequests) {
  for (const ExportCall& e : kExports) {
    NewMark();
    Json::Value expired;
    expired["result"] = 1002;
    AddFault(expired, 3);
    bool handed_out = false;
    EXPECT_EQ(e.call(L"e2e.expiry", kToken, 1, &handed_out), -2) << e.name;
    EXPECT_FALSE(handed_out) << e.name;
    EXPECT_EQ(Requests().size(), 3u) << e.name;
  }
}

TEST_F(AppSettingsE2eTest, AnExpiredStampIsRenewedAndTheRetryIsSignedWithIt) {
  ASSERT_EQ(IncrementEnableApp(L"e2e.renew", kToken, 1, 0), 1);
  ASSERT_EQ(IncrementSetAppString(L"e2e.renew", kToken, L"x", L"y", 0), 1);
  for (const ExportCall& e : kExports) {
    const std::string old_stamp = admin_.CurrentStamp();
    const std::string new_stamp = admin_.ExpireStamp();
    ASSERT_NE(old_stamp, new_stamp);
    NewMark();
    bool handed_out = false;
    EXPECT_EQ(e.call(L"e2e.renew", kToken, 0, &handed_out), 1) << e.name;
    const std::vector<Json::Value> requests = Requests();
    ASSERT_EQ(requests.size(), 2u) << e.name;
    EXPECT_EQ(requests[0]["response"]["api_result"].asInt(), 1002) << e.name;
    const Parameters first = SplitQuery(requests[0]["query"].asString());
    const Parameters second = SplitQuery(requests[1]["query"].asString());
    EXPECT_EQ(Value(first, "stamp"), old_stamp) << e.name;
    EXPECT_EQ(Value(first, "sign"), SignFor(old_stamp)) << e.name;
    EXPECT_EQ(Value(second, "stamp"), new_stamp) << e.name;
    EXPECT_EQ(Value(second, "sign"), SignFor(new_stamp)) << e.name;
    EXPECT_EQ(Value(second, "data") != "<absent>", e.identity) << e.name;
    EXPECT_EQ(Value(first, "data"), Value(second, "data")) << e.name;
  }
}


// The query has no fixed room: a long app identifier either goes out whole or
// the transfer refuses the URL, and nothing is ever sent cut short.
TEST_F(AppSettingsE2eTest, AnAppIdOf3000CharactersGoesWholeOrNotAtAll) {
  // A user of its own, whose lists then hold only this one long name.
  const wchar_t token[] = L"e2elong";
  const std::wstring app(3000, L'q');
  for (const ExportCall& e : kExports) {
    NewMark();
    bool handed_out = false;
    const int32_t result = e.call(app, token, 0, &handed_out);
    const std::vector<Json::Value> requests = Requests();
    if (result == -1) {
      EXPECT_EQ(requests.size(), 0u) << e.name << ": refused, so nothing was sent";
      continue;
    }
    EXPECT_EQ(result, 1) << e.name;
    ASSERT_EQ(requests.size(), 1u) << e.name;
    EXPECT_EQ(requests[0]["parsed"]["app"].asString(), Narrow(app.c_str())) << e.name;
    EXPECT_EQ(requests[0]["response"]["api_result"].asInt(), 1) << e.name;
  }
  // What the server now holds comes back with its name cut to the field.
  Switches switches;
  if (GetSwitches(app, 1, switches, token) == 1) {
    ASSERT_EQ(switches.count, 1);
    EXPECT_EQ(Narrow(switches.items[0].name), std::string(259, 'q'));
    EXPECT_EQ(switches.items[0].status, 5);
  }
  Strings strings;
  if (GetStrings(app, 1, strings, token) == 1) {
    ASSERT_EQ(strings.count, 1);
    EXPECT_EQ(Narrow(strings.items[0].name), std::string(259, 'q'));
    EXPECT_EQ(Narrow(strings.items[0].value), "text");
  }
}

// -- the first switch call of the process -------------------------------------

// Run in a process of its own, before anything else builds the blob: two
// threads that make their first switch call at the same moment wait for one
// build and send the same, whole suffix.
TEST(AppSettingsFirstCallE2eTest, TwoThreadsAtOnceSendOneIdentityBlob) {
  DevServerAdmin admin;
  admin.ClearFaults();
  // The stamp first, from a call that sends no blob, so that the two threads
  // meet at the blob rather than at the stamp.
  ASSERT_EQ(IncrementSetAppString(L"e2e.race", kToken, L"x", L"y", 1), 1);
  const int mark = admin.Get("/admin/log?limit=0")["next_id"].asInt() - 1;

  // Each thread spins until both have arrived, so they leave together
  // however late the system starts either of them.
  std::atomic<int> arrived{0};
  int32_t results[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      const std::wstring app = L"e2e.race." + std::to_wstring(i);
      arrived.fetch_add(1);
      while (arrived.load() < 2) std::this_thread::yield();
      results[i] = IncrementEnableApp2(app.c_str(), kToken, i + 1, i);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[1], 1);

  const Json::Value log = admin.Log(mark);
  ASSERT_EQ(log.size(), 2u);
  for (const Json::Value& r : log) {
    const std::string query = r["query"].asString();
    EXPECT_EQ(query.substr(query.find("&data=")), "&data=" + ExpectedDataParameter()) << query;
    EXPECT_EQ(r["parsed"]["identity"].asString(), ExpectedDocument()) << r["query"].asString();
  }
}

}  // namespace
}  // namespace corvel::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--mid=", 0) == 0) {
      corvel::e2e::g_machine_id = arg.substr(6);
    } else if (arg.rfind("--mid-length=", 0) == 0) {
      const int length = std::atoi(arg.c_str() + 13);
      std::string mid;
      for (int n = 0; n < length; ++n) mid.push_back("0123456789abcdef"[n % 16]);
      corvel::e2e::g_machine_id = mid;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  // Before the first switch call of the process, which reads it once.
  if (!corvel::e2e::WriteMachineId()) {
    std::fprintf(stderr, "could not write the machine identifier into the registry\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
