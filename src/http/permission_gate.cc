#include "http/permission_gate.h"

#include <atomic>
#include <mutex>

namespace corvel {
namespace {

using platform::HostModules;
using platform::ModuleHandle;

// The policy module once found, and its export once looked up. Both are
// constant-initialised, so they are ready before any static constructor
// runs and need no construction order.
struct GateCache {
  std::atomic<ModuleHandle> module{nullptr};
  std::mutex export_mutex;
  // Set (release) only after `can_report` is stored, so that a caller that
  // sees it set (acquire) also sees the address.
  std::atomic<bool> export_looked_up{false};
  CanReportUrlFunction can_report = nullptr;
};

GateCache g_cache;

// The room the host's folder gets: 520 bytes, which is also what
// PathAppendW assumes.
constexpr std::uint32_t kPathChars = platform::kMaxPathChars;

// The policy module the host has loaded from its own folder, or null. A
// missing key or value, a value that is no string or does not fit the
// buffer with its terminator, or an empty one all mean there is none.
ModuleHandle FindPolicyModule(HostModules& modules) {
  platform::RegistryKey key = nullptr;
  if (modules.OpenKeyForReading(platform::RegistryRoot::kLocalMachine, kHostAppPathKey, &key) !=
          platform::kRegistrySuccess ||
      key == nullptr) {
    return nullptr;
  }
  WChar folder[kPathChars] = {};
  std::uint32_t size = sizeof(folder);
  std::uint32_t type = 0;
  const std::int32_t status = modules.QueryValue(key, kHostAppPathValue, &type, folder, &size);
  modules.CloseKey(key);
  if (status != platform::kRegistrySuccess) return nullptr;
  if (type != platform::kRegSz && type != platform::kRegExpandSz) return nullptr;
  if (size > sizeof(folder)) return nullptr;
  // The registry does not promise a terminator: one must fit after the text.
  const std::uint32_t chars = size / sizeof(WChar);
  if (chars < kPathChars) {
    folder[chars] = 0;
  } else if (folder[kPathChars - 1] != 0) {
    return nullptr;
  }
  if (folder[0] == 0) return nullptr;
  if (!modules.AppendPathComponent(folder, kPolicyModuleName)) return nullptr;
  return modules.FindLoadedModule(folder);
}

// CanReportURL of `module`, looked up the first time only; a missing export
// stays missing.
CanReportUrlFunction PolicyExport(HostModules& modules, ModuleHandle module) {
  if (!g_cache.export_looked_up.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_cache.export_mutex);
    if (!g_cache.export_looked_up.load(std::memory_order_relaxed)) {
      // void (*)() converts to any function pointer type and back; the
      // module exports this function with exactly CanReportUrlFunction's type.
      g_cache.can_report =
          reinterpret_cast<CanReportUrlFunction>(modules.FindExport(module, kPolicyExportName));
      g_cache.export_looked_up.store(true, std::memory_order_release);
    }
  }
  return g_cache.can_report;
}

}  // namespace

bool IsNetworkPermitted(NetPermitRequest& request) {
  if (request.url.empty()) return false;
  request.reason = NetPermitRequest::kReasonAsked;
  if (request.url[0] == 0) {
    request.reason = NetPermitRequest::kReasonEmptyUrl;
    return false;
  }

  HostModules& modules = platform::GetHostModules();
  ModuleHandle module = g_cache.module.load(std::memory_order_acquire);
  if (module == nullptr) {
    // Not found yet: the host may have loaded it since, so look again.
    module = FindPolicyModule(modules);
    if (module != nullptr) g_cache.module.store(module, std::memory_order_release);
  }

  if (module != nullptr) {
    const CanReportUrlFunction can_report = PolicyExport(modules, module);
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
  std::lock_guard<std::mutex> lock(g_cache.export_mutex);
  g_cache.module.store(nullptr, std::memory_order_release);
  g_cache.can_report = nullptr;
  g_cache.export_looked_up.store(false, std::memory_order_release);
}

}  // namespace corvel
