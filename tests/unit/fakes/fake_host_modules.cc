#include "fakes/fake_host_modules.h"

#include <array>
#include <atomic>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

#include "fakes/fake_internet.h"

namespace corvel::fakes {
namespace {

std::atomic<FakeHostModules*> g_current{nullptr};

WString Lower(const WChar* text) {
  WString lowered;
  for (; text != nullptr && *text != 0; ++text) {
    const WChar c = *text;
    lowered += c >= 'A' && c <= 'Z' ? static_cast<WChar>(c - 'A' + 'a') : c;
  }
  return lowered;
}

WString Lower(const WString& text) { return Lower(text.c_str()); }

// Module handles are 1-based positions in the table, never null.
platform::ModuleHandle ModuleAt(std::size_t position) {
  return reinterpret_cast<platform::ModuleHandle>(static_cast<std::uintptr_t>(position + 1) << 4);
}

std::size_t PositionOf(platform::ModuleHandle module) {
  return (reinterpret_cast<std::uintptr_t>(module) >> 4) - 1;
}

}  // namespace

// The path joining is the platform's own, whatever else is installed.
FakeHostModules::FakeHostModules()
    : ForwardingHostModules(platform::PlatformHostModules()),
      previous_(g_current.exchange(this)) {}

FakeHostModules::~FakeHostModules() {
  g_current.store(previous_);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Module& module : modules_) {
    if (module.references != 0) {
      ADD_FAILURE() << module.references << " reference(s) on " << Utf8(module.path)
                    << " never released";
    }
  }
  for (const auto& [handle, key] : open_keys_) {
    if (key.closes == 0) ADD_FAILURE() << "registry key " << Utf8(key.key.second) << " never closed";
  }
}

void FakeHostModules::SetValue(platform::RegistryRoot root, const WString& key,
                               const WString& name, std::uint32_t type, std::string bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  keys_[{static_cast<int>(root), Lower(key)}][Lower(name)] = Value{type, std::move(bytes)};
}

void FakeHostModules::SetStringValue(const WString& key, const WString& name, const WString& text,
                                     bool terminated) {
  std::string bytes(reinterpret_cast<const char*>(text.c_str()),
                    (text.size() + (terminated ? 1 : 0)) * sizeof(WChar));
  SetValue(platform::RegistryRoot::kLocalMachine, key, name, platform::kRegSz, std::move(bytes));
}

void FakeHostModules::RemoveKey(platform::RegistryRoot root, const WString& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  keys_.erase({static_cast<int>(root), Lower(key)});
}

void FakeHostModules::LoadModule(const WString& path, bool exportsPolicy) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (modules_.size() == kMaxModules) {
    ADD_FAILURE() << "the fake loads at most " << kMaxModules << " modules";
    return;
  }
  modules_.push_back({path, exportsPolicy});
}

void FakeHostModules::UnloadModule(const WString& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t position = 0;
  Module* module = FindLoadedLocked(path.c_str(), &position);
  if (module == nullptr) {
    ADD_FAILURE() << "UnloadModule of " << Utf8(path) << ", which the host has not loaded";
    return;
  }
  module->loaded_by_host = false;
}

bool FakeHostModules::IsMapped(const WString& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const WString wanted = Lower(path);
  for (const Module& module : modules_) {
    if (Lower(module.path) == wanted && module.mapped()) return true;
  }
  return false;
}

int FakeHostModules::references_held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int held = 0;
  for (const Module& module : modules_) held += module.references;
  return held;
}

void FakeHostModules::SetPolicyAnswer(std::int32_t answer, std::optional<std::int32_t> reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = answer;
  reason_ = reason;
}

std::vector<FakeHostModules::PolicyCall> FakeHostModules::policy_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return policy_calls_;
}

std::vector<WString> FakeHostModules::key_opens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return key_opens_;
}

std::vector<FakeHostModules::ValueQuery> FakeHostModules::value_queries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return value_queries_;
}

