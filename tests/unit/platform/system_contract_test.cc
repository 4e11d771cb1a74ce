// The contract of the clocks, thread identity and machine name, run against
// the platform's own: POSIX natively and the Windows functions under Wine.

#include "platform/system.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sockets.h"
#include "platform/threads.h"

namespace corvel::platform {
namespace {

System& Service() { return PlatformSystem(); }

// The reconnection delay and the request stamps count milliseconds of this
// clock. Only a lower bound: a loaded machine may sleep far longer.
TEST(SystemContractTest, TickCountCountsMilliseconds) {
  const std::uint32_t before = Service().TickCount();
  PlatformThreads().SleepFor(100);
  const std::uint32_t elapsed = Service().TickCount() - before;  // wraps as the core's does
  EXPECT_GE(elapsed, 80u);
  EXPECT_LT(elapsed, 600000u);
}

TEST(SystemContractTest, UnixTimeIsTheWallClockInSeconds) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::int64_t seen = Service().UnixTimeSeconds();
  EXPECT_GE(seen, static_cast<std::int64_t>(now) - 2);
  EXPECT_LE(seen, static_cast<std::int64_t>(now) + 2);
}

TEST(SystemContractTest, ThreadIdIsStableOnAThreadAndTellsThreadsApart) {
  const std::uint32_t mine = Service().CurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(Service().CurrentThreadId(), mine);
  std::uint32_t other = mine;
  std::thread([&] { other = Service().CurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
}

// With the sockets layer started, as the library's calls have it.
TEST(SystemContractTest, HostNameIsATerminatedName) {
  Sockets& sockets = PlatformSockets();
  ASSERT_EQ(sockets.Startup(kWinsockVersion22), 0);
  char name[256];
  std::memset(name, 'x', sizeof(name));
  ASSERT_EQ(Service().HostName(name, sizeof(name)), 0);
  const void* end = std::memchr(name, 0, sizeof(name));
  ASSERT_NE(end, nullptr) << "no terminator";
  EXPECT_GT(std::strlen(name), 0u);
  sockets.Cleanup();
}

}  // namespace
}  // namespace corvel::platform
