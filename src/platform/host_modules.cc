#include "platform/host_modules.h"

#include "platform/service_slot.h"

namespace corvel::platform {
namespace {
ServiceSlot<HostModules, PlatformHostModules> g_service;
}  // namespace

HostModules& GetHostModules() { return g_service.Get(); }
HostModules* SetHostModulesForTesting(HostModules* replacement) { return g_service.Replace(replacement); }

}  // namespace corvel::platform