std::vector<WString> FakeHostModules::module_lookups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return module_lookups_;
}

std::vector<std::string> FakeHostModules::export_lookups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return export_lookups_;
}

std::size_t FakeHostModules::open_key_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  for (const auto& entry : open_keys_) count += entry.second.closes == 0 ? 1 : 0;
  return count;
}

std::int32_t FakeHostModules::OpenKeyForReading(platform::RegistryRoot root, const WChar* subKey,
                                                platform::RegistryKey* key) {
  std::lock_guard<std::mutex> lock(mutex_);
  key_opens_.push_back(subKey != nullptr ? WString(subKey) : WString());
  if (key == nullptr) return platform::kRegistryInvalidHandle;
  *key = nullptr;
  const std::pair<int, WString> name{static_cast<int>(root), Lower(subKey)};
  if (keys_.count(name) == 0) return platform::kRegistryFileNotFound;
  const std::uintptr_t handle = next_key_;
  next_key_ += 0x10;
  open_keys_[handle] = OpenKey{name, 0};
  *key = reinterpret_cast<platform::RegistryKey>(handle);
  return platform::kRegistrySuccess;
}

std::int32_t FakeHostModules::QueryValue(platform::RegistryKey key, const WChar* name,
                                         std::uint32_t* type, void* data, std::uint32_t* size) {
  std::lock_guard<std::mutex> lock(mutex_);
  value_queries_.push_back({name != nullptr ? WString(name) : WString(),
                            size != nullptr ? *size : 0});
  const auto open = open_keys_.find(reinterpret_cast<std::uintptr_t>(key));
  if (open == open_keys_.end() || open->second.closes > 0) {
    ADD_FAILURE() << "QueryValue on a key that is not open";
    return platform::kRegistryInvalidHandle;
  }
  const auto found_key = keys_.find(open->second.key);
  if (found_key == keys_.end()) return platform::kRegistryFileNotFound;
  const auto found = found_key->second.find(Lower(name));
  if (found == found_key->second.end()) return platform::kRegistryFileNotFound;
  const Value& value = found->second;
  if (type != nullptr) *type = value.type;
  if (size == nullptr) return data == nullptr ? platform::kRegistrySuccess
                                              : platform::kRegistryInvalidHandle;
  const std::uint32_t needed = static_cast<std::uint32_t>(value.bytes.size());
  if (data == nullptr) {
    *size = needed;
    return platform::kRegistrySuccess;
  }
  if (*size < needed) {
    *size = needed;
    return platform::kRegistryMoreData;
  }
  std::memcpy(data, value.bytes.data(), needed);
  *size = needed;
  return platform::kRegistrySuccess;
}

std::int32_t FakeHostModules::CloseKey(platform::RegistryKey key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto open = open_keys_.find(reinterpret_cast<std::uintptr_t>(key));
  if (open == open_keys_.end()) {
    ADD_FAILURE() << "CloseKey on a key the fake never opened";
    return platform::kRegistryInvalidHandle;
  }
  if (open->second.closes++ > 0) {
    ADD_FAILURE() << "registry key " << Utf8(open->second.key.second) << " closed twice";
    return platform::kRegistryInvalidHandle;
  }
  return platform::kRegistrySuccess;
}

bool FakeHostModules::AppendPathComponent(WChar* path, const WChar* more) {
  // PathAppendW reads up to the terminator, wherever that is.
  if (path != nullptr) {
    std::uint32_t length = 0;
    while (length < platform::kMaxPathChars && path[length] != 0) ++length;
    if (length == platform::kMaxPathChars) {
      ADD_FAILURE() << "PathAppendW given a path without a terminator in its buffer";
      return false;
    }
  }
  return ForwardingHostModules::AppendPathComponent(path, more);
}

