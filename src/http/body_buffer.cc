#include "http/body_buffer.h"

#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "support/secure_memory.h"

namespace corvel {
namespace {

constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

// The smallest whole number of growth steps that holds `bytes`; 0 when that
// does not fit a size.
std::size_t WholeSteps(std::size_t bytes) {
  constexpr std::size_t kStep = BodyBuffer::kGrowthStep;
  const std::size_t steps = bytes / kStep + (bytes % kStep != 0 ? 1 : 0);
  return steps > kMaxSize / kStep ? 0 : steps * kStep;
}

}  // namespace

BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      secret_(other.secret_) {}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    secret_ = other.secret_;
  }
  return *this;
}

bool BodyBuffer::Reserve(std::size_t bytes) { return bytes <= capacity_ || MoveTo(bytes); }

char* BodyBuffer::Room(std::size_t count) {
  if (count > kMaxSize - size_) return nullptr;
  const std::size_t needed = size_ + count;
  if (needed > capacity_) {
    const std::size_t least = WholeSteps(needed);
    if (least == 0) return nullptr;
    const std::size_t half_again =
        capacity_ / 2 > kMaxSize - capacity_ ? 0 : WholeSteps(capacity_ + capacity_ / 2);
    if (!(half_again > least && MoveTo(half_again)) && !MoveTo(least)) return nullptr;
  }
  return data_ + size_;
}

void BodyBuffer::Commit(std::size_t count) {
  size_ += count <= capacity_ - size_ ? count : capacity_ - size_;
}

bool BodyBuffer::Append(const void* bytes, std::size_t count) {
  if (count == 0) return true;
  char* room = Room(count);
  if (room == nullptr) return false;
  std::memcpy(room, bytes, count);
  size_ += count;
  return true;
}

bool BodyBuffer::MoveTo(std::size_t capacity) {
  // A fresh block rather than realloc, so that the old one can be wiped
  // before it is given back.
  char* fresh = new (std::nothrow) char[capacity];
  if (fresh == nullptr) return false;
  if (data_ != nullptr) std::memcpy(fresh, data_, size_);
  Release();
  data_ = fresh;
  capacity_ = capacity;
  return true;
}

void BodyBuffer::Release() {
  if (data_ == nullptr) return;
  if (secret_) SecureZero(data_, capacity_);
  delete[] data_;
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace corvel
