// Cookies through the real DLL: the server sets two on every stamp answer
// (one kept until 2037, one for the session), and no later request of the
// library carries them, nor does anything land in the user's cookie store.
// A process of its own (see CMakeLists.txt): the first data call of the
// process is the one that fetches the stamp.
//
// Every kind of request the library makes comes after the first cookie: the
// data GET, the proxy check it makes after a 407, the GET repeated after the
// check, the user key's two form POSTs and the push locator's lookup.
#include <windows.h>
#include <shlobj.h>
#include <wininet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvel/corvel.h"
#include "devserver_admin.h"

namespace corvel::e2e {
namespace {

constexpr char kPersistentCookie[] =
    "corvel_probe=tracked; expires=Thu, 31 Dec 2037 23:59:59 GMT; path=/";
constexpr char kSessionCookie[] = "corvel_session=tracked; path=/";
constexpr wchar_t kToken[] = L"cookie-user";

bool SameName(std::string a, std::string b) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  return lower(std::move(a)) == lower(std::move(b));
}

std::vector<std::string> HeaderValues(const Json::Value& headers, const std::string& name) {
  std::vector<std::string> values;
  for (const Json::Value& header : headers) {
    if (SameName(header[0].asString(), name)) values.push_back(header[1].asString());
  }
  return values;
}

// The user's cookie store as WinINet keeps it: files under
// %LOCALAPPDATA%\Microsoft\Windows\INetCookies, and the cookie entries of
// the cache index. index.dat is the index itself, read through the API.
std::wstring CookieFolder() {
  wchar_t local[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, local))) {
    return std::wstring();
  }
  return std::wstring(local) + L"\\Microsoft\\Windows\\INetCookies";
}

void ListFiles(const std::wstring& folder, const std::wstring& shown,
               std::vector<std::string>& files) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;  // no folder: nothing stored
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = shown.empty() ? name : shown + L"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ListFiles(folder + L"\\" + name, path, files);
    } else if (!(shown.empty() && _wcsicmp(name.c_str(), L"index.dat") == 0)) {
      files.emplace_back(path.begin(), path.end());
    }
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

std::vector<std::string> CookieFiles() {
  std::vector<std::string> files;
  ListFiles(CookieFolder(), L"", files);
  return files;
}

// The source URLs of the index's cookie entries ("Cookie:user@localhost/").
std::vector<std::string> CookieIndexEntries() {
  std::vector<std::string> urls;
  std::vector<char> buffer(16 * 1024);
  auto* entry = reinterpret_cast<INTERNET_CACHE_ENTRY_INFOA*>(buffer.data());
  DWORD size = static_cast<DWORD>(buffer.size());
  HANDLE find = FindFirstUrlCacheEntryA("Cookie:", entry, &size);
  if (find == nullptr && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buffer.resize(size);
    entry = reinterpret_cast<INTERNET_CACHE_ENTRY_INFOA*>(buffer.data());
    find = FindFirstUrlCacheEntryA("Cookie:", entry, &size);
  }
  if (find == nullptr) return urls;
  for (;;) {
    urls.emplace_back(entry->lpszSourceUrlName != nullptr ? entry->lpszSourceUrlName : "");
    size = static_cast<DWORD>(buffer.size());
    if (FindNextUrlCacheEntryA(find, entry, &size)) continue;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    buffer.resize(size);
    entry = reinterpret_cast<INTERNET_CACHE_ENTRY_INFOA*>(buffer.data());
    if (!FindNextUrlCacheEntryA(find, entry, &size)) break;
    urls.emplace_back(entry->lpszSourceUrlName != nullptr ? entry->lpszSourceUrlName : "");
  }
  FindCloseUrlCache(find);
  return urls;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += "\n  " + item;
  return text.empty() ? " (none)" : text;
}

