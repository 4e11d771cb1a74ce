#ifndef CORVEL_HTTP_BODY_BUFFER_H_
#define CORVEL_HTTP_BODY_BUFFER_H_

#include <cstddef>

namespace corvel {

// A response body in one block, grown in whole steps of 8192 bytes and by
// half again at least, so that a large body is not copied once per chunk. A
// secret buffer zeroes every block it gives up: on growth, on release and
// when another buffer is moved into it.
class BodyBuffer {
 public:
  static constexpr std::size_t kGrowthStep = 8192;
  enum class Contents { kPlain, kSecret };

  explicit BodyBuffer(Contents contents = Contents::kPlain)
      : secret_(contents == Contents::kSecret) {}
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  // The storage goes with the move; `other` is left empty.
  BodyBuffer(BodyBuffer&& other) noexcept;
  BodyBuffer& operator=(BodyBuffer&& other) noexcept;
  ~BodyBuffer() { Release(); }

  // Room for `bytes` in all, exactly; false when the block cannot grow.
  bool Reserve(std::size_t bytes);
  // False (nothing changes) when the block cannot grow to hold them.
  bool Append(const void* bytes, std::size_t count);
  // Room for `count` more bytes past the end, grown as Append grows, for a
  // reader to write into; null when the block cannot grow. Commit then
  // takes in what was written.
  char* Room(std::size_t count);
  // The first `count` bytes of the last Room are the body's now.
  void Commit(std::size_t count);

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool secret() const { return secret_; }

 private:
  bool MoveTo(std::size_t capacity);
  void Release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool secret_ = false;
};

}  // namespace corvel

#endif  // CORVEL_HTTP_BODY_BUFFER_H_
