#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <ctime>

#include "platform/system.h"
#include "platform/never_destroyed.h"

namespace corvel::platform {
namespace {

class PortableSystem final : public System {
 public:
  std::uint32_t TickCount() override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                    static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
  }
  std::uint32_t CurrentThreadId() override {
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
  }
  std::int64_t UnixTimeSeconds() override { return static_cast<std::int64_t>(std::time(nullptr)); }
  int HostName(char* buffer, int size) override {
    if (buffer == nullptr || size <= 0) return -1;
    return ::gethostname(buffer, static_cast<std::size_t>(size));
  }
};

}  // namespace

System& PlatformSystem() {
  static NeverDestroyed<PortableSystem> system;
  return system.get();
}

}  // namespace corvel::platform
