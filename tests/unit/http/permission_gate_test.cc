#include "http/permission_gate.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_host_modules.h"
#include "fakes/fake_internet.h"
#include "platform/host_modules.h"
#include "platform/internet.h"

namespace corvel {
namespace {

using fakes::Utf8;

const WString kHostFolder = CORVEL_W("C:\\Program Files\\Quillon 3");
const WString kModulePath = CORVEL_W("C:\\Program Files\\Quillon 3\\statistic.dll");
const WString kUrl = CORVEL_W("http://api.example.test/api.php?a=common&m=stamp");

NetPermitRequest Request(WString url, std::int32_t category, std::int32_t fallback) {
  NetPermitRequest request;
  request.url = std::move(url);
  request.category = category;
  request.fallbackPolicy = fallback;
  request.reason = -77;  // so that a reason left alone shows
  return request;
}

// The gate's cache is process-wide: every test starts from a fresh load.
class PermissionGateTest : public ::testing::Test {
 protected:
  PermissionGateTest() { ResetPermissionGateForTesting(); }
  ~PermissionGateTest() override { ResetPermissionGateForTesting(); }

  void InstallHost(bool module_loaded, bool exports_policy) {
    modules_.SetStringValue(kHostAppPathKey, kHostAppPathValue, kHostFolder);
    if (module_loaded) modules_.LoadModule(kModulePath, exports_policy);
  }

