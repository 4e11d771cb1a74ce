// The contract of the data-protection service, run against the platform's
// own: the real service under Windows (Wine included), one that protects
// nothing natively. Both must leave the blob in a state the caller can
// release; what each gives back is its own.
#if defined(_WIN32)
#include <windows.h>
#include <dpapi.h>
#endif

#include "platform/data_protection.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace corvel::platform {
namespace {

DataProtection& Service() { return PlatformDataProtection(); }

const std::string kSecret("wide\0key\0", 10);

bool ProtectSecret(void** blob, std::uint32_t* size) {
  return Service().Protect(kSecret.data(), static_cast<std::uint32_t>(kSecret.size()), 0, blob,
                           size);
}

// The user key relies on this: either a blob it must free, or none at all,
// never a stale pointer from before the call.
TEST(DataProtectionContractTest, BlobIsGivenWithItsSizeOrNotAtAll) {
  int stale = 0;
  void* blob = &stale;
  std::uint32_t size = 7;
  const bool ok = ProtectSecret(&blob, &size);
  if (ok) {
    EXPECT_NE(blob, nullptr);
    EXPECT_GT(size, 0u);
  } else {
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(size, 0u);
  }
  Service().FreeBlob(ok ? blob : nullptr);
  Service().FreeBlob(nullptr);
}

#if defined(_WIN32)

TEST(DataProtectionContractTest, BlobOpensForTheCurrentUserAndGivesTheBytesBack) {
  void* blob = nullptr;
  std::uint32_t size = 0;
  ASSERT_TRUE(ProtectSecret(&blob, &size));
  ASSERT_NE(blob, nullptr);
  ASSERT_GT(size, kSecret.size());
  EXPECT_EQ(std::string(static_cast<const char*>(blob), size).find("wide"), std::string::npos)
      << "the blob must not carry the bytes in the clear";

  DATA_BLOB in{size, static_cast<BYTE*>(blob)};
  DATA_BLOB out{};
  LPWSTR description = nullptr;
  ASSERT_TRUE(CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr,
                                 CRYPTPROTECT_UI_FORBIDDEN, &out));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.pbData), out.cbData), kSecret);
  EXPECT_TRUE(description == nullptr || description[0] == L'\0') << "no description is given";
  LocalFree(out.pbData);
  LocalFree(description);
  Service().FreeBlob(blob);
}

#endif

TEST(PortableDataProtectionTest, NothingCanBeProtected) {
  int stale = 0;
  void* blob = &stale;
  std::uint32_t size = 7;
  EXPECT_FALSE(ProtectSecret(&blob, &size));
  EXPECT_EQ(blob, nullptr);
  EXPECT_EQ(size, 0u);
}

}  // namespace
}  // namespace corvel::platform
