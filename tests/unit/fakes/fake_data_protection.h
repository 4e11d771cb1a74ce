#ifndef CORVEL_TESTS_UNIT_FAKES_FAKE_DATA_PROTECTION_H_
#define CORVEL_TESTS_UNIT_FAKES_FAKE_DATA_PROTECTION_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/scoped_service.h"
#include "platform/data_protection.h"

namespace corvel::fakes {

// A data-protection service whose "protection" is a visible, reversible
// wrapping, so a test can read back what was protected. Every blob handed
// out must come back through FreeBlob.
class FakeDataProtection : public platform::DataProtection {
 public:
  struct Call {
    std::string data;  // the bytes given
    std::uint32_t flags = 0;
  };

  FakeDataProtection() = default;
  ~FakeDataProtection() override;

  // The blob for `data`: "DPAPI:" and the bytes, padded with '#' to
  // `blob_size` when that is set.
  std::string BlobFor(const std::string& data) const;
  // The bytes a blob of BlobFor holds.
  static std::optional<std::string> Unwrap(const std::string& blob);

  bool fail = false;
  std::optional<std::size_t> blob_size;

  std::vector<Call> calls() const;
  std::size_t outstanding() const;

  bool Protect(const void* data, std::uint32_t size, std::uint32_t flags, void** blob,
               std::uint32_t* blobSize) override;
  void FreeBlob(void* blob) override;

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::set<void*> blobs_;
};

}  // namespace corvel::fakes

#endif  // CORVEL_TESTS_UNIT_FAKES_FAKE_DATA_PROTECTION_H_