FakeHostModules::Module* FakeHostModules::FindLoadedLocked(const WChar* path,
                                                          std::size_t* position) {
  const WString wanted = Lower(path);
  for (std::size_t i = 0; i < modules_.size(); ++i) {
    if (modules_[i].loaded_by_host && Lower(modules_[i].path) == wanted) {
      *position = i;
      return &modules_[i];
    }
  }
  return nullptr;
}

platform::ModuleHandle FakeHostModules::FindLoadedModule(const WChar* path) {
  std::lock_guard<std::mutex> lock(mutex_);
  module_lookups_.push_back(path != nullptr ? WString(path) : WString());
  std::size_t position = 0;
  return FindLoadedLocked(path, &position) != nullptr ? ModuleAt(position) : nullptr;
}

platform::ModuleHandle FakeHostModules::AcquireLoadedModule(const WChar* path) {
  std::lock_guard<std::mutex> lock(mutex_);
  module_lookups_.push_back(path != nullptr ? WString(path) : WString());
  std::size_t position = 0;
  Module* module = FindLoadedLocked(path, &position);
  if (module == nullptr) return nullptr;
  ++module->references;
  return ModuleAt(position);
}

void FakeHostModules::ReleaseModule(platform::ModuleHandle module) {
  if (module == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t position = PositionOf(module);
  if (position >= modules_.size() || modules_[position].references == 0) {
    ADD_FAILURE() << "ReleaseModule without a reference taken";
    return;
  }
  --modules_[position].references;
}

platform::ExportAddress FakeHostModules::FindExport(platform::ModuleHandle module,
                                                    const char* name) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    export_lookups_.push_back(name != nullptr ? name : "");
    hook = before_export_lookup;
  }
  if (hook) hook();
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t position = PositionOf(module);
  if (module == nullptr || position >= modules_.size()) {
    ADD_FAILURE() << "FindExport on a module the fake never gave out";
    return nullptr;
  }
  if (!modules_[position].mapped()) {
    ADD_FAILURE() << "FindExport on " << Utf8(modules_[position].path) << " after it was unloaded";
    return nullptr;
  }
  if (!modules_[position].exports_policy || name == nullptr ||
      std::strcmp(name, "CanReportURL") != 0) {
    return nullptr;
  }
  return ExportOf(position);
}

template <std::size_t kModule>
std::int32_t CORVEL_CDECL FakeHostModules::CanReportUrl(const WChar* url, std::int32_t category,
                                                        std::int32_t fallbackPolicy,
                                                        std::int32_t* reason) {
  FakeHostModules* self = g_current.load();
  if (self == nullptr) {
    ADD_FAILURE() << "CanReportURL called with no FakeHostModules alive";
    return 0;
  }
  return self->AnswerPolicy(kModule, url, category, fallbackPolicy, reason);
}

template <std::size_t... kModules>
std::array<platform::ExportAddress, sizeof...(kModules)> FakeHostModules::ExportTable(
    std::index_sequence<kModules...>) {
  return {reinterpret_cast<platform::ExportAddress>(&CanReportUrl<kModules>)...};
}

platform::ExportAddress FakeHostModules::ExportOf(std::size_t position) {
  static const auto table = ExportTable(std::make_index_sequence<kMaxModules>());
  return table[position];
}

std::int32_t FakeHostModules::AnswerPolicy(std::size_t module, const WChar* url,
                                           std::int32_t category, std::int32_t fallbackPolicy,
                                           std::int32_t* reason) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (module >= modules_.size() || !modules_[module].mapped()) {
      ADD_FAILURE() << "CanReportURL of a module that is no longer mapped";
      return 0;
    }
    policy_calls_.push_back({url != nullptr ? WString(url) : WString(), category, fallbackPolicy,
                             reason != nullptr, reason != nullptr ? *reason : 0});
    hook = during_policy_call;
  }
  if (hook) hook();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!modules_[module].mapped()) {
    ADD_FAILURE() << "the module was unmapped while its CanReportURL ran";
  }
  if (reason != nullptr && reason_) *reason = *reason_;
  return answer_;
}

}  // namespace corvel::fakes
