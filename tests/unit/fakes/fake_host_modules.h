#ifndef CORVEL_TESTS_UNIT_FAKES_FAKE_HOST_MODULES_H_
#define CORVEL_TESTS_UNIT_FAKES_FAKE_HOST_MODULES_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fakes/forwarding.h"
#include "fakes/scoped_service.h"
#include "platform/host_modules.h"
#include "platform/wide_string.h"

namespace corvel::fakes {

// An in-memory registry and module table. A module "loaded" here may export
// a CanReportURL whose answer the test sets; its calls are recorded. Keys
// opened and not closed, or closed twice, fail the running test. The export
// reaches the newest live instance through a process-wide pointer, so
// instances nest (a test may shadow its fixture's). Safe from any thread.
class FakeHostModules : public ForwardingHostModules {
 public:
  struct PolicyCall {
    WString url;
    std::int32_t category = 0;
    std::int32_t fallbackPolicy = 0;
    bool reason_given = false;
    std::int32_t reason_on_entry = 0;
  };
  struct ValueQuery {
    WString name;
    std::uint32_t size_on_entry = 0;
  };

  FakeHostModules();
  ~FakeHostModules() override;

  // Registry content. Keys and value names compare without regard to ASCII
  // case, as the registry's do.
  void SetValue(platform::RegistryRoot root, const WString& key, const WString& name,
                std::uint32_t type, std::string bytes);
  // A REG_SZ value under HKEY_LOCAL_MACHINE, stored with its terminator
  // unless told otherwise.
  void SetStringValue(const WString& key, const WString& name, const WString& text,
                      bool terminated = true);
  void RemoveKey(platform::RegistryRoot root, const WString& key);

  // A module the host has loaded from `path`; with `exportsPolicy` it has
  // CanReportURL.
  void LoadModule(const WString& path, bool exportsPolicy = true);
  // What CanReportURL answers, and what it writes into the reason (nothing
  // when unset).
  void SetPolicyAnswer(std::int32_t answer, std::optional<std::int32_t> reason = std::nullopt);

  // Run outside the lock before each export lookup (a test widens a race
  // window here).
  std::function<void()> before_export_lookup;

  std::vector<PolicyCall> policy_calls() const;
  std::vector<WString> key_opens() const;      // sub-keys asked for, in order
  std::vector<ValueQuery> value_queries() const;
  std::vector<WString> module_lookups() const;  // paths given to FindLoadedModule
  std::vector<std::string> export_lookups() const;
  std::size_t open_key_count() const;

  // platform::HostModules
  std::int32_t OpenKeyForReading(platform::RegistryRoot root, const WChar* subKey,
                                 platform::RegistryKey* key) override;
  std::int32_t QueryValue(platform::RegistryKey key, const WChar* name, std::uint32_t* type,
                          void* data, std::uint32_t* size) override;
  std::int32_t CloseKey(platform::RegistryKey key) override;
  // Joined by the platform's own PathAppendW (the native model natively).
  bool AppendPathComponent(WChar* path, const WChar* more) override;
  platform::ModuleHandle FindLoadedModule(const WChar* path) override;
  platform::ExportAddress FindExport(platform::ModuleHandle module, const char* name) override;

 private:
  struct Value {
    std::uint32_t type;
    std::string bytes;
  };
  struct Module {
    WString path;
    bool exports_policy;
  };
  struct OpenKey {
    std::pair<int, WString> key;
    int closes = 0;
  };

  static std::int32_t CORVEL_CDECL CanReportUrl(const WChar* url, std::int32_t category,
                                                std::int32_t fallbackPolicy,
                                                std::int32_t* reason);

  FakeHostModules* const previous_;
  mutable std::mutex mutex_;
  std::map<std::pair<int, WString>, std::map<WString, Value>> keys_;  // lower-cased names
  std::vector<Module> modules_;
  std::map<std::uintptr_t, OpenKey> open_keys_;
  std::uintptr_t next_key_ = 0x100;
  std::int32_t answer_ = 1;
  std::optional<std::int32_t> reason_;
  std::vector<PolicyCall> policy_calls_;
  std::vector<WString> key_opens_;
  std::vector<ValueQuery> value_queries_;
  std::vector<WString> module_lookups_;
  std::vector<std::string> export_lookups_;
};

}  // namespace corvel::fakes

#endif  // CORVEL_TESTS_UNIT_FAKES_FAKE_HOST_MODULES_H_
