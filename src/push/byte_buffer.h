#ifndef CORVEL_PUSH_BYTE_BUFFER_H_
#define CORVEL_PUSH_BYTE_BUFFER_H_

#include <cstdint>

namespace corvel {

// A growable byte block: `used` valid bytes at the start of `capacity`.
// It grows to the next multiple of 1024 above capacity + n when an append
// does not fit with room to spare, and never shrinks. Not thread-safe.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  // Allocates `capacity` zeroed bytes (replacing what was held); used = 0.
  // When the allocation fails the capacity is 0.
  void Init(std::uint32_t capacity);
  // Appends n bytes: HelperResult::kOk, or kFailed (and nothing changes)
  // when the block cannot grow.
  int Append(const void* bytes, std::uint32_t n);
  // Removes the first k bytes; the rest moves to the front in order.
  void Consume(std::uint32_t k);

  const unsigned char* data() const { return data_; }
  std::uint32_t used() const { return used_; }
  std::uint32_t capacity() const { return capacity_; }

 private:
  unsigned char* data_ = nullptr;
  std::uint32_t used_ = 0;
  std::uint32_t capacity_ = 0;
};

}  // namespace corvel

#endif  // CORVEL_PUSH_BYTE_BUFFER_H_