  fakes::FakeHostModules modules_;
  fakes::ScopedService<platform::HostModules> installed_modules_{modules_};
  fakes::FakeInternet internet_;
  fakes::ScopedService<platform::Internet> installed_internet_{internet_};
};

TEST_F(PermissionGateTest, AnswersAndReasons) {
  enum class Host { kNone, kFolderOnly, kModuleWithoutExport, kModule };
  struct Case {
    const char* name;
    Host host;
    std::int32_t policy_answer;
    std::optional<std::int32_t> policy_reason;
    WString url;
    std::int32_t fallback;
    bool permitted;
    std::int32_t reason;
    bool policy_asked;
  };
  const WString nul_first(1, 0);
  const Case cases[] = {
      {"module permits", Host::kModule, 1, std::nullopt, kUrl, 0, true, 0, true},
      {"any nonzero answer permits", Host::kModule, 7, std::nullopt, kUrl, 0, true, 0, true},
      {"module refuses whatever the fallback", Host::kModule, 0, std::nullopt, kUrl, 1, false, 0,
       true},
      {"module writes its own reason", Host::kModule, 0, 55, kUrl, 1, false, 55, true},
      {"empty URL refused before anything", Host::kModule, 1, std::nullopt, WString(), 1, false,
       -77, false},
      {"URL starting with NUL refused with 101", Host::kModule, 1, std::nullopt,
       nul_first + CORVEL_W("http://x/"), 1, false, 101, false},
      {"no host entry, fallback permits", Host::kNone, 1, std::nullopt, kUrl, 1, true, 201, false},
      {"no host entry, fallback refuses", Host::kNone, 1, std::nullopt, kUrl, 0, false, 201, false},
      {"fallback other than 1 refuses", Host::kNone, 1, std::nullopt, kUrl, 2, false, 201, false},
      {"module not loaded by the host", Host::kFolderOnly, 1, std::nullopt, kUrl, 1, true, 201,
       false},
      {"module without export, fallback permits", Host::kModuleWithoutExport, 0, std::nullopt,
       kUrl, 1, true, 203, false},
      {"module without export, fallback refuses", Host::kModuleWithoutExport, 1, std::nullopt,
       kUrl, 0, false, 203, false},
  };
  for (const Case& c : cases) {
    ResetPermissionGateForTesting();
    fakes::FakeHostModules modules;  // replaces the fixture's for this case
    fakes::ScopedService<platform::HostModules> installed(modules);
    if (c.host != Host::kNone) {
      modules.SetStringValue(kHostAppPathKey, kHostAppPathValue, kHostFolder);
    }
    if (c.host == Host::kModule || c.host == Host::kModuleWithoutExport) {
      modules.LoadModule(kModulePath, c.host == Host::kModule);
    }
    modules.SetPolicyAnswer(c.policy_answer, c.policy_reason);

    NetPermitRequest request = Request(c.url, NetPermitRequest::kCategoryDataApi, c.fallback);
    EXPECT_EQ(IsNetworkPermitted(request), c.permitted) << c.name;
    EXPECT_EQ(request.reason, c.reason) << c.name;
    const auto calls = modules.policy_calls();
    ASSERT_EQ(calls.size(), c.policy_asked ? 1u : 0u) << c.name;
    if (c.policy_asked) {
      EXPECT_EQ(Utf8(calls[0].url), Utf8(c.url)) << c.name;
      EXPECT_EQ(calls[0].category, NetPermitRequest::kCategoryDataApi) << c.name;
      EXPECT_EQ(calls[0].fallbackPolicy, c.fallback) << c.name;
      EXPECT_TRUE(calls[0].reason_given) << c.name;
      EXPECT_EQ(calls[0].reason_on_entry, 0) << c.name << ": reason cleared before asking";
    }
    EXPECT_EQ(modules.open_key_count(), 0u) << c.name;
    EXPECT_EQ(modules.references_held(), 0) << c.name;
  }
}

TEST_F(PermissionGateTest, LooksForTheModuleBesideTheHostFromTheAppPathsEntry) {
  InstallHost(true, true);
  NetPermitRequest request = Request(kUrl, 8, 1);
  EXPECT_TRUE(IsNetworkPermitted(request));
  ASSERT_EQ(modules_.key_opens().size(), 1u);
  EXPECT_EQ(Utf8(modules_.key_opens()[0]),
            "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Quillon 3.exe");
  ASSERT_EQ(modules_.value_queries().size(), 1u);
  EXPECT_EQ(Utf8(modules_.value_queries()[0].name), "Path");
  EXPECT_EQ(modules_.value_queries()[0].size_on_entry, 520u);
  ASSERT_EQ(modules_.module_lookups().size(), 1u);
  EXPECT_EQ(Utf8(modules_.module_lookups()[0]), Utf8(kModulePath));
  EXPECT_EQ(modules_.export_lookups(), std::vector<std::string>{"CanReportURL"});
  EXPECT_EQ(modules_.policy_calls().at(0).category, 8);
}

TEST_F(PermissionGateTest, RegistryValuesThatNameNoModule) {
  struct Case {
    const char* name;
    std::uint32_t type;
    std::string bytes;
    bool found;
  };
  auto text = [](const WString& value, bool terminated) {
    return std::string(reinterpret_cast<const char*>(value.c_str()),
                       (value.size() + (terminated ? 1 : 0)) * sizeof(WChar));
  };
  const WString folder_with_slash = kHostFolder + CORVEL_W("\\");
  const Case cases[] = {
      {"plain folder", platform::kRegSz, text(kHostFolder, true), true},
      {"folder with a trailing backslash", platform::kRegSz, text(folder_with_slash, true), true},
      {"folder stored without terminator", platform::kRegSz, text(kHostFolder, false), true},
      {"expandable string counts too", platform::kRegExpandSz, text(kHostFolder, true), true},
      {"empty value", platform::kRegSz, text(WString(), true), false},
      {"no bytes at all", platform::kRegSz, std::string(), false},
      {"not a string", platform::kRegDword, std::string("\x01\x00\x00\x00", 4), false},
      {"259 characters fill the buffer, no room to append", platform::kRegSz,
       text(WString(259, 'a'), true), false},
      {"260 characters without terminator do not fit", platform::kRegSz,
       text(WString(260, 'a'), false), false},
      {"longer than the buffer", platform::kRegSz, text(WString(300, 'a'), true), false},
  };
  for (const Case& c : cases) {
    ResetPermissionGateForTesting();
    fakes::FakeHostModules modules;
    fakes::ScopedService<platform::HostModules> installed(modules);
    modules.SetValue(platform::RegistryRoot::kLocalMachine, kHostAppPathKey, kHostAppPathValue,
                     c.type, c.bytes);
    modules.LoadModule(kModulePath, true);
    modules.SetPolicyAnswer(0);
    NetPermitRequest request = Request(kUrl, 7, 1);
    // A found module refuses; without one the fallback permits.
    EXPECT_EQ(IsNetworkPermitted(request), !c.found) << c.name;
    EXPECT_EQ(request.reason, c.found ? 0 : 201) << c.name;
    if (c.found) {
      ASSERT_EQ(modules.module_lookups().size(), 1u) << c.name;
      EXPECT_EQ(Utf8(modules.module_lookups()[0]), Utf8(kModulePath)) << c.name;
    } else {
      EXPECT_TRUE(modules.module_lookups().empty()) << c.name;
    }
    EXPECT_EQ(modules.open_key_count(), 0u) << c.name;
  }
}

TEST_F(PermissionGateTest, ModuleLoadedAfterAMissIsFoundNextTime) {
  InstallHost(false, true);
  modules_.SetPolicyAnswer(0, 9);
  NetPermitRequest first = Request(kUrl, 7, 1);
  EXPECT_TRUE(IsNetworkPermitted(first));
  EXPECT_EQ(first.reason, 201);

  modules_.LoadModule(kModulePath, true);
  NetPermitRequest second = Request(kUrl, 7, 1);
  EXPECT_FALSE(IsNetworkPermitted(second));
  EXPECT_EQ(second.reason, 9);
  EXPECT_EQ(modules_.key_opens().size(), 2u) << "a miss is looked up again";
}

TEST_F(PermissionGateTest, FoundPathIsKeptAndTheModuleIsTakenAtEveryCheck) {
  InstallHost(true, true);
  for (int i = 0; i < 3; ++i) {
    NetPermitRequest request = Request(kUrl, 7, 0);
    EXPECT_TRUE(IsNetworkPermitted(request)) << i;
    EXPECT_EQ(modules_.references_held(), 0) << i << ": the reference lasts one check";
    // Even with the host entry gone, the path found stays.
    modules_.RemoveKey(platform::RegistryRoot::kLocalMachine, kHostAppPathKey);
  }
  EXPECT_EQ(modules_.key_opens().size(), 1u);
  EXPECT_EQ(modules_.module_lookups(), std::vector<WString>(3, kModulePath));
  EXPECT_EQ(modules_.export_lookups().size(), 3u);
  EXPECT_EQ(modules_.policy_calls().size(), 3u);
}

TEST_F(PermissionGateTest, ModuleWithoutExportFallsBackAtEveryCheck) {
  InstallHost(true, false);
  for (int i = 0; i < 3; ++i) {
    NetPermitRequest request = Request(kUrl, 7, 1);
    EXPECT_TRUE(IsNetworkPermitted(request)) << i;
    EXPECT_EQ(request.reason, 203) << i;
  }
  EXPECT_EQ(modules_.export_lookups().size(), 3u);
  EXPECT_EQ(modules_.key_opens().size(), 1u);
  EXPECT_EQ(modules_.references_held(), 0);
}

// The host may unload its policy module whenever it likes: the next check
// finds none and falls back, and never calls into the module that went.
// Loaded again, it is asked again, through the new module's export.
TEST_F(PermissionGateTest, ModuleUnloadedBetweenTwoChecksIsNotCalled) {
  InstallHost(true, true);
  modules_.SetPolicyAnswer(0, 12);
  NetPermitRequest first = Request(kUrl, 7, 1);
  EXPECT_FALSE(IsNetworkPermitted(first));
  EXPECT_EQ(first.reason, 12);

  modules_.UnloadModule(kModulePath);
  ASSERT_FALSE(modules_.IsMapped(kModulePath));
  NetPermitRequest second = Request(kUrl, 7, 1);
  EXPECT_TRUE(IsNetworkPermitted(second)) << "no module: the fallback permits";
  EXPECT_EQ(second.reason, 201);
  EXPECT_EQ(modules_.policy_calls().size(), 1u);

  modules_.LoadModule(kModulePath, true);
  NetPermitRequest third = Request(kUrl, 7, 1);
  EXPECT_FALSE(IsNetworkPermitted(third));
  EXPECT_EQ(third.reason, 12);
  EXPECT_EQ(modules_.policy_calls().size(), 2u);
  EXPECT_EQ(modules_.key_opens().size(), 1u) << "the path was kept throughout";
  EXPECT_EQ(modules_.references_held(), 0);
}

// An unload while the module answers takes effect when the check lets go of
// its reference, not under the running export.
TEST_F(PermissionGateTest, UnloadDuringACheckWaitsForItsReference) {
  InstallHost(true, true);
  modules_.SetPolicyAnswer(0, 5);
  bool mapped_during_call = false;
  modules_.during_policy_call = [&] {
    modules_.UnloadModule(kModulePath);
    mapped_during_call = modules_.IsMapped(kModulePath);
  };
  NetPermitRequest request = Request(kUrl, 7, 1);
  EXPECT_FALSE(IsNetworkPermitted(request));
  EXPECT_EQ(request.reason, 5);
  EXPECT_TRUE(mapped_during_call);
  EXPECT_FALSE(modules_.IsMapped(kModulePath)) << "the check's reference was the last one";
  modules_.during_policy_call = nullptr;

  NetPermitRequest next = Request(kUrl, 7, 0);
  EXPECT_FALSE(IsNetworkPermitted(next));
  EXPECT_EQ(next.reason, 201);
}

TEST_F(PermissionGateTest, ConcurrentChecksEachAskTheModuleUnderTheirOwnReference) {
  InstallHost(true, true);
  // The module refuses and says why; a caller that missed the module or its
  // export would be permitted by the fallback with reason 201 or 203.
  modules_.SetPolicyAnswer(0, 31);
  modules_.before_export_lookup = [] {
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
  };
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<int> permitted(kThreads, -1);
  std::vector<std::int32_t> reasons(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      NetPermitRequest request = Request(kUrl, 7, 1);
      permitted[t] = IsNetworkPermitted(request) ? 1 : 0;
      reasons[t] = request.reason;
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(permitted[t], 0) << "thread " << t;
    EXPECT_EQ(reasons[t], 31) << "thread " << t;
  }
  EXPECT_EQ(modules_.export_lookups().size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(modules_.policy_calls().size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(modules_.references_held(), 0);
}

TEST_F(PermissionGateTest, RefusalGivesNoHandleAndCannotConnectWithoutCallingWinInet) {
  InstallHost(true, true);
  modules_.SetPolicyAnswer(0);
  internet_.SetLastErrorCode(0);
  NetPermitRequest request = Request(kUrl, 7, 1);
  EXPECT_EQ(OpenPermittedInternet(request, CORVEL_W(""), platform::kInternetOpenTypePreconfig,
                                  nullptr, nullptr, 0),
            nullptr);
  EXPECT_EQ(internet_.LastError(), platform::kErrorInternetCannotConnect);
  EXPECT_TRUE(internet_.calls().empty());
}

TEST_F(PermissionGateTest, EmptyUrlNeverOpensARootHandle) {
  InstallHost(true, true);
  modules_.SetPolicyAnswer(1);
  NetPermitRequest request = Request(WString(), 7, 1);
  EXPECT_EQ(OpenPermittedInternet(request, CORVEL_W(""), 0, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(internet_.LastError(), platform::kErrorInternetCannotConnect);
  EXPECT_TRUE(internet_.calls().empty());
  EXPECT_TRUE(modules_.policy_calls().empty());
}

TEST_F(PermissionGateTest, PermittedOpenPassesEveryArgumentOn) {
  NetPermitRequest request = Request(kUrl, 7, 1);  // no host: the fallback permits
  const WString proxy = CORVEL_W("proxy.example.test:8080");
  const WString bypass = CORVEL_W("<local>");
  platform::InternetHandle root =
      OpenPermittedInternet(request, CORVEL_W("agent/1.0"), platform::kInternetOpenTypeDirect,
                            proxy.c_str(), bypass.c_str(), 0x10);
  ASSERT_NE(root, nullptr);
  const auto roots = internet_.roots();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(Utf8(roots[0].agent.value_or(CORVEL_W("<null>"))), "agent/1.0");
  EXPECT_EQ(roots[0].access_type, platform::kInternetOpenTypeDirect);
  EXPECT_EQ(Utf8(roots[0].proxy.value_or(CORVEL_W("<null>"))), Utf8(proxy));
  EXPECT_EQ(Utf8(roots[0].proxy_bypass.value_or(CORVEL_W("<null>"))), Utf8(bypass));
  EXPECT_EQ(roots[0].flags, 0x10u);
  EXPECT_EQ(request.reason, 201);
  internet_.CloseHandle(root);
}

TEST_F(PermissionGateTest, PermittedButFailedOpenKeepsWinInetsError) {
  fakes::Exchange failing;
  failing.name = "root open fails";
  failing.fail_root_open = true;
  failing.failure_error = platform::kErrorInternetNameNotResolved;
  internet_.Expect(failing);
  NetPermitRequest request = Request(kUrl, 7, 1);
  EXPECT_EQ(OpenPermittedInternet(request, CORVEL_W(""), 0, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(internet_.LastError(), platform::kErrorInternetNameNotResolved);
  EXPECT_EQ(internet_.roots().size(), 1u);
}

}  // namespace
}  // namespace corvel
