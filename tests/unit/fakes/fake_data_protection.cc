#include "fakes/fake_data_protection.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace corvel::fakes {
namespace {
constexpr char kPrefix[] = "DPAPI:";
}  // namespace

FakeDataProtection::~FakeDataProtection() {
  EXPECT_EQ(blobs_.size(), 0u) << "protected blobs never released";
  for (void* blob : blobs_) std::free(blob);
}

std::string FakeDataProtection::BlobFor(const std::string& data) const {
  std::string blob = kPrefix + data;
  if (blob_size && *blob_size > blob.size()) blob.append(*blob_size - blob.size(), '#');
  if (blob_size && *blob_size < blob.size()) blob.resize(*blob_size);
  return blob;
}

std::optional<std::string> FakeDataProtection::Unwrap(const std::string& blob) {
  if (blob.rfind(kPrefix, 0) != 0) return std::nullopt;
  return blob.substr(std::strlen(kPrefix));
}

std::vector<FakeDataProtection::Call> FakeDataProtection::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::size_t FakeDataProtection::outstanding() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blobs_.size();
}

bool FakeDataProtection::Protect(const void* data, std::uint32_t size, std::uint32_t flags,
                                 void** blob, std::uint32_t* blobSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string bytes(static_cast<const char*>(data), size);
  calls_.push_back(Call{bytes, flags});
  *blob = nullptr;
  *blobSize = 0;
  if (fail) return false;
  const std::string wrapped = BlobFor(bytes);
  void* block = std::malloc(wrapped.size() + 1);
  if (block == nullptr) return false;
  std::memcpy(block, wrapped.data(), wrapped.size());
  blobs_.insert(block);
  *blob = block;
  *blobSize = static_cast<std::uint32_t>(wrapped.size());
  return true;
}

void FakeDataProtection::FreeBlob(void* blob) {
  if (blob == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = blobs_.find(blob);
  if (found == blobs_.end()) {
    ADD_FAILURE() << "FreeBlob of a block the service never handed out, or twice";
    return;
  }
  blobs_.erase(found);
  std::free(blob);
}

}  // namespace corvel::fakes
