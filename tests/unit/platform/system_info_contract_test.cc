// The contract of the system-information service, run against the
// platform's own: the native one, which can read nothing, and the Windows
// functions under Wine. Both fail the same way for what is not there; what
// is there only Windows reads.

#include "platform/system_info.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host_modules.h"
#include "platform/wide_string.h"

namespace corvel::platform {
namespace {

SystemInfo& Service() { return PlatformSystemInfo(); }

const WChar kMissingFile[] = CORVEL_W("C:\\Corvel test\\no such directory\\none.exe");
const WChar kMissingKey[] = CORVEL_W("SOFTWARE\\Corvel test\\no such key");

TEST(SystemInfoContractTest, MissingFileHasNoVersionResource) {
  EXPECT_EQ(Service().FileVersionInfoSize(kMissingFile), 0u);
  std::vector<unsigned char> block(64, 0);
  EXPECT_FALSE(Service().FileVersionInfo(kMissingFile, 64, block.data()));
}

TEST(SystemInfoContractTest, MissingShellValueIsNotFound) {
  for (RegistryRoot root : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser}) {
    std::uint32_t size = 16;
    WChar value[8] = {};
    EXPECT_EQ(Service().ShellGetValue(root, kMissingKey, CORVEL_W("mid"), nullptr, value, &size),
              kRegistryFileNotFound)
        << (root == RegistryRoot::kLocalMachine ? "HKLM" : "HKCU");
  }
}

#if defined(_WIN32)

TEST(SystemInfoContractTest, SystemVersionAndTheExecutablesPath) {
  std::uint32_t major = 0, minor = 0;
  EXPECT_TRUE(Service().OsVersion(&major, &minor));
  EXPECT_GE(major, 5u);

  WChar path[kMaxPathChars] = {};
  const std::uint32_t length = Service().ModuleFileName(nullptr, path, kMaxPathChars);
  ASSERT_GT(length, 4u);
  ASSERT_LT(length, kMaxPathChars);
  EXPECT_EQ(WString(path).substr(length - 4), CORVEL_W(".exe"));
  WChar tiny[4] = {};
  EXPECT_EQ(Service().ModuleFileName(nullptr, tiny, 4), 4u)
      << "a cut name reports the whole buffer";
}

// What the identity blob reads of a module the host has loaded: its file's
// fixed version information, inside the block read for it.
TEST(SystemInfoContractTest, LoadedModuleFileCarriesFixedVersionInformation) {
  const ModuleHandle kernel = PlatformHostModules().FindLoadedModule(CORVEL_W("kernel32.dll"));
  ASSERT_NE(kernel, nullptr);
  WChar path[kMaxPathChars] = {};
  ASSERT_GT(Service().ModuleFileName(kernel, path, kMaxPathChars), 0u);

  const std::uint32_t size = Service().FileVersionInfoSize(path);
  ASSERT_GT(size, sizeof(FixedFileInfo));
  std::vector<unsigned char> block(size, 0);
  ASSERT_TRUE(Service().FileVersionInfo(path, size, block.data()));

  const void* value = nullptr;
  std::uint32_t length = 0;
  ASSERT_TRUE(Service().QueryVersionValue(block.data(), CORVEL_W("\\"), &value, &length));
  ASSERT_EQ(length, sizeof(FixedFileInfo));
  const auto* first = static_cast<const unsigned char*>(value);
  EXPECT_TRUE(first >= block.data() && first + length <= block.data() + block.size())
      << "the value points into the block";
  EXPECT_EQ(static_cast<const FixedFileInfo*>(value)->signature, 0xFEEF04BDu);

  EXPECT_FALSE(
      Service().QueryVersionValue(block.data(), CORVEL_W("\\No\\Such\\Block"), &value, &length));
}

#endif

TEST(PortableSystemInfoTest, NothingCanBeReadNatively) {
  std::uint32_t major = 7, minor = 7;
  EXPECT_FALSE(Service().OsVersion(&major, &minor));
  WChar path[kMaxPathChars] = {'x'};
  EXPECT_EQ(Service().ModuleFileName(nullptr, path, kMaxPathChars), 0u);
  EXPECT_EQ(path[0], 0) << "the buffer is left empty";
  EXPECT_EQ(Service().FileVersionInfoSize(CORVEL_W("C:\\a.exe")), 0u);
  const void* value = path;
  std::uint32_t length = 5;
  EXPECT_FALSE(Service().QueryVersionValue(path, CORVEL_W("\\"), &value, &length));
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(length, 0u);
  // Not even what every Windows machine has.
  std::uint32_t size = 16;
  WChar text[8] = {};
  EXPECT_EQ(Service().ShellGetValue(RegistryRoot::kLocalMachine,
                                    CORVEL_W("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"),
                                    CORVEL_W("CurrentVersion"), nullptr, text, &size),
            kRegistryFileNotFound);
}

}  // namespace
}  // namespace corvel::platform
