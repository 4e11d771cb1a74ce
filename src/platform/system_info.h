#ifndef CORVEL_PLATFORM_SYSTEM_INFO_H_
#define CORVEL_PLATFORM_SYSTEM_INFO_H_

#include <cstdint>

#include "platform/host_modules.h"
#include "platform/wide_string.h"

namespace corvel::platform {

// The version block of a file's version resource (VS_FIXEDFILEINFO), as
// VerQueryValueW hands out for the root block "\".
struct FixedFileInfo {
  std::uint32_t signature;
  std::uint32_t structVersion;
  std::uint32_t fileVersionMs;  // major in the high half, minor in the low half
  std::uint32_t fileVersionLs;  // build in the high half, revision in the low half
  std::uint32_t productVersionMs;
  std::uint32_t productVersionLs;
  std::uint32_t fileFlagsMask;
  std::uint32_t fileFlags;
  std::uint32_t fileOs;
  std::uint32_t fileType;
  std::uint32_t fileSubtype;
  std::uint32_t fileDateMs;
  std::uint32_t fileDateLs;
};
static_assert(sizeof(FixedFileInfo) == 52, "the layout of VS_FIXEDFILEINFO");

// What the library may learn about the machine it runs on and the host's
// executable: the system version, module file names, file version resources
// and shell registry values. Every method is safe from any thread; none keeps
// a pointer it was given.
class SystemInfo {
 public:
  SystemInfo() = default;
  SystemInfo(const SystemInfo&) = delete;
  SystemInfo& operator=(const SystemInfo&) = delete;
  virtual ~SystemInfo() = default;

  // GetVersionExW with a record whose size field is 284 (OSVERSIONINFOEXW):
  // true with the major and minor version set, false when the call fails.
  virtual bool OsVersion(std::uint32_t* major, std::uint32_t* minor) = 0;

  // GetModuleFileNameW: the path of `module` (null: the process's
  // executable) into `buffer` of `capacity` characters. Returns the
  // characters written without the terminator, `capacity` when the path was
  // cut to fit, or 0 on failure.
  virtual std::uint32_t ModuleFileName(ModuleHandle module, WChar* buffer,
                                       std::uint32_t capacity) = 0;

  // GetFileVersionInfoSizeW: the bytes the version resource of `path`
  // needs, or 0 when it has none or cannot be read.
  virtual std::uint32_t FileVersionInfoSize(const WChar* path) = 0;

  // GetFileVersionInfoW: copies at most `size` bytes of the version
  // resource of `path` into `block`; false on failure.
  virtual bool FileVersionInfo(const WChar* path, std::uint32_t size, void* block) = 0;

  // VerQueryValueW on a block that FileVersionInfo filled: `*value` points
  // into `block` and `*length` is its size in bytes. false when the block
  // has no such value.
  virtual bool QueryVersionValue(const void* block, const WChar* subBlock, const void** value,
                                 std::uint32_t* length) = 0;

  // SHGetValueW: reads value `name` of `subKey` under `root` into `data`,
  // from the 32-bit registry view on both DLLs (the 64-bit one asks for it
  // by KEY_WOW64_32KEY; see system_info_win32.cc). `*size` is the buffer's
  // size in bytes on entry and the value's size on return. kRegistrySuccess, kRegistryMoreData when it does not fit (the
  // buffer's content is then undefined), or another Windows error code.
  // `type` may be null.
  virtual std::int32_t ShellGetValue(RegistryRoot root, const WChar* subKey, const WChar* name,
                                     std::uint32_t* type, void* data, std::uint32_t* size) = 0;
};

// The service in use: the platform's own unless a test installed another.
SystemInfo& GetSystemInfo();

// Installs `replacement` (null restores the platform's own) and returns the
// one it replaces. For tests; not safe while other threads use the service.
SystemInfo* SetSystemInfoForTesting(SystemInfo* replacement);

// The platform's own service, defined by the backend the build compiles.
// The native build has no version resources and no registry: those calls
// fail there, as on a machine where nothing can be read.
SystemInfo& PlatformSystemInfo();

}  // namespace corvel::platform

#endif  // CORVEL_PLATFORM_SYSTEM_INFO_H_
