/*
 * Reads the tick count, thread id, wall clock and host name, each through a single call that keeps
 * no state here.
 */
#include <winsock2.h>
#include <windows.h>

#include <ctime>

#include "platform/system.h"
#include "platform/never_destroyed.h"

namespace corvel::platform {
namespace {

class Win32System final : public System {
 public:
  // Wraps to 0 after about 49.7 days, so measure intervals by unsigned subtraction.
  std::uint32_t TickCount() override { return ::GetTickCount(); }
  std::uint32_t CurrentThreadId() override { return ::GetCurrentThreadId(); }
  std::int64_t UnixTimeSeconds() override { return static_cast<std::int64_t>(std::time(nullptr)); }
  // Fails with SOCKET_ERROR unless Winsock has been started.
  int HostName(char* buffer, int size) override { return ::gethostname(buffer, size); }
};

}  // namespace

System& PlatformSystem() {
  static NeverDestroyed<Win32System> system;
  return system.get();
}

}  // namespace corvel::platform
