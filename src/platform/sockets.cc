#include "platform/sockets.h"

#include "platform/service_slot.h"

namespace corvel::platform {
namespace {
ServiceSlot<Sockets, PlatformSockets> g_service;
}  // namespace

Sockets& GetSockets() { return g_service.Get(); }
Sockets* SetSocketsForTesting(Sockets* replacement) { return g_service.Replace(replacement); }

}  // namespace corvel::platform