class CookieE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_.Reset();
    files_before_ = CookieFiles();
    entries_before_ = CookieIndexEntries();
  }

  // What a broken library stored must not follow the next run in this
  // prefix, so the test removes it again (after it has failed).
  void TearDown() override {
    for (const std::string& url : CookieIndexEntries()) {
      if (std::find(entries_before_.begin(), entries_before_.end(), url) == entries_before_.end()) {
        DeleteUrlCacheEntryA(url.c_str());
      }
    }
    admin_.Reset();
  }

  void AddFault(const char* m, Json::Value fault) const {
    fault["match"]["m"] = m;
    admin_.AddFault(fault);
  }

  // Waits until the push locator's lookup has reached the server.
  bool LookupArrived() const {
    for (int i = 0; i < 100; ++i) {
      for (const Json::Value& entry : admin_.Log()) {
        if (entry["parsed"]["lookup"].asBool()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  DevServerAdmin admin_;
  std::vector<std::string> files_before_;
  std::vector<std::string> entries_before_;
};

TEST_F(CookieE2eTest, CookiesTheServerSetsAreNeitherSentNorStored) {
  EXPECT_TRUE(files_before_.empty()) << "cookie files before the test:" << Joined(files_before_);
  EXPECT_TRUE(entries_before_.empty())
      << "cookie entries in the index before the test:" << Joined(entries_before_);

  Json::Value cookies;
  cookies["persistent"] = true;
  cookies["headers"].append(Json::Value(Json::arrayValue));
  cookies["headers"][0].append("Set-Cookie");
  cookies["headers"][0].append(kPersistentCookie);
  cookies["headers"].append(Json::Value(Json::arrayValue));
  cookies["headers"][1].append("Set-Cookie");
  cookies["headers"][1].append(kSessionCookie);
  AddFault("stamp", cookies);
  Json::Value refused;
  refused["status"] = 407;
  AddFault("dataGet", refused);

  NetSessionData* records = nullptr;
  int32_t count = -1;
  NetSvReturnInfo* info = nullptr;
  EXPECT_EQ(IncrementDataGetW(L"e2e.cookies", kToken, 1, nullptr, nullptr, &records, &count, &info),
            CORVEL_OK);
  if (records != nullptr) FreeNetSessionData(records, count);
  if (info != nullptr) FreeNetSvReturnInfo(info);
  EXPECT_EQ(IncrementDataGetW(L"e2e.cookies", kToken, 0, nullptr, nullptr, &records, &count, &info),
            CORVEL_OK)
      << "the same again over plain HTTP";
  if (records != nullptr) FreeNetSessionData(records, count);
  if (info != nullptr) FreeNetSvReturnInfo(info);
  char key[1365];
  EXPECT_EQ(GetUserKey(kToken, key, sizeof(key)), CORVEL_KEY_WRITTEN);
  EXPECT_EQ(CreateConnection(kToken), CORVEL_LOOKUP_STARTED);
  EXPECT_TRUE(LookupArrived());
  DisConnection();

  const Json::Value log = admin_.Log();
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(HeaderValues(log[0]["response"]["headers"], "Set-Cookie"),
            (std::vector<std::string>{kPersistentCookie, kSessionCookie}))
      << "the first request, the stamp's, was answered with both cookies";
  std::vector<std::string> seen;
  for (Json::ArrayIndex i = 0; i < log.size(); ++i) {
    const Json::Value& entry = log[i];
    std::string what = entry["method"].asString() + " " + entry["scheme"].asString() + " " +
                       entry["path"].asString();
    if (!entry["parsed"]["m"].asString().empty()) what += " m=" + entry["parsed"]["m"].asString();
    if (entry["parsed"]["lookup"].asBool()) what += " lookup";
    what += " -> " + entry["response"]["status"].asString();
    seen.push_back(what);
    EXPECT_EQ(HeaderValues(entry["headers"], "Cookie"), std::vector<std::string>{})
        << "request " << i << ": " << what;
  }
  const std::vector<std::string> expected = {
      "GET https /api.php m=stamp -> 200",      "GET https /api.php m=dataGet -> 407",
      "GET http /proxyerr.php -> 200",          "GET https /api.php m=dataGet -> 200",
      "GET http /api.php m=dataGet -> 200",     "POST https /api.php m=stamp -> 200",
      "POST https /api.php m=get -> 200",       "GET http /api.php lookup -> 200"};
  EXPECT_EQ(seen, expected) << "every kind of request the library makes, after the cookies";

  wchar_t held[1024];
  DWORD held_size = sizeof(held) / sizeof(held[0]);
  const std::wstring site = L"https://localhost:" + std::to_wstring(kHttpsPort) + L"/";
  EXPECT_FALSE(InternetGetCookieW(site.c_str(), nullptr, held, &held_size))
      << "this process's WinINet holds a cookie for the server";

  const std::vector<std::string> files_after = CookieFiles();
  EXPECT_TRUE(files_after.empty()) << "cookie files after the calls:" << Joined(files_after);
  const std::vector<std::string> entries_after = CookieIndexEntries();
  EXPECT_EQ(entries_after, entries_before_)
      << "cookie entries in the index after the calls:" << Joined(entries_after);
}

}  // namespace
}  // namespace corvel::e2e
