#ifndef CORVEL_PLATFORM_HOST_MODULES_H_
#define CORVEL_PLATFORM_HOST_MODULES_H_

#include <cstdint>

#include "platform/wide_string.h"

// The calling convention of plain C exports (caller cleans the stack), for
// pointers to functions that other modules export.
#if defined(_WIN32)
#define CORVEL_CDECL __cdecl
#else
#define CORVEL_CDECL
#endif

namespace corvel::platform {

// An open registry key (HKEY) and a loaded module (HMODULE). Opaque to the
// core; null means "none".
struct RegistryKeyObject;
using RegistryKey = RegistryKeyObject*;
struct ModuleObject;
using ModuleHandle = ModuleObject*;

// An exported function's address (FARPROC), to be cast to its real type.
using ExportAddress = void (*)();

enum class RegistryRoot {
  kLocalMachine,  // HKEY_LOCAL_MACHINE
  kCurrentUser,   // HKEY_CURRENT_USER
};

// Registry value types (REG_*).
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegDword = 4;

// Registry results: ERROR_SUCCESS or a Windows error code.
inline constexpr std::int32_t kRegistrySuccess = 0;         // ERROR_SUCCESS
inline constexpr std::int32_t kRegistryFileNotFound = 2;    // ERROR_FILE_NOT_FOUND
inline constexpr std::int32_t kRegistryInvalidHandle = 6;   // ERROR_INVALID_HANDLE
inline constexpr std::int32_t kRegistryMoreData = 234;      // ERROR_MORE_DATA

// The room PathAppendW assumes in its buffer, terminator included (MAX_PATH).
inline constexpr std::uint32_t kMaxPathChars = 260;

// What the library may learn about the host process: registry values, the
// shell's path joining, and the modules the host has loaded. Every method is
// safe from any thread. Nothing here loads a module.
class HostModules {
 public:
  HostModules() = default;
  HostModules(const HostModules&) = delete;
  HostModules& operator=(const HostModules&) = delete;
  virtual ~HostModules() = default;

  // RegOpenKeyExW with KEY_READ: kRegistrySuccess and `*key` set to a key
  // the caller closes with CloseKey, or a Windows error code.
  virtual std::int32_t OpenKeyForReading(RegistryRoot root, const WChar* subKey,
                                         RegistryKey* key) = 0;

  // RegQueryValueExW: `*size` is the buffer's size in bytes on entry and
  // the value's size on return. kRegistryMoreData when it does not fit (the
  // buffer's content is then undefined). A string value is not necessarily
  // terminated. `type` and `data` may be null.
  virtual std::int32_t QueryValue(RegistryKey key, const WChar* name, std::uint32_t* type,
                                  void* data, std::uint32_t* size) = 0;

  // RegCloseKey.
  virtual std::int32_t CloseKey(RegistryKey key) = 0;

  // PathAppendW: appends `more` to the path in `path` (a buffer of
  // kMaxPathChars characters) as one more component, with one backslash
  // between; false when the result does not fit, after which `path` is not
  // to be used (Windows leaves it unchanged, Wine empties it).
  virtual bool AppendPathComponent(WChar* path, const WChar* more) = 0;

  // GetModuleHandleW: the module loaded in this process under `path`, or
  // null when there is none. Takes no reference and never loads anything.
  virtual ModuleHandle FindLoadedModule(const WChar* path) = 0;

  // GetModuleHandleExW without GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT:
  // the module loaded in this process under `path` with one more reference
  // on it, so that it stays mapped until ReleaseModule even if its owner
  // unloads it meanwhile; null when there is none. Never loads anything.
  virtual ModuleHandle AcquireLoadedModule(const WChar* path) = 0;

  // FreeLibrary: gives back one reference AcquireLoadedModule took. May be
  // the last one, which unloads the module. The thread's last error is left
  // as it was. Null is ignored.
  virtual void ReleaseModule(ModuleHandle module) = 0;

  // GetProcAddress: the address of the export `name` of `module`, or null.
  virtual ExportAddress FindExport(ModuleHandle module, const char* name) = 0;
};

// The host-module service in use: the platform's own unless a test
// installed another.
HostModules& GetHostModules();

// Installs `replacement` (null restores the platform's own) and returns the
// one it replaces. For tests; not safe while other threads use the service.
HostModules* SetHostModulesForTesting(HostModules* replacement);

// The platform's own service, defined by the backend the build compiles.
// The native build has no registry and no modules: those calls fail there.
HostModules& PlatformHostModules();

}  // namespace corvel::platform

#endif  // CORVEL_PLATFORM_HOST_MODULES_H_
