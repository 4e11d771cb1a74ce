#ifndef CORVEL_SUPPORT_DATA_ENCRYPT_H_
#define CORVEL_SUPPORT_DATA_ENCRYPT_H_

#include <cstdint>
#include <string>

namespace corvel {

namespace aes128 {
// FIPS-197 AES-128: key expansion into 44 words and one block's encryption.
// The words are those of the standard's key expansion: w[i] holds key bytes
// 4i to 4i+3, the first of them in the most significant position.
void ExpandKey(const std::uint8_t key[16], std::uint32_t schedule[44]);
void EncryptBlock(const std::uint32_t schedule[44], const std::uint8_t in[16], std::uint8_t out[16]);
}  // namespace aes128

// Printable ciphertext of the identity blob: AES-128 in ECB mode with zero
// padding, written as Base64. Stateless; the key schedule lives on the stack.
class CDataEncrypt {
 public:
  CDataEncrypt() = default;
  virtual ~CDataEncrypt() = default;

  // `text` is zero-terminated; `key` is the 32-character key text, of which
  // the first 16 bytes are the AES key (a shorter key text is filled up with
  // zero bytes). Empty for a null or empty text, a null key, or when memory
  // runs out.
  std::string Encrypt(const char* text, const char* key) const;
};

}  // namespace corvel

#endif  // CORVEL_SUPPORT_DATA_ENCRYPT_H_
