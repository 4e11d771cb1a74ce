#ifndef CORVEL_SUPPORT_MD5_H_
#define CORVEL_SUPPORT_MD5_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace corvel {

// MD5 (RFC 1321). Made on the stack for one digest; not shared between threads.
class CMd5 {
 public:
  using Digest = std::array<std::uint8_t, 16>;

  CMd5();
  CMd5(const void* data, std::size_t length);
  explicit CMd5(const std::string& data);  // every byte, embedded zeros included

  void Init();
  void Update(const void* data, std::size_t length);
  void Update(const std::string& data);

  // The digest of everything fed in so far; more input may follow.
  const Digest& GetDigest();
  // 32 lower-case hexadecimal digits.
  std::string HexDigest();

  static std::string ToHex(const void* bytes, std::size_t length);

 private:
  void Transform(const std::uint8_t block[64]);

  std::uint32_t state_[4];
  std::uint32_t count_[2];  // bits hashed, low word first
  std::uint8_t buffer_[64];
  Digest digest_;
  bool finalized_;
};

}  // namespace corvel

#endif  // CORVEL_SUPPORT_MD5_H_
