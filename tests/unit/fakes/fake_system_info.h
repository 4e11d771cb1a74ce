#ifndef CORVEL_TESTS_UNIT_FAKES_FAKE_SYSTEM_INFO_H_
#define CORVEL_TESTS_UNIT_FAKES_FAKE_SYSTEM_INFO_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fakes/scoped_service.h"
#include "platform/host_modules.h"
#include "platform/system_info.h"
#include "platform/wide_string.h"

namespace corvel::fakes {

// The system version, module paths, version resources and shell registry
// values under the test's control. Nothing is there until a test puts it
// there, so by default every call fails the way it does on a machine where
// nothing can be read. Safe from any thread.
class FakeSystemInfo : public platform::SystemInfo {
 public:
  // One file's version resource.
  struct VersionResource {
    std::uint32_t size = 1024;    // what GetFileVersionInfoSizeW answers
    bool fail_read = false;       // GetFileVersionInfoW fails
    bool has_root = true;         // VerQueryValueW finds "\"
    std::uint32_t root_length = sizeof(platform::FixedFileInfo);
    std::uint32_t version_ms = 0;
    std::uint32_t version_ls = 0;
  };
  struct ShellRead {
    platform::RegistryRoot root;
    WString sub_key;
    WString name;
    std::uint32_t size_on_entry = 0;
  };

  // What GetVersionExW answers; nothing makes it fail.
  void SetOsVersion(std::optional<std::pair<std::uint32_t, std::uint32_t>> version);
  // The path GetModuleFileNameW gives for `module` (null: the executable).
  void SetModulePath(platform::ModuleHandle module, WString path);
  void SetVersionResource(const WString& path, VersionResource resource);
  // A value that SHGetValueW reads as it is stored (a string's terminator
  // is part of `bytes` or not, as the test chooses). Key and value names
  // compare without regard to ASCII case.
  void SetShellValue(platform::RegistryRoot root, const WString& subKey, const WString& name,
                     std::uint32_t type, std::string bytes);
  // A REG_SZ value under HKEY_LOCAL_MACHINE.
  void SetShellString(const WString& subKey, const WString& name, const WString& text,
                      bool terminated = true);

  // Run outside the lock at the start of each OsVersion call (a test holds
  // a builder there while another thread comes along).
  std::function<void()> before_os_version;

  int os_version_calls() const;
  std::vector<WString> version_size_queries() const;  // paths, in order
  std::vector<std::uint32_t> version_read_sizes() const;
  std::vector<ShellRead> shell_reads() const;

  // platform::SystemInfo
  bool OsVersion(std::uint32_t* major, std::uint32_t* minor) override;
  std::uint32_t ModuleFileName(platform::ModuleHandle module, WChar* buffer,
                               std::uint32_t capacity) override;
  std::uint32_t FileVersionInfoSize(const WChar* path) override;
  bool FileVersionInfo(const WChar* path, std::uint32_t size, void* block) override;
  bool QueryVersionValue(const void* block, const WChar* subBlock, const void** value,
                         std::uint32_t* length) override;
  std::int32_t ShellGetValue(platform::RegistryRoot root, const WChar* subKey, const WChar* name,
                             std::uint32_t* type, void* data, std::uint32_t* size) override;

 private:
  struct Value {
    std::uint32_t type;
    std::string bytes;
  };
  using ValueKey = std::tuple<int, WString, WString>;  // root, lower-cased key and name

  mutable std::mutex mutex_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> os_version_;
  std::map<platform::ModuleHandle, WString> module_paths_;
  std::vector<std::pair<WString, VersionResource>> resources_;
  std::map<ValueKey, Value> values_;
  int os_version_calls_ = 0;
  std::vector<WString> version_size_queries_;
  std::vector<std::uint32_t> version_read_sizes_;
  std::vector<ShellRead> shell_reads_;
};

}  // namespace corvel::fakes

#endif  // CORVEL_TESTS_UNIT_FAKES_FAKE_SYSTEM_INFO_H_
