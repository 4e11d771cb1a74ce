// The test seam itself: installers nest, and forwarding fakes stack on what
// was installed when they were made.

#include "fakes/forwarding.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "fakes/fake_system.h"
#include "fakes/scoped_service.h"
#include "platform/system.h"

namespace corvel::fakes {
namespace {

TEST(ScopedServiceTest, InstallsForItsLifetimeAndPutsBackWhatWasThere) {
  platform::System* const own = &platform::GetSystem();
  FakeSystem outer;
  {
    ScopedService<platform::System> installed_outer(outer);
    EXPECT_EQ(&platform::GetSystem(), &outer);
    FakeSystem inner;
    {
      ScopedService<platform::System> installed_inner(inner);
      EXPECT_EQ(&platform::GetSystem(), &inner);
    }
    EXPECT_EQ(&platform::GetSystem(), &outer);
  }
  EXPECT_EQ(&platform::GetSystem(), own);
}

// A fault injected over a fake: only the call it changes differs.
class FrozenThreadId : public ForwardingSystem {
 public:
  using ForwardingSystem::ForwardingSystem;
  std::uint32_t CurrentThreadId() override { return 77; }
};

TEST(ForwardingTest, ForwardsToTheServiceInstalledWhenMade) {
  FakeSystem clock;
  clock.tick = 1234;
  clock.thread_id = 5;
  ScopedService<platform::System> installed_clock(clock);
  FrozenThreadId frozen;
  ScopedService<platform::System> installed_frozen(frozen);
  EXPECT_EQ(platform::GetSystem().TickCount(), 1234u);
  EXPECT_EQ(platform::GetSystem().UnixTimeSeconds(), clock.unix_time.load());
  EXPECT_EQ(platform::GetSystem().CurrentThreadId(), 77u);

  FakeSystem other;
  other.tick = 99;
  FrozenThreadId aimed(other);
  EXPECT_EQ(aimed.TickCount(), 99u) << "a target given is used instead";
}

}  // namespace
}  // namespace corvel::fakes
