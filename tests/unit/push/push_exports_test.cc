// The push exports on the process's one manager: what they return for the
// inputs that start nothing.

#include <gtest/gtest.h>

#include "corvel/corvel.h"
#include "fakes/fake_window.h"
#include "push/long_net_mgr.h"
#include "push/tracked_threads.h"

namespace corvel {
namespace {

TEST(PushExportsTest, ExportsThatStartNothingSayWhatTheyDid) {
  fakes::FakeWindows windows;
  fakes::ScopedService<platform::MessageWindows> installed_windows(windows);
  testing_support::TrackedThreads threads;
  fakes::ScopedService<platform::Threads> installed_threads(threads);
  const std::size_t ranges = PushManager().range_count();
  const CTString sid = GetPushSid();
  EXPECT_EQ(CreateConnection(nullptr), CORVEL_TOKEN_UNCHANGED);
  EXPECT_EQ(CreateConnection(CORVEL_W("")), CORVEL_TOKEN_UNCHANGED);
  EXPECT_EQ(RegMsgRange(nullptr, 5, 1), 0);
  EXPECT_EQ(PushManager().range_count(), ranges + 1);
  EXPECT_EQ(DisConnection(), 0);
  EXPECT_EQ(DisConnection(), 0);
  EXPECT_TRUE(GetPushSid() == sid);
  EXPECT_EQ(windows.created_count(), 0u);
  EXPECT_EQ(threads.started(), 0u);
}

}  // namespace
}  // namespace corvel
