// The native build has no registry and no Windows modules: keys cannot be
// opened and no module is ever loaded, which is what a host without the
// registry entries looks like. Joining paths is plain text work and is
// modelled, so that code above it runs the same way natively.

#include "platform/host_modules.h"
#include "platform/never_destroyed.h"

namespace corvel::platform {
namespace {

std::uint32_t TextLength(const WChar* text, std::uint32_t limit) {
  std::uint32_t length = 0;
  while (length < limit && text[length] != 0) ++length;
  return length;
}

class PortableHostModules final : public HostModules {
 public:
  std::int32_t OpenKeyForReading(RegistryRoot, const WChar*, RegistryKey* key) override {
    if (key != nullptr) *key = nullptr;
    return kRegistryFileNotFound;
  }

  std::int32_t QueryValue(RegistryKey, const WChar*, std::uint32_t*, void*,
                          std::uint32_t*) override {
    return kRegistryInvalidHandle;
  }

  std::int32_t CloseKey(RegistryKey) override { return kRegistryInvalidHandle; }

  // One backslash between the two parts: trailing ones of `path` and leading
  // ones of `more` are dropped. Unlike the shell, "." and ".." stay as they
  // are.
  bool AppendPathComponent(WChar* path, const WChar* more) override {
    if (path == nullptr || more == nullptr) return false;
    std::uint32_t length = TextLength(path, kMaxPathChars);
    if (length == kMaxPathChars) return false;  // no terminator inside the buffer
    while (*more == '\\') ++more;
    const std::uint32_t more_length = TextLength(more, kMaxPathChars);
    std::uint32_t base = length;
    while (base > 0 && path[base - 1] == '\\') --base;
    const bool separator = base > 0 && more_length > 0;
    const std::uint32_t total = base + (separator ? 1 : 0) + more_length;
    if (total >= kMaxPathChars) return false;
    if (base == 0 && more_length == 0) return true;
    length = base;
    if (separator) path[length++] = '\\';
    for (std::uint32_t i = 0; i < more_length; ++i) path[length++] = more[i];
    path[length] = 0;
    return true;
  }

  ModuleHandle FindLoadedModule(const WChar*) override { return nullptr; }

  ModuleHandle AcquireLoadedModule(const WChar*) override { return nullptr; }

  void ReleaseModule(ModuleHandle) override {}

  ExportAddress FindExport(ModuleHandle, const char*) override { return nullptr; }
};

}  // namespace

HostModules& PlatformHostModules() {
  static NeverDestroyed<PortableHostModules> modules;
  return modules.get();
}

}  // namespace corvel::platform
