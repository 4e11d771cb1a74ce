// CryptProtectData and the LocalFree of its blob.

#include <windows.h>
#include <dpapi.h>

#include "platform/data_protection.h"
#include "platform/never_destroyed.h"

namespace corvel::platform {
namespace {

class Win32DataProtection final : public DataProtection {
 public:
  bool Protect(const void* data, std::uint32_t size, std::uint32_t flags, void** blob,
               std::uint32_t* blobSize) override {
    if (blob == nullptr || blobSize == nullptr) return false;
    *blob = nullptr;
    *blobSize = 0;
    DATA_BLOB in = {};
    in.cbData = size;
    in.pbData = static_cast<BYTE*>(const_cast<void*>(data));
    DATA_BLOB out = {};
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, flags, &out)) return false;
    *blob = out.pbData;
    *blobSize = out.cbData;
    return true;
  }

  void FreeBlob(void* blob) override {
    if (blob != nullptr) ::LocalFree(blob);
  }
};

}  // namespace

DataProtection& PlatformDataProtection() {
  static NeverDestroyed<Win32DataProtection> protection;
  return protection.get();
}

}  // namespace corvel::platform
