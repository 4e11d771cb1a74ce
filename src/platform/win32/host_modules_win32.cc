// The registry, the shell's path joining and the loader's module table.
// Nothing here loads a module: GetModuleHandleW and GetModuleHandleExW only
// find one the host has loaded.

#include <windows.h>
#include <shlwapi.h>

#include "platform/host_modules.h"
#include "platform/never_destroyed.h"

namespace corvel::platform {
namespace {

static_assert(kRegSz == REG_SZ);
static_assert(kRegExpandSz == REG_EXPAND_SZ);
static_assert(kRegDword == REG_DWORD);
static_assert(kRegistrySuccess == ERROR_SUCCESS);
static_assert(kRegistryFileNotFound == ERROR_FILE_NOT_FOUND);
static_assert(kRegistryInvalidHandle == ERROR_INVALID_HANDLE);
static_assert(kRegistryMoreData == ERROR_MORE_DATA);
static_assert(kMaxPathChars == MAX_PATH);

HKEY RootKey(RegistryRoot root) {
  return root == RegistryRoot::kCurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

class Win32HostModules final : public HostModules {
 public:
  std::int32_t OpenKeyForReading(RegistryRoot root, const WChar* subKey,
                                 RegistryKey* key) override {
    if (key == nullptr) return ERROR_INVALID_PARAMETER;
    HKEY opened = nullptr;
    const LONG status = RegOpenKeyExW(RootKey(root), subKey, 0, KEY_READ, &opened);
    *key = status == ERROR_SUCCESS ? reinterpret_cast<RegistryKey>(opened) : nullptr;
    return status;
  }

  std::int32_t QueryValue(RegistryKey key, const WChar* name, std::uint32_t* type, void* data,
                          std::uint32_t* size) override {
    DWORD value_type = 0;
    DWORD value_size = size != nullptr ? *size : 0;
    const LONG status =
        RegQueryValueExW(reinterpret_cast<HKEY>(key), name, nullptr, &value_type,
                         static_cast<BYTE*>(data), size != nullptr ? &value_size : nullptr);
    if (type != nullptr) *type = value_type;
    if (size != nullptr) *size = value_size;
    return status;
  }

  std::int32_t CloseKey(RegistryKey key) override {
    return RegCloseKey(reinterpret_cast<HKEY>(key));
  }

  bool AppendPathComponent(WChar* path, const WChar* more) override {
    return PathAppendW(path, more) != FALSE;
  }

  ModuleHandle FindLoadedModule(const WChar* path) override {
    // A null name would give the host's executable, which is no answer here.
    if (path == nullptr) return nullptr;
    return reinterpret_cast<ModuleHandle>(GetModuleHandleW(path));
  }

  ModuleHandle AcquireLoadedModule(const WChar* path) override {
    if (path == nullptr) return nullptr;
    HMODULE module = nullptr;
    // Flags 0: the reference is counted, and the name is not an address.
    if (!GetModuleHandleExW(0, path, &module)) return nullptr;
    return reinterpret_cast<ModuleHandle>(module);
  }

  void ReleaseModule(ModuleHandle module) override {
    if (module == nullptr) return;
    const DWORD last_error = GetLastError();
    FreeLibrary(reinterpret_cast<HMODULE>(module));
    SetLastError(last_error);
  }

  ExportAddress FindExport(ModuleHandle module, const char* name) override {
    if (module == nullptr) return nullptr;
    return reinterpret_cast<ExportAddress>(GetProcAddress(reinterpret_cast<HMODULE>(module), name));
  }
};

}  // namespace

HostModules& PlatformHostModules() {
  static NeverDestroyed<Win32HostModules> modules;
  return modules.get();
}

}  // namespace corvel::platform
