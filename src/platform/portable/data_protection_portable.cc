// The native build has no data-protection service: nothing can be protected,
// which is what a failing service looks like.

#include "platform/data_protection.h"
#include "platform/never_destroyed.h"

namespace corvel::platform {
namespace {

class PortableDataProtection final : public DataProtection {
 public:
  bool Protect(const void*, std::uint32_t, std::uint32_t, void** blob,
               std::uint32_t* blobSize) override {
    if (blob != nullptr) *blob = nullptr;
    if (blobSize != nullptr) *blobSize = 0;
    return false;
  }

  void FreeBlob(void*) override {}
};

}  // namespace

DataProtection& PlatformDataProtection() {
  static NeverDestroyed<PortableDataProtection> protection;
  return protection.get();
}

}  // namespace corvel::platform
