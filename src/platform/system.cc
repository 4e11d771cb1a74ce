#include "platform/system.h"

#include "platform/service_slot.h"

namespace corvel::platform {
namespace {
ServiceSlot<System, PlatformSystem> g_system;
}  // namespace

System& GetSystem() { return g_system.Get(); }
System* SetSystemForTesting(System* replacement) { return g_system.Replace(replacement); }

}  // namespace corvel::platform
