#ifndef CORVEL_PLATFORM_SYSTEM_H_
#define CORVEL_PLATFORM_SYSTEM_H_

#include <cstdint>

namespace corvel::platform {

// Clocks, thread identity and the machine's name. Safe from any thread.
class System {
 public:
  System() = default;
  System(const System&) = delete;
  System& operator=(const System&) = delete;
  virtual ~System() = default;

  // GetTickCount: milliseconds since start-up, wrapping at 2^32.
  virtual std::uint32_t TickCount() = 0;
  // GetCurrentThreadId.
  virtual std::uint32_t CurrentThreadId() = 0;
  // time(): seconds since 1 January 1970.
  virtual std::int64_t UnixTimeSeconds() = 0;
  // gethostname into `buffer` of `size` bytes: 0 on success. On Windows it
  // fails while nothing in the process has started the sockets layer.
  virtual int HostName(char* buffer, int size) = 0;
};

System& GetSystem();
// Installs `replacement` (null restores the platform's own) and returns the
// one it replaces. For tests; not safe while other threads use it.
System* SetSystemForTesting(System* replacement);
System& PlatformSystem();

}  // namespace corvel::platform

#endif  // CORVEL_PLATFORM_SYSTEM_H_
