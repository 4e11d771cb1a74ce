#include "platform/internet.h"

#include "platform/service_slot.h"

namespace corvel::platform {
namespace {
ServiceSlot<Internet, PlatformInternet> g_service;
}  // namespace

Internet& GetInternet() { return g_service.Get(); }
Internet* SetInternetForTesting(Internet* replacement) { return g_service.Replace(replacement); }

}  // namespace corvel::platform
