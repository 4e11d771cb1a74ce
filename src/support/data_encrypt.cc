#include "support/data_encrypt.h"

#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "support/base64.h"

namespace corvel {
namespace {

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kKeySize = 16;

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr std::uint8_t Times2(std::uint8_t v) {
  return static_cast<std::uint8_t>((v << 1) ^ ((v & 0x80) != 0 ? 0x1B : 0x00));
}

constexpr std::uint8_t Multiply(std::uint8_t a, std::uint8_t b) {
  std::uint8_t product = 0;
  while (b != 0) {
    if ((b & 1) != 0) product ^= a;
    a = Times2(a);
    b >>= 1;
  }
  return product;
}

// The S-box from its definition: the multiplicative inverse followed by the
// affine transformation, so no table has to be typed in and checked by eye.
constexpr std::array<std::uint8_t, 256> MakeSbox() {
  std::array<std::uint8_t, 256> sbox{};
  for (int x = 0; x < 256; ++x) {
    std::uint8_t inverse = 0;
    for (int y = 1; y < 256 && x != 0; ++y) {
      if (Multiply(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)) == 1) {
        inverse = static_cast<std::uint8_t>(y);
        break;
      }
    }
    std::uint8_t s = 0x63;
    for (int shift = 0; shift < 5; ++shift) {
      s ^= static_cast<std::uint8_t>((inverse << shift) | (inverse >> ((8 - shift) & 7)));
    }
    sbox[x] = s;
  }
  return sbox;
}

constexpr std::array<std::uint8_t, 256> kSbox = MakeSbox();

// Round table `rotation`: SubBytes and one MixColumns column in one lookup,
// words big-endian like the key schedule, rotated right by 8 * rotation bits.
constexpr std::array<std::uint32_t, 256> MakeRoundTable(int rotation) {
  std::array<std::uint32_t, 256> table{};
  for (int x = 0; x < 256; ++x) {
    const std::uint8_t s = kSbox[x];
    const std::uint32_t word = (static_cast<std::uint32_t>(Times2(s)) << 24) |
                               (static_cast<std::uint32_t>(s) << 16) |
                               (static_cast<std::uint32_t>(s) << 8) |
                               static_cast<std::uint32_t>(Times2(s) ^ s);
    const int bits = 8 * rotation;
    table[x] = bits == 0 ? word : (word >> bits) | (word << (32 - bits));
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kTe0 = MakeRoundTable(0);
constexpr std::array<std::uint32_t, 256> kTe1 = MakeRoundTable(1);
constexpr std::array<std::uint32_t, 256> kTe2 = MakeRoundTable(2);
constexpr std::array<std::uint32_t, 256> kTe3 = MakeRoundTable(3);

inline std::uint32_t LoadBigEndian(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

inline void StoreBigEndian(std::uint32_t word, std::uint8_t* p) {
  p[0] = static_cast<std::uint8_t>(word >> 24);
  p[1] = static_cast<std::uint8_t>(word >> 16);
  p[2] = static_cast<std::uint8_t>(word >> 8);
  p[3] = static_cast<std::uint8_t>(word);
}

inline std::uint32_t SubWord(std::uint32_t w) {
  return (static_cast<std::uint32_t>(kSbox[w >> 24]) << 24) |
         (static_cast<std::uint32_t>(kSbox[(w >> 16) & 0xFF]) << 16) |
         (static_cast<std::uint32_t>(kSbox[(w >> 8) & 0xFF]) << 8) |
         static_cast<std::uint32_t>(kSbox[w & 0xFF]);
}

// Zeroes memory in a way the optimiser may not drop as a dead store.
void SecureClear(void* data, std::size_t length) {
  volatile auto* bytes = static_cast<volatile std::uint8_t*>(data);
  while (length-- > 0) {
    *bytes++ = 0;
  }
}

// A heap buffer for plaintext or ciphertext that is cleared before release.
class ScrubbedBuffer {
 public:
  explicit ScrubbedBuffer(std::size_t size) : bytes_(size, 0) {}
  ScrubbedBuffer(const ScrubbedBuffer&) = delete;
  ScrubbedBuffer& operator=(const ScrubbedBuffer&) = delete;
  ~ScrubbedBuffer() { SecureClear(bytes_.data(), bytes_.size()); }

  std::uint8_t* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

namespace aes128 {

void ExpandKey(const std::uint8_t key[16], std::uint32_t schedule[44]) {
  std::uint8_t round_constant = 0x01;
  for (int i = 0; i < 4; ++i) {
    schedule[i] = LoadBigEndian(key + 4 * i);
  }
  for (int i = 4; i < 44; ++i) {
    std::uint32_t temp = schedule[i - 1];
    if (i % 4 == 0) {
      temp = SubWord((temp << 8) | (temp >> 24)) ^ (static_cast<std::uint32_t>(round_constant) << 24);
      round_constant = Times2(round_constant);
    }
    schedule[i] = schedule[i - 4] ^ temp;
  }
}

void EncryptBlock(const std::uint32_t schedule[44], const std::uint8_t in[16], std::uint8_t out[16]) {
  std::uint32_t s0 = LoadBigEndian(in) ^ schedule[0];
  std::uint32_t s1 = LoadBigEndian(in + 4) ^ schedule[1];
  std::uint32_t s2 = LoadBigEndian(in + 8) ^ schedule[2];
  std::uint32_t s3 = LoadBigEndian(in + 12) ^ schedule[3];
  const std::uint32_t* round_key = schedule + 4;
  // Nine full rounds: SubBytes, ShiftRows and MixColumns through the tables.
  for (int round = 1; round < 10; ++round, round_key += 4) {
    const std::uint32_t t0 = kTe0[s0 >> 24] ^ kTe1[(s1 >> 16) & 0xFF] ^ kTe2[(s2 >> 8) & 0xFF] ^
                             kTe3[s3 & 0xFF] ^ round_key[0];
    const std::uint32_t t1 = kTe0[s1 >> 24] ^ kTe1[(s2 >> 16) & 0xFF] ^ kTe2[(s3 >> 8) & 0xFF] ^
                             kTe3[s0 & 0xFF] ^ round_key[1];
    const std::uint32_t t2 = kTe0[s2 >> 24] ^ kTe1[(s3 >> 16) & 0xFF] ^ kTe2[(s0 >> 8) & 0xFF] ^
                             kTe3[s1 & 0xFF] ^ round_key[2];
    const std::uint32_t t3 = kTe0[s3 >> 24] ^ kTe1[(s0 >> 16) & 0xFF] ^ kTe2[(s1 >> 8) & 0xFF] ^
                             kTe3[s2 & 0xFF] ^ round_key[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  // The last round has no MixColumns.
  const std::uint32_t state[4] = {s0, s1, s2, s3};
  for (int column = 0; column < 4; ++column) {
    const std::uint32_t word =
        (static_cast<std::uint32_t>(kSbox[state[column] >> 24]) << 24) |
        (static_cast<std::uint32_t>(kSbox[(state[(column + 1) % 4] >> 16) & 0xFF]) << 16) |
        (static_cast<std::uint32_t>(kSbox[(state[(column + 2) % 4] >> 8) & 0xFF]) << 8) |
        static_cast<std::uint32_t>(kSbox[state[(column + 3) % 4] & 0xFF]);
    StoreBigEndian(word ^ round_key[column], out + 4 * column);
  }
}

}  // namespace aes128

std::string CDataEncrypt::Encrypt(const char* text, const char* key) const {
  if (text == nullptr || text[0] == '\0' || key == nullptr) {
    return std::string();
  }
  try {
    const std::size_t length = std::strlen(text);
    const std::size_t padded_length = (length + kBlockSize - 1) / kBlockSize * kBlockSize;
    ScrubbedBuffer plain(padded_length);  // zero-filled: the padding is already there
    ScrubbedBuffer cipher(padded_length);
    std::memcpy(plain.data(), text, length);

    // Only the first 16 bytes of the key text are the key; a shorter text is
    // taken up to its terminator and filled with zero bytes.
    std::uint8_t key_bytes[kKeySize] = {};
    for (std::size_t i = 0; i < kKeySize && key[i] != '\0'; ++i) {
      key_bytes[i] = static_cast<std::uint8_t>(key[i]);
    }
    std::uint32_t schedule[44];
    aes128::ExpandKey(key_bytes, schedule);
    for (std::size_t offset = 0; offset < padded_length; offset += kBlockSize) {
      aes128::EncryptBlock(schedule, plain.data() + offset, cipher.data() + offset);
    }
    SecureClear(schedule, sizeof(schedule));
    SecureClear(key_bytes, sizeof(key_bytes));

    std::optional<std::string> encoded = Base64Encode(cipher.data(), cipher.size());
    return encoded ? std::move(*encoded) : std::string();
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

}  // namespace corvel
