#include "platform/data_protection.h"

#include "platform/service_slot.h"

namespace corvel::platform {
namespace {
ServiceSlot<DataProtection, PlatformDataProtection> g_data_protection;
}  // namespace

DataProtection& GetDataProtection() { return g_data_protection.Get(); }
DataProtection* SetDataProtectionForTesting(DataProtection* replacement) {
  return g_data_protection.Replace(replacement);
}

}  // namespace corvel::platform
