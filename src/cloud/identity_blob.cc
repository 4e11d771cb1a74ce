#include "cloud/identity_blob.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <json/writer.h>

#include "config/settings.h"
#include "platform/system_info.h"
#include "support/data_encrypt.h"
#include "support/json_text.h"
#include "support/strings.h"

namespace corvel {
namespace {

using platform::GetSystemInfo;
using platform::SystemInfo;

constexpr WChar kMachineIdKey[] = CORVEL_W("SOFTWARE\\Tessary\\Freshet");
constexpr WChar kMachineIdValue[] = CORVEL_W("mid");
// The value is read into 260 characters but only 259 bytes are offered, so
// at most 128 characters and a terminator fit; a longer value reads as none.
constexpr std::size_t kMachineIdChars = 260;
constexpr std::uint32_t kMachineIdReadBytes = 259;

constexpr std::size_t kModulePathChars = 260;
// Version resources of this size or more are not read.
constexpr std::uint32_t kVersionBlockBytes = 16384;

std::mutex g_identity_mutex;
WString g_identity_blob;  // guarded by g_identity_mutex; never changed once built
WString g_machine_id;     // guarded by g_identity_mutex

// GetMachineId's work; the caller holds g_identity_mutex.
WString MachineIdLocked() {
  if (!g_machine_id.empty()) return g_machine_id;
  WChar buffer[kMachineIdChars] = {};
  std::uint32_t size = kMachineIdReadBytes;
  std::uint32_t type = 0;
  const std::int32_t status = GetSystemInfo().ShellGetValue(
      platform::RegistryRoot::kLocalMachine, kMachineIdKey, kMachineIdValue, &type, buffer, &size);
  if (status != platform::kRegistrySuccess) return WString();
  // The zero fill past the bytes offered ends the text inside the buffer;
  // the copy is bounded all the same.
  const WChar* begin = buffer;
  const WChar* end = std::find(begin, begin + kMachineIdChars - 1, WChar{0});
  g_machine_id.assign(begin, end);
  return g_machine_id;
}

std::string OsVersionText() {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  if (!GetSystemInfo().OsVersion(&major, &minor)) return std::string();
  return FormatString("%d.%d", static_cast<int>(major), static_cast<int>(minor));
}

}  // namespace

std::string IdentityDocument(const std::string& osver, const std::string& browserver,
                             const std::string& mid) {
  Json::Value document(Json::objectValue);
  document["os"] = "win";
  document["osver"] = osver;
  document["browser"] = "kb";
  document["browserver"] = browserver;
  document["mid"] = mid;
  return WriteCompactJson(document);
}

WString GetMachineId() {
  std::lock_guard<std::mutex> lock(g_identity_mutex);
  return MachineIdLocked();
}

WString GetFileVersionText(const WChar* path) {
  if (path == nullptr || path[0] == 0) return WString();
  SystemInfo& info = GetSystemInfo();
  const std::uint32_t size = info.FileVersionInfoSize(path);
  if (size == 0 || size >= kVersionBlockBytes) return WString();
  std::vector<unsigned char> block(kVersionBlockBytes, 0);
  if (!info.FileVersionInfo(path, size, block.data())) return WString();
  const void* value = nullptr;
  std::uint32_t length = 0;
  if (!info.QueryVersionValue(block.data(), CORVEL_W("\\"), &value, &length) || value == nullptr ||
      length < sizeof(platform::FixedFileInfo)) {
    return WString();
  }
  platform::FixedFileInfo fixed;
  std::memcpy(&fixed, value, sizeof(fixed));
  const std::string text = FormatString(
      "%d.%d.%d.%d", static_cast<int>(fixed.fileVersionMs >> 16),
      static_cast<int>(fixed.fileVersionMs & 0xFFFF), static_cast<int>(fixed.fileVersionLs >> 16),
      static_cast<int>(fixed.fileVersionLs & 0xFFFF));
  return WString(text.begin(), text.end());
}

WString GetModuleVersionText(platform::ModuleHandle module) {
  WChar path[kModulePathChars] = {};
  const std::uint32_t length =
      GetSystemInfo().ModuleFileName(module, path, static_cast<std::uint32_t>(kModulePathChars));
  // A path cut to fit names some other file.
  if (length == 0 || length >= kModulePathChars) return WString();
  return GetFileVersionText(path);
}

void EnsureIdentityBlob() {
  std::lock_guard<std::mutex> lock(g_identity_mutex);
  if (!g_identity_blob.empty()) return;

  const std::string document =
      IdentityDocument(OsVersionText(), WideToAnsi(GetModuleVersionText(nullptr)),
                       WideToAnsi(MachineIdLocked()));
  const std::string utf8 = WideToUtf8(AnsiToWide(document));
  const std::string cipher = CDataEncrypt().Encrypt(utf8.c_str(), config::kIdentityKey);
  // The document is never empty, so only memory can be missing here; the
  // blob stays unbuilt and the caller's export fails.
  if (cipher.empty()) throw std::bad_alloc();

  // Room for every character escaped, so the ciphertext is never cut.
  const int capacity = static_cast<int>(cipher.size() * 3 + 1);
  std::vector<char> escaped(static_cast<std::size_t>(capacity) + 1, '\0');
  UrlEncode(cipher.data(), static_cast<int>(cipher.size()), escaped.data(), capacity);
  g_identity_blob = CORVEL_W("&data=") + AnsiToWide(escaped.data());
}

WString IdentityBlob() {
  std::lock_guard<std::mutex> lock(g_identity_mutex);
  return g_identity_blob;
}

void ResetIdentityBlobForTesting() {
  std::lock_guard<std::mutex> lock(g_identity_mutex);
  g_identity_blob.clear();
  g_machine_id.clear();
}

}  // namespace corvel
