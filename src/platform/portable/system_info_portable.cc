// The native build has no version resources, no module file names and no
// registry: every call fails, which is what a host whose executable carries
// no version and a machine without the registry values look like.

#include "platform/system_info.h"
#include "platform/never_destroyed.h"

namespace corvel::platform {
namespace {

class PortableSystemInfo final : public SystemInfo {
 public:
  bool OsVersion(std::uint32_t*, std::uint32_t*) override { return false; }

  std::uint32_t ModuleFileName(ModuleHandle, WChar* buffer, std::uint32_t capacity) override {
    if (buffer != nullptr && capacity > 0) buffer[0] = 0;
    return 0;
  }

  std::uint32_t FileVersionInfoSize(const WChar*) override { return 0; }

  bool FileVersionInfo(const WChar*, std::uint32_t, void*) override { return false; }

  bool QueryVersionValue(const void*, const WChar*, const void** value,
                         std::uint32_t* length) override {
    if (value != nullptr) *value = nullptr;
    if (length != nullptr) *length = 0;
    return false;
  }

  std::int32_t ShellGetValue(RegistryRoot, const WChar*, const WChar*, std::uint32_t*, void*,
                             std::uint32_t*) override {
    return kRegistryFileNotFound;
  }
};

}  // namespace

SystemInfo& PlatformSystemInfo() {
  static NeverDestroyed<PortableSystemInfo> info;
  return info.get();
}

}  // namespace corvel::platform
