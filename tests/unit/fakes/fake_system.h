#ifndef CORVEL_TESTS_UNIT_FAKES_FAKE_SYSTEM_H_
#define CORVEL_TESTS_UNIT_FAKES_FAKE_SYSTEM_H_

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "fakes/scoped_service.h"
#include "platform/system.h"

namespace corvel::fakes {

// Clocks and identity under the test's control.
class FakeSystem : public platform::System {
 public:
  std::uint32_t TickCount() override { return tick.load(); }
  std::uint32_t CurrentThreadId() override { return thread_id.load(); }
  std::int64_t UnixTimeSeconds() override { return unix_time.load(); }
  int HostName(char* buffer, int size) override {
    ++host_name_calls;
    if (host_name_result != 0) return host_name_result;
    std::strncpy(buffer, host_name.c_str(), static_cast<std::size_t>(size));
    return 0;
  }

  std::atomic<std::uint32_t> tick{100000};
  std::atomic<std::uint32_t> thread_id{1};
  std::atomic<std::int64_t> unix_time{1700000000};
  std::string host_name = "PC1";
  int host_name_result = 0;
  int host_name_calls = 0;
};

}  // namespace corvel::fakes

#endif  // CORVEL_TESTS_UNIT_FAKES_FAKE_SYSTEM_H_
