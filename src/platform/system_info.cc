#include "platform/system_info.h"

#include "platform/service_slot.h"

namespace corvel::platform {
namespace {
ServiceSlot<SystemInfo, PlatformSystemInfo> g_system_info;
}  // namespace

SystemInfo& GetSystemInfo() { return g_system_info.Get(); }
SystemInfo* SetSystemInfoForTesting(SystemInfo* replacement) {
  return g_system_info.Replace(replacement);
}

}  // namespace corvel::platform
