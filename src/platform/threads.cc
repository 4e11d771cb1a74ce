#include "platform/threads.h"

#include "platform/service_slot.h"

namespace corvel::platform {
namespace {
ServiceSlot<Threads, PlatformThreads> g_service;
}  // namespace

Threads& GetThreads() { return g_service.Get(); }
Threads* SetThreadsForTesting(Threads* replacement) { return g_service.Replace(replacement); }

}  // namespace corvel::platform
