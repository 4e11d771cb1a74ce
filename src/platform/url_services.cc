#include "platform/url_services.h"

#include "platform/service_slot.h"

namespace corvel::platform {
namespace {
ServiceSlot<UrlServices, PlatformUrlServices> g_url_services;
}  // namespace

UrlServices& GetUrlServices() { return g_url_services.Get(); }
UrlServices* SetUrlServicesForTesting(UrlServices* replacement) {
  return g_url_services.Replace(replacement);
}

}  // namespace corvel::platform
