// The contract of the host-module service, run against the platform's own:
// the native one, which has no registry and no modules but joins paths, and
// the registry, PathAppendW and the loader under Wine.

#include "platform/host_modules.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "platform/wide_string.h"

namespace corvel::platform {
namespace {

HostModules& Service() { return PlatformHostModules(); }

// The host's folder as the registry gives it, joined with the policy
// module's name: one backslash between, whichever side brings one, and no
// more than a path's room. What a failed join leaves in the buffer differs
// (Wine empties it, the native model leaves it), so only the answer counts
// then.
TEST(HostModulesContractTest, AppendPathComponentJoinsWithOneBackslash) {
  struct Case {
    const char* name;
    WString path;
    WString more;
    bool ok;
    WString expected;  // the path afterwards, when ok
  };
  const WString folder = CORVEL_W("C:\\Program Files\\Host");
  // Room for 259 characters and the terminator.
  const WString long_folder = CORVEL_W("C:\\") + WString(245, 'd');  // 248 characters
  const Case cases[] = {
      {"no backslash on either side", folder, CORVEL_W("policy.dll"), true,
       folder + CORVEL_W("\\policy.dll")},
      {"the folder ends with one", folder + CORVEL_W("\\"), CORVEL_W("policy.dll"), true,
       folder + CORVEL_W("\\policy.dll")},
      {"the name starts with one", folder, CORVEL_W("\\policy.dll"), true,
       folder + CORVEL_W("\\policy.dll")},
      {"a drive's root", CORVEL_W("C:\\"), CORVEL_W("policy.dll"), true,
       CORVEL_W("C:\\policy.dll")},
      {"exactly the room", long_folder, CORVEL_W("policy.dll"), true,
       long_folder + CORVEL_W("\\policy.dll")},
      {"one character too long", long_folder + CORVEL_W("d"), CORVEL_W("policy.dll"), false,
       WString()},
  };
  for (const Case& c : cases) {
    std::vector<WChar> buffer(kMaxPathChars, 0);
    std::copy(c.path.begin(), c.path.end(), buffer.begin());
    EXPECT_EQ(Service().AppendPathComponent(buffer.data(), c.more.c_str()), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(WString(buffer.data()), c.expected) << c.name;
    }
  }
}

TEST(HostModulesContractTest, MissingKeyIsNotFoundAndOpensNothing) {
  for (RegistryRoot root : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser}) {
    int stale = 0;
    RegistryKey key = reinterpret_cast<RegistryKey>(&stale);
    EXPECT_EQ(Service().OpenKeyForReading(root, CORVEL_W("SOFTWARE\\Corvel test\\no such key"),
                                          &key),
              kRegistryFileNotFound);
    EXPECT_EQ(key, nullptr);
  }
}

// Nothing is loaded by looking: a module the host has not loaded is not
// found, and no name or module at all finds nothing.
TEST(HostModulesContractTest, ModuleNotLoadedIsNotFound) {
  const WString missing = CORVEL_W("C:\\Corvel test\\no such module.dll");
  EXPECT_EQ(Service().FindLoadedModule(missing.c_str()), nullptr);
  EXPECT_EQ(Service().FindLoadedModule(nullptr), nullptr);
  EXPECT_EQ(Service().AcquireLoadedModule(missing.c_str()), nullptr);
  EXPECT_EQ(Service().AcquireLoadedModule(nullptr), nullptr);
  EXPECT_EQ(Service().FindExport(nullptr, "CanReportURL"), nullptr);
  Service().ReleaseModule(nullptr);  // nothing to give back
}

#if defined(_WIN32)

TEST(HostModulesContractTest, LoadedSystemModuleAndItsExports) {
  const ModuleHandle kernel = Service().FindLoadedModule(CORVEL_W("kernel32.dll"));
  ASSERT_NE(kernel, nullptr);
  EXPECT_NE(Service().FindExport(kernel, "GetTickCount"), nullptr);
  EXPECT_EQ(Service().FindExport(kernel, "NoSuchExportOfCorvel"), nullptr);
}

// A reference keeps a module mapped after the one who loaded it has let it
// go, and giving it back unloads it. The module is one no test host loads.
TEST(HostModulesContractTest, ReferenceKeepsAModuleUntilGivenBack) {
  const wchar_t* const kName = L"msimg32.dll";
  const WString name = CORVEL_W("msimg32.dll");
  if (GetModuleHandleW(kName) != nullptr) GTEST_SKIP() << "msimg32.dll is loaded already";
  HMODULE loaded = LoadLibraryW(kName);
  ASSERT_NE(loaded, nullptr);
  const ModuleHandle reference = Service().AcquireLoadedModule(name.c_str());
  EXPECT_EQ(reinterpret_cast<HMODULE>(reference), loaded);
  FreeLibrary(loaded);
  EXPECT_EQ(GetModuleHandleW(kName), loaded) << "the reference holds it";
  EXPECT_NE(Service().FindExport(reference, "AlphaBlend"), nullptr);

  SetLastError(4242);
  Service().ReleaseModule(reference);
  EXPECT_EQ(GetLastError(), 4242u) << "the last error is the caller's";
  EXPECT_EQ(GetModuleHandleW(kName), nullptr) << "the last reference unloads it";
}

// The value of a key every Windows has, read the way the permission gate
// reads the host's folder: too small a buffer says how much it needs.
TEST(HostModulesContractTest, ValueOfAnExistingKey) {
  RegistryKey key = nullptr;
  ASSERT_EQ(Service().OpenKeyForReading(RegistryRoot::kLocalMachine,
                                        CORVEL_W("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"),
                                        &key),
            kRegistrySuccess);
  ASSERT_NE(key, nullptr);

  std::uint32_t type = 0;
  std::uint32_t size = 0;
  ASSERT_EQ(Service().QueryValue(key, CORVEL_W("SystemRoot"), &type, nullptr, &size),
            kRegistrySuccess);
  EXPECT_TRUE(type == kRegSz || type == kRegExpandSz) << type;
  ASSERT_GT(size, 2 * sizeof(WChar));

  std::vector<WChar> small(1, 0);
  std::uint32_t small_size = sizeof(WChar);
  EXPECT_EQ(Service().QueryValue(key, CORVEL_W("SystemRoot"), nullptr, small.data(), &small_size),
            kRegistryMoreData);
  EXPECT_EQ(small_size, size);

  std::vector<WChar> value(size / sizeof(WChar) + 1, 0);
  std::uint32_t value_size = size;
  ASSERT_EQ(Service().QueryValue(key, CORVEL_W("SystemRoot"), &type, value.data(), &value_size),
            kRegistrySuccess);
  EXPECT_EQ(value_size, size);
  EXPECT_EQ(value[1], ':') << "a drive's path";

  EXPECT_EQ(Service().QueryValue(key, CORVEL_W("No such value of Corvel"), nullptr, nullptr,
                                 &size),
            kRegistryFileNotFound);
  EXPECT_EQ(Service().CloseKey(key), kRegistrySuccess);
}

#endif

TEST(PortableHostModulesTest, NoRegistryAndNoModules) {
  EXPECT_EQ(Service().FindLoadedModule(CORVEL_W("kernel32.dll")), nullptr);
  EXPECT_EQ(Service().AcquireLoadedModule(CORVEL_W("kernel32.dll")), nullptr);
  std::uint32_t size = 8;
  WChar value[4] = {};
  EXPECT_EQ(Service().QueryValue(nullptr, CORVEL_W("SystemRoot"), nullptr, value, &size),
            kRegistryInvalidHandle);
  EXPECT_EQ(Service().CloseKey(nullptr), kRegistryInvalidHandle);
}

}  // namespace
}  // namespace corvel::platform
