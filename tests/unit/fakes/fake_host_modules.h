#ifndef CORVEL_TESTS_UNIT_FAKES_FAKE_HOST_MODULES_H_
#define CORVEL_TESTS_UNIT_FAKES_FAKE_HOST_MODULES_H_

#include <array>
#include <cstddef>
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
//
// Modules are counted as the loader counts them: the host's own load, and
// each reference AcquireLoadedModule gives out. A module the host has
// unloaded is no longer found, and stays mapped only while references are
// held; calling the export of a module that is no longer mapped, releasing
// a reference never taken, or a reference still held when the fake goes
// all fail the running test. Each module has an export address of its own,
// so an address kept from a module that has gone is caught even after the
// host loaded the same path again.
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
  // CanReportURL. Loading a path again after UnloadModule gives a new module.
  void LoadModule(const WString& path, bool exportsPolicy = true);
  // The host's FreeLibrary of the module it loaded from `path`.
  void UnloadModule(const WString& path);
  // Whether any module loaded from `path` is still mapped: loaded by the
  // host, or unloaded by it but still referenced.
  bool IsMapped(const WString& path) const;
  // References AcquireLoadedModule gave out and ReleaseModule has not taken
  // back, over all modules.
  int references_held() const;
  // What CanReportURL answers, and what it writes into the reason (nothing
  // when unset).
  void SetPolicyAnswer(std::int32_t answer, std::optional<std::int32_t> reason = std::nullopt);

  // Run outside the lock before each export lookup (a test widens a race
  // window here).
  std::function<void()> before_export_lookup;
  // Run outside the lock inside each CanReportURL call, before it answers
  // (the host unloads the module meanwhile, say).
  std::function<void()> during_policy_call;

  std::vector<PolicyCall> policy_calls() const;
  std::vector<WString> key_opens() const;      // sub-keys asked for, in order
  std::vector<ValueQuery> value_queries() const;
  // Paths given to FindLoadedModule and AcquireLoadedModule.
  std::vector<WString> module_lookups() const;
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
  platform::ModuleHandle AcquireLoadedModule(const WChar* path) override;
  void ReleaseModule(platform::ModuleHandle module) override;
  platform::ExportAddress FindExport(platform::ModuleHandle module, const char* name) override;

  // How many modules one fake can load over its life: each has an export
  // function of its own.
  static constexpr std::size_t kMaxModules = 8;

 private:
  struct Value {
    std::uint32_t type;
    std::string bytes;
  };
  struct Module {
    WString path;
    bool exports_policy;
    bool loaded_by_host = true;
    int references = 0;
    bool mapped() const { return loaded_by_host || references > 0; }
  };
  struct OpenKey {
    std::pair<int, WString> key;
    int closes = 0;
  };

  template <std::size_t kModule>
  static std::int32_t CORVEL_CDECL CanReportUrl(const WChar* url, std::int32_t category,
                                                std::int32_t fallbackPolicy,
                                                std::int32_t* reason);
  // The export address of the module at `position`.
  static platform::ExportAddress ExportOf(std::size_t position);
  template <std::size_t... kModules>
  static std::array<platform::ExportAddress, sizeof...(kModules)> ExportTable(
      std::index_sequence<kModules...>);
  std::int32_t AnswerPolicy(std::size_t module, const WChar* url, std::int32_t category,
                            std::int32_t fallbackPolicy, std::int32_t* reason);
  // The loaded module at `path`, or null; with mutex_ held.
  Module* FindLoadedLocked(const WChar* path, std::size_t* position);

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
