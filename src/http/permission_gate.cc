#include "http/permission_gate.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace corvel {
namespace {

using platform::HostModules;
using platform::ModuleHandle;

// The room the host's folder gets: 520 bytes, which is also what
// PathAppendW assumes.
constexpr std::uint32_t kPathChars = platform::kMaxPathChars;

// Where the policy module was once found. Only the path is kept: the host
// may unload the module and load it again at any time, so a handle or an
// export address kept from one check could name unmapped code at the next.
// Constant-initialised, so ready before any static constructor runs.
struct GateCache {
  std::mutex mutex;
  // Set (release) only after `path` is written; `path` does not change
  // while it is set.
  std::atomic<bool> path_known{false};
  WChar path[kPathChars] = {};
};

GateCache g_cache;

// The path of the policy module beside the host's executable, from the
// host's registry entry, into `path`. A missing key or value, a value that
// is no string or does not fit the buffer with its terminator, or an empty
// one all mean there is none.
bool FindPolicyModulePath(HostModules& modules, WChar (&path)[kPathChars]) {
  platform::RegistryKey key = nullptr;
  if (modules.OpenKeyForReading(platform::RegistryRoot::kLocalMachine, kHostAppPathKey, &key) !=
          platform::kRegistrySuccess ||
      key == nullptr) {
    return false;
  }
  std::uint32_t size = sizeof(path);
  std::uint32_t type = 0;
  const std::int32_t status = modules.QueryValue(key, kHostAppPathValue, &type, path, &size);
  modules.CloseKey(key);
  if (status != platform::kRegistrySuccess) return false;
  if (type != platform::kRegSz && type != platform::kRegExpandSz) return false;
  if (size > sizeof(path)) return false;
  // The registry does not promise a terminator: one must fit after the text.
  const std::uint32_t chars = size / sizeof(WChar);
  if (chars < kPathChars) {
    path[chars] = 0;
  } else if (path[kPathChars - 1] != 0) {
    return false;
  }
  if (path[0] == 0) return false;
  return modules.AppendPathComponent(path, kPolicyModuleName);
}

// Keeps `path` as where the policy module is, unless one is kept already.
void KeepPolicyModulePath(const WChar* path) {
  std::lock_guard<std::mutex> lock(g_cache.mutex);
  if (g_cache.path_known.load(std::memory_order_relaxed)) return;
  std::copy(path, path + kPathChars, g_cache.path);
  g_cache.path_known.store(true, std::memory_order_release);
}

// The policy module with one more reference on it, or null.
ModuleHandle AcquirePolicyModule(HostModules& modules) {
  if (g_cache.path_known.load(std::memory_order_acquire)) {
    return modules.AcquireLoadedModule(g_cache.path);
  }
  // Not found yet: the host may have loaded it since, so look again.
  WChar path[kPathChars] = {};
  if (!FindPolicyModulePath(modules, path)) return nullptr;
  const ModuleHandle module = modules.AcquireLoadedModule(path);
  if (module != nullptr) KeepPolicyModulePath(path);
  return module;
}

// One reference on the policy module, held for one check: the module stays
// mapped while its export runs, even if the host unloads it meanwhile.
class PolicyModuleReference {
 public:
  explicit PolicyModuleReference(HostModules& modules)
      : modules_(modules), module_(AcquirePolicyModule(modules)) {}
  PolicyModuleReference(const PolicyModuleReference&) = delete;
  PolicyModuleReference& operator=(const PolicyModuleReference&) = delete;
  ~PolicyModuleReference() { modules_.ReleaseModule(module_); }

  ModuleHandle get() const { return module_; }

 private:
  HostModules& modules_;
  const ModuleHandle module_;
};

}  // namespace

bool IsNetworkPermitted(NetPermitRequest& request) {
  if (request.url.empty()) return false;
  request.reason = NetPermitRequest::kReasonAsked;
  if (request.url[0] == 0) {
    request.reason = NetPermitRequest::kReasonEmptyUrl;
    return false;
  }

  HostModules& modules = platform::GetHostModules();
  const PolicyModuleReference module(modules);
  if (module.get() != nullptr) {
    // void (*)() converts to any function pointer type and back; the
    // module exports this function with exactly CanReportUrlFunction's type.
    const auto can_report =
        reinterpret_cast<CanReportUrlFunction>(modules.FindExport(module.get(), kPolicyExportName));
    if (can_report != nullptr) {
      return can_report(request.url.c_str(), request.category, request.fallbackPolicy,
                        &request.reason) != 0;
    }
    request.reason = NetPermitRequest::kReasonNoExport;
  } else {
    request.reason = NetPermitRequest::kReasonNoModule;
  }
  // Only the one policy that permits does; any other value refuses.
  return request.fallbackPolicy == NetPermitRequest::kFallbackPermit;
}

platform::InternetHandle OpenPermittedInternet(NetPermitRequest& request, const WChar* agent,
                                               std::uint32_t accessType, const WChar* proxy,
                                               const WChar* proxyBypass, std::uint32_t flags) {
  platform::Internet& internet = platform::GetInternet();
  if (!IsNetworkPermitted(request)) {
    internet.SetLastErrorCode(platform::kErrorInternetCannotConnect);
    return nullptr;
  }
  return internet.OpenRoot(agent, accessType, proxy, proxyBypass, flags);
}

void ResetPermissionGateForTesting() {
  std::lock_guard<std::mutex> lock(g_cache.mutex);
  g_cache.path_known.store(false, std::memory_order_release);
  std::fill(g_cache.path, g_cache.path + kPathChars, WChar{0});
}

}  // namespace corvel
