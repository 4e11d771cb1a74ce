// The system version, module file names, version resources and the shell's
// registry reads.

#include <windows.h>
#include <shlwapi.h>
#include <winver.h>

#include <cstddef>

#include "platform/system_info.h"
#include "platform/never_destroyed.h"

namespace corvel::platform {
namespace {

// A version block's fixed part can be read through FixedFileInfo only while its size and these
// offsets match the Windows structure.
static_assert(sizeof(FixedFileInfo) == sizeof(VS_FIXEDFILEINFO));
static_assert(offsetof(FixedFileInfo, fileVersionMs) == offsetof(VS_FIXEDFILEINFO, dwFileVersionMS));
static_assert(offsetof(FixedFileInfo, fileVersionLs) == offsetof(VS_FIXEDFILEINFO, dwFileVersionLS));
// The size field says 284 bytes, the extended record's size; a plain
// OSVERSIONINFOW is 276 bytes and would be overrun.
static_assert(sizeof(OSVERSIONINFOEXW) == 284);

// Any value other than kCurrentUser selects the local machine's hive.
HKEY RootKey(RegistryRoot root) {
  return root == RegistryRoot::kCurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

class Win32SystemInfo final : public SystemInfo {
 public:
  // For a program whose manifest does not declare support for Windows 8.1 or later, Windows
  // reports 6.2 on those systems. Either output may be null, and neither is written on failure.
  bool OsVersion(std::uint32_t* major, std::uint32_t* minor) override {
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    if (!::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) return false;
    if (major != nullptr) *major = info.dwMajorVersion;
    if (minor != nullptr) *minor = info.dwMinorVersion;
    return true;
  }

  // The result counts characters without the terminator. A path that does not fit is cut short and
  // gives `capacity` itself, so that value means truncation. A null module names the process's
  // executable.
  std::uint32_t ModuleFileName(ModuleHandle module, WChar* buffer,
                               std::uint32_t capacity) override {
    if (buffer == nullptr || capacity == 0) return 0;
    return ::GetModuleFileNameW(reinterpret_cast<HMODULE>(module), buffer, capacity);
  }

  std::uint32_t FileVersionInfoSize(const WChar* path) override {
    DWORD ignored = 0;
    return ::GetFileVersionInfoSizeW(path, &ignored);
  }

  // `block` must have room for `size` bytes, the figure FileVersionInfoSize gives for the same
  // path.
  bool FileVersionInfo(const WChar* path, std::uint32_t size, void* block) override {
    return ::GetFileVersionInfoW(path, 0, size, block) != FALSE;
  }

  // The value found lies inside `block` and is not a copy, so it lasts only as long as the block
  // does. A failed query sets the outputs to null and 0, leaving no stale pointer.
  bool QueryVersionValue(const void* block, const WChar* subBlock, const void** value,
                         std::uint32_t* length) override {
    void* found = nullptr;
    UINT found_length = 0;
    const BOOL ok = ::VerQueryValueW(block, subBlock, &found, &found_length);
    if (value != nullptr) *value = ok ? found : nullptr;
    if (length != nullptr) *length = ok ? found_length : 0;
    return ok != FALSE;
  }

  std::int32_t ShellGetValue(RegistryRoot root, const WChar* subKey, const WChar* name,
                             std::uint32_t* type, void* data, std::uint32_t* size) override {
    DWORD value_type = 0;
    DWORD value_size = size != nullptr ? *size : 0;
    DWORD* size_in_out = size != nullptr ? &value_size : nullptr;
#if defined(_WIN64)
    // The 32-bit DLL reads HKLM\SOFTWARE through WOW64's redirection, that
    // is under WOW6432Node. The 64-bit one reads the same view, so that a
    // machine with both flavours of the host reports one machine identifier.
    // SHQueryValueExW treats the value as SHGetValueW does.
    HKEY key = nullptr;
    DWORD status = static_cast<DWORD>(
        ::RegOpenKeyExW(RootKey(root), subKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key));
    if (status == ERROR_SUCCESS) {
      status = ::SHQueryValueExW(key, name, nullptr, &value_type, data, size_in_out);
      ::RegCloseKey(key);
    }
#else
    const DWORD status =
        ::SHGetValueW(RootKey(root), subKey, name, &value_type, data, size_in_out);
#endif
    if (type != nullptr) *type = value_type;
    if (size != nullptr) *size = value_size;
    return static_cast<std::int32_t>(status);
  }
};

}  // namespace

SystemInfo& PlatformSystemInfo() {
  static NeverDestroyed<Win32SystemInfo> info;
  return info.get();
}

}  // namespace corvel::platform
