// The data-protection backend the build compiles: the real service under
// Windows (Wine included), a service that protects nothing natively.
#if defined(_WIN32)
#include <windows.h>
#include <dpapi.h>
#endif

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/data_protection.h"

namespace corvel::platform {
namespace {

const std::string kSecret("wide\0key\0", 10);

#if defined(_WIN32)

TEST(DataProtectionTest, BlobOpensForTheCurrentUserAndGivesTheBytesBack) {
  DataProtection& protection = PlatformDataProtection();
  void* blob = nullptr;
  std::uint32_t size = 0;
  ASSERT_TRUE(protection.Protect(kSecret.data(), static_cast<std::uint32_t>(kSecret.size()), 0,
                                 &blob, &size));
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
  protection.FreeBlob(blob);
  protection.FreeBlob(nullptr);
}

#else

TEST(PortableDataProtectionTest, NothingCanBeProtected) {
  DataProtection& protection = PlatformDataProtection();
  void* blob = &protection;
  std::uint32_t size = 7;
  EXPECT_FALSE(protection.Protect(kSecret.data(), static_cast<std::uint32_t>(kSecret.size()), 0,
                                  &blob, &size));
  EXPECT_EQ(blob, nullptr);
  EXPECT_EQ(size, 0u);
  protection.FreeBlob(nullptr);
}

#endif

}  // namespace
}  // namespace corvel::platform
