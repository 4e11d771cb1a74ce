#ifndef CORVEL_PLATFORM_DATA_PROTECTION_H_
#define CORVEL_PLATFORM_DATA_PROTECTION_H_

#include <cstdint>

namespace corvel::platform {

// The Windows data-protection service, call for call.
class DataProtection {
 public:
  DataProtection() = default;
  DataProtection(const DataProtection&) = delete;
  DataProtection& operator=(const DataProtection&) = delete;
  virtual ~DataProtection() = default;

  // CryptProtectData of `size` bytes at `data`, with no description, no
  // optional entropy and no prompt, and `flags` (0: for the current user).
  // True with the protected blob in *blob (*blobSize bytes), which the caller
  // releases with FreeBlob; false with *blob null. Safe from any thread.
  virtual bool Protect(const void* data, std::uint32_t size, std::uint32_t flags, void** blob,
                       std::uint32_t* blobSize) = 0;

  // LocalFree of a blob that Protect returned; null is allowed.
  virtual void FreeBlob(void* blob) = 0;
};

// The service in use: the platform's own unless a test installed another.
DataProtection& GetDataProtection();

// Installs `replacement` (null restores the platform's own) and returns the
// one it replaces. For tests; not safe while other threads use the service.
DataProtection* SetDataProtectionForTesting(DataProtection* replacement);

// The platform's own service, defined by the backend the build compiles.
// The native build has none: Protect always fails there.
DataProtection& PlatformDataProtection();

}  // namespace corvel::platform

#endif  // CORVEL_PLATFORM_DATA_PROTECTION_H_
