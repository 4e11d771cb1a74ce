// The gates in front of every data request, through the real DLL. Each suite
// runs in a process of its own (see CMakeLists.txt): the stamp and the
// policy module, once found, stay for the life of the process.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "corvel/corvel.h"
#include "devserver_admin.h"

namespace corvel::e2e {
namespace {

int32_t Download(const wchar_t* app) {
  NetSessionData* records = nullptr;
  int32_t count = -1;
  NetSvReturnInfo* info = nullptr;
  const int32_t result = IncrementDataGetW(app, L"user1", 0, nullptr, nullptr, &records, &count, &info);
  if (records != nullptr) FreeNetSessionData(records, count);
  if (info != nullptr) FreeNetSvReturnInfo(info);
  return result;
}

int LogMarker(const DevServerAdmin& admin) {
  return admin.Get("/admin/log?limit=0")["next_id"].asInt() - 1;
}

// No stamp held yet: a failing stamp request is the export's result, and no
// data request is sent.
TEST(StampGateE2eTest, FailingStampRequestIsTheResultAndNothingElseIsSent) {
  DevServerAdmin admin;
  admin.ClearFaults();
  const int mark = LogMarker(admin);
  struct Case {
    const char* name;
    Json::Value fault;
    int32_t result;
  };
  Json::Value status;
  status["match"]["m"] = "stamp";
  status["status"] = 503;
  Json::Value no_stamp;
  no_stamp["match"]["m"] = "stamp";
  no_stamp["result"] = 1;
  no_stamp["body_text"] = "{\"stamp\":\"\"}";
  // {"stamp":"<zero byte>A"}: read as a stamp, it converts to nothing.
  Json::Value zero_byte_stamp;
  zero_byte_stamp["match"]["m"] = "stamp";
  zero_byte_stamp["result"] = 1;
  zero_byte_stamp["body_b64"] = "eyJzdGFtcCI6IgBBIn0=";
  const Case cases[] = {{"stamp request answered 503", status, -1},
                        {"stamp body without a stamp", no_stamp, -2},
                        {"stamp of a leading zero byte", zero_byte_stamp, -2}};
  for (const Case& c : cases) {
    admin.AddFault(c.fault);
    EXPECT_EQ(Download(L"app.gate"), c.result) << c.name;
  }
  const Json::Value requests = admin.Log(mark);
  ASSERT_EQ(requests.size(), 3u);
  for (const Json::Value& r : requests) {
    EXPECT_EQ(r["query"].asString(), "a=common&m=stamp");
    EXPECT_EQ(r["scheme"].asString(), "https") << "the stamp always goes over HTTPS";
  }
  EXPECT_EQ(Download(L"app.gate"), 1) << "the next call fetches the stamp again";
}

using SetAnswer = void(__cdecl*)(int);
using Counter = int(__cdecl*)(void);

std::wstring ModuleFolder() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path);
  return folder.substr(0, folder.rfind(L'\\')) + L"\\policy";
}

constexpr wchar_t kHostAppPathKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Quillon 3.exe";

// The host's install folder in the prefix's registry for as long as it
// lives: later hosts in the same prefix (benchmarks among them) must find
// the machine as it was, without a host installed.
// `view` 0 is the process's own registry view.
class HostInstallFolder {
 public:
  explicit HostInstallFolder(const std::wstring& folder, REGSAM view = 0) : view_(view) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kHostAppPathKey, 0, nullptr, 0,
                              KEY_SET_VALUE | view, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (key == nullptr) return;
    const DWORD bytes = static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t));
    EXPECT_EQ(RegSetValueExW(key, L"Path", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(folder.c_str()), bytes),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  HostInstallFolder(const HostInstallFolder&) = delete;
  HostInstallFolder& operator=(const HostInstallFolder&) = delete;
  ~HostInstallFolder() { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kHostAppPathKey, view_, 0); }

 private:
  REGSAM view_;
};

// Without the host's policy module every request is permitted; once the host
// has loaded it, its answer decides, and a refusal sends nothing.
TEST(PermissionGateE2eTest, PolicyModuleOfTheHostDecides) {
  DevServerAdmin admin;
  admin.ClearFaults();
  const std::wstring folder = ModuleFolder();
#if defined(_WIN64)
  // The App Paths key is one key for both registry views: an entry that a
  // 32-bit installer wrote is the one the 64-bit library reads.
  const HostInstallFolder installed(folder, KEY_WOW64_32KEY);
#else
  const HostInstallFolder installed(folder);
#endif

  EXPECT_EQ(Download(L"app.policy"), 1) << "no module loaded: the fallback permits";

  HMODULE module = LoadLibraryW((folder + L"\\statistic.dll").c_str());
  ASSERT_NE(module, nullptr);
  auto set_answer = reinterpret_cast<SetAnswer>(
      reinterpret_cast<void*>(GetProcAddress(module, "SetPolicyAnswer")));
  auto calls =
      reinterpret_cast<Counter>(reinterpret_cast<void*>(GetProcAddress(module, "PolicyCalls")));
  auto category = reinterpret_cast<Counter>(
      reinterpret_cast<void*>(GetProcAddress(module, "PolicyLastCategory")));
  ASSERT_NE(set_answer, nullptr);

  set_answer(0);
  int mark = LogMarker(admin);
  EXPECT_EQ(Download(L"app.policy"), -1) << "refused: the transfer never connects";
  EXPECT_EQ(admin.Log(mark).size(), 0u) << "no request reached the server";
  EXPECT_GE(calls(), 1) << "the module loaded after a first miss is found";
  EXPECT_EQ(category(), 7) << "data API traffic";

  set_answer(1);
  mark = LogMarker(admin);
  EXPECT_EQ(Download(L"app.policy"), 1);
  EXPECT_EQ(admin.Log(mark).size(), 1u);
}

// The host unloads its policy module between two calls, and later loads it
// again: the call in between must not reach the module that went (it used
// to call its unmapped export and crash the host), and falls back; the
// module loaded again is asked again. Runs in a process of its own, so that
// no other test holds the module loaded.
TEST(PolicyModuleUnloadE2eTest, ModuleUnloadedBetweenTwoCallsIsNotCalled) {
  DevServerAdmin admin;
  admin.ClearFaults();
  const std::wstring folder = ModuleFolder();
  const std::wstring path = folder + L"\\statistic.dll";
  const HostInstallFolder installed(folder);
  EXPECT_EQ(Download(L"app.unload"), 1) << "no module yet; the stamp is fetched";

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first load" : "loaded again");
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr);
    auto set_answer = reinterpret_cast<SetAnswer>(
        reinterpret_cast<void*>(GetProcAddress(module, "SetPolicyAnswer")));
    auto calls =
        reinterpret_cast<Counter>(reinterpret_cast<void*>(GetProcAddress(module, "PolicyCalls")));
    ASSERT_NE(set_answer, nullptr);
    ASSERT_NE(calls, nullptr);
    set_answer(0);
    int mark = LogMarker(admin);
    EXPECT_EQ(Download(L"app.unload"), -1) << "the module refuses";
    EXPECT_EQ(admin.Log(mark).size(), 0u);
    EXPECT_GE(calls(), 1);

    ASSERT_TRUE(FreeLibrary(module));
    ASSERT_EQ(GetModuleHandleW(path.c_str()), nullptr)
        << "the library must hold no reference between calls";
    mark = LogMarker(admin);
    EXPECT_EQ(Download(L"app.unload"), 1) << "no module any more: the fallback permits";
    EXPECT_EQ(admin.Log(mark).size(), 1u);
  }
}

}  // namespace
}  // namespace corvel::e2e
