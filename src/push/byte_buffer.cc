#include "push/byte_buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "support/results.h"

namespace corvel {
namespace {
constexpr std::uint64_t kGrowthStep = 1024;
}  // namespace

ByteBuffer::~ByteBuffer() { std::free(data_); }

void ByteBuffer::Init(std::uint32_t capacity) {
  std::free(data_);
  used_ = 0;
  data_ = capacity == 0 ? nullptr : static_cast<unsigned char*>(std::calloc(capacity, 1));
  capacity_ = data_ != nullptr ? capacity : 0;
}

int ByteBuffer::Append(const void* bytes, std::uint32_t n) {
  if (n == 0) return HelperResult::kOk;
  if (bytes == nullptr) return HelperResult::kFailed;
  // Room must be left over (strictly less than the capacity).
  if (static_cast<std::uint64_t>(used_) + n < capacity_) {
    std::memcpy(data_ + used_, bytes, n);
    used_ += n;
    return HelperResult::kOk;
  }
  const std::uint64_t grown =
      ((static_cast<std::uint64_t>(capacity_) + n) / kGrowthStep + 1) * kGrowthStep;
  if (grown > std::numeric_limits<std::uint32_t>::max()) return HelperResult::kFailed;
  auto* block = static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(grown), 1));
  if (block == nullptr) return HelperResult::kFailed;
  if (used_ != 0) std::memcpy(block, data_, used_);
  std::memcpy(block + used_, bytes, n);
  std::free(data_);
  data_ = block;
  used_ += n;
  capacity_ = static_cast<std::uint32_t>(grown);
  return HelperResult::kOk;
}

void ByteBuffer::Consume(std::uint32_t k) {
  if (k < used_) {
    std::memmove(data_, data_ + k, used_ - k);
    used_ -= k;
  } else {
    used_ = 0;
  }
}

}  // namespace corvel
