// Many host threads mixing the switch and string exports at once over one
// scripted WinINet: every call succeeds and reads what the server sent, and
// nothing is left open. Run under ThreadSanitizer by scripts/test, it is the
// native form of the soak under Wine (tests/e2e/soak_host.c).
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/identity_blob.h"
#include "cloud/request_protocol.h"
#include "corvel/corvel.h"
#include "fakes/data_api_exchanges.h"
#include "fakes/fake_internet.h"
#include "fakes/fake_system.h"
#include "fakes/fake_system_info.h"

namespace corvel {
namespace {

constexpr int kThreads = 16;
constexpr int kRoundsPerThread = 8;
// One round: the six calls below, each one request.
constexpr int kRequestsPerRound = 6;

class SoakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheServerStamp().ClearForTesting();
    ResetIdentityBlobForTesting();
    info_.SetOsVersion(std::make_pair(6u, 1u));
    TheServerStamp().Replace(CORVEL_W("S1"));
  }
  void TearDown() override {
    internet_.VerifyAllUsedAndClosed();
    TheServerStamp().ClearForTesting();
    ResetIdentityBlobForTesting();
  }

  fakes::FakeSystem system_;
  fakes::ScopedService<platform::System> installed_system_{system_};
  fakes::FakeSystemInfo info_;
  fakes::ScopedService<platform::SystemInfo> installed_info_{info_};
  fakes::FakeInternet internet_;
  fakes::ScopedService<platform::Internet> installed_{internet_};
};

// Every request meets the same answer, a flat list that reads as one switch
// and as one string, so the threads may take the script's steps in any order.
TEST_F(SoakTest, ThreadsMixingTheListExportsAllSucceed) {
  const std::string body = "{\"app.one\":\"1\"}";
  for (int i = 0; i < kThreads * kRoundsPerThread * kRequestsPerRound; ++i) {
    internet_.Expect(fakes::ApiExchange("any", false, "1", body, "S1"));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures, t] {
      const std::wstring token = L"tok" + std::to_wstring(t);
      const WChar* app = CORVEL_W("app.one");
      const WChar* tok = reinterpret_cast<const WChar*>(token.c_str());
      for (int round = 0; round < kRoundsPerThread; ++round) {
        NetAppStatus2* switches = nullptr;
        NetAppStatus* flags = nullptr;
        NetAppString* strings = nullptr;
        std::int32_t count2 = -1;
        std::int32_t count1 = -1;
        std::int32_t count3 = -1;
        int ok = 0;
        ok += IncrementEnableApp(app, tok, 1, 0) == CORVEL_OK;
        ok += IncrementEnableApp2(app, tok, round, 0) == CORVEL_OK;
        ok += IncrementSetAppString(app, tok, CORVEL_W("v"), CORVEL_W("d"), 0) == CORVEL_OK;
        ok += IncrementGetAppStat(app, tok, &flags, &count1, 0) == CORVEL_OK && count1 == 1 &&
              flags[0].enabled == 1;
        ok += IncrementGetAppStat2(app, tok, &switches, &count2, 0) == CORVEL_OK && count2 == 1 &&
              switches[0].status == 1;
        ok += IncrementGetAppString(app, tok, &strings, &count3, 0) == CORVEL_OK && count3 == 1 &&
              strings[0].value[0] == '1';
        FreeNetAppStatus(flags);
        FreeNetAppStatus2(switches);
        FreeNetAppStatus3(strings);
        if (ok != kRequestsPerRound) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << "rounds with a call that did not read the server's answer";
  EXPECT_EQ(internet_.open_handle_count(), 0u);
}

}  // namespace
}  // namespace corvel
