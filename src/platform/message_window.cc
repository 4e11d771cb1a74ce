#include "platform/message_window.h"

#include "platform/service_slot.h"

namespace corvel::platform {
namespace {
ServiceSlot<MessageWindows, PlatformMessageWindows> g_service;
}  // namespace

MessageWindows& GetMessageWindows() { return g_service.Get(); }
MessageWindows* SetMessageWindowsForTesting(MessageWindows* replacement) {
  return g_service.Replace(replacement);
}

}  // namespace corvel::platform
