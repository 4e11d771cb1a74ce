#include "support/md5.h"

#include <cstring>

namespace corvel {
namespace {

inline std::uint32_t RotateLeft(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline std::uint32_t LoadLittleEndian(const std::uint8_t* p) {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap32(word);
#endif
  return word;
}

inline void StoreLittleEndian(std::uint32_t word, std::uint8_t* p) {
  p[0] = static_cast<std::uint8_t>(word);
  p[1] = static_cast<std::uint8_t>(word >> 8);
  p[2] = static_cast<std::uint8_t>(word >> 16);
  p[3] = static_cast<std::uint8_t>(word >> 24);
}

// The round functions in forms that need fewer operations than the RFC's:
// F as a bit select, I with the complement folded in. G's two halves never
// overlap, so they are added one by one; the half without b joins the sum
// before b is known, which shortens the chain from one step to the next.
#define CORVEL_MD5_STEP(f, a, b, c, d, x, t, s) \
  (a) += f((b), (c), (d)) + (x) + (t);          \
  (a) = RotateLeft((a), (s)) + (b)
#define CORVEL_MD5_STEP_G(a, b, c, d, x, t, s) \
  (a) += (x) + (t) + ((c) & ~(d));               \
  (a) += (b) & (d);                             \
  (a) = RotateLeft((a), (s)) + (b)
#define CORVEL_MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define CORVEL_MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define CORVEL_MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

// Hashes `blocks` whole 64-byte blocks into `state`, keeping the chaining
// values in registers from one block to the next.
void TransformBlocks(std::uint32_t state[4], const std::uint8_t* data, std::size_t blocks) {
  std::uint32_t a = state[0];
  std::uint32_t b = state[1];
  std::uint32_t c = state[2];
  std::uint32_t d = state[3];
  for (; blocks > 0; --blocks, data += 64) {
    const std::uint32_t x0 = LoadLittleEndian(data + 0);
    const std::uint32_t x1 = LoadLittleEndian(data + 4);
    const std::uint32_t x2 = LoadLittleEndian(data + 8);
    const std::uint32_t x3 = LoadLittleEndian(data + 12);
    const std::uint32_t x4 = LoadLittleEndian(data + 16);
    const std::uint32_t x5 = LoadLittleEndian(data + 20);
    const std::uint32_t x6 = LoadLittleEndian(data + 24);
    const std::uint32_t x7 = LoadLittleEndian(data + 28);
    const std::uint32_t x8 = LoadLittleEndian(data + 32);
    const std::uint32_t x9 = LoadLittleEndian(data + 36);
    const std::uint32_t x10 = LoadLittleEndian(data + 40);
    const std::uint32_t x11 = LoadLittleEndian(data + 44);
    const std::uint32_t x12 = LoadLittleEndian(data + 48);
    const std::uint32_t x13 = LoadLittleEndian(data + 52);
    const std::uint32_t x14 = LoadLittleEndian(data + 56);
    const std::uint32_t x15 = LoadLittleEndian(data + 60);
    const std::uint32_t aa = a;
    const std::uint32_t bb = b;
    const std::uint32_t cc = c;
    const std::uint32_t dd = d;

    CORVEL_MD5_STEP(CORVEL_MD5_F, a, b, c, d, x0, 0xd76aa478, 7);
    CORVEL_MD5_STEP(CORVEL_MD5_F, d, a, b, c, x1, 0xe8c7b756, 12);
    CORVEL_MD5_STEP(CORVEL_MD5_F, c, d, a, b, x2, 0x242070db, 17);
    CORVEL_MD5_STEP(CORVEL_MD5_F, b, c, d, a, x3, 0xc1bdceee, 22);
    CORVEL_MD5_STEP(CORVEL_MD5_F, a, b, c, d, x4, 0xf57c0faf, 7);
    CORVEL_MD5_STEP(CORVEL_MD5_F, d, a, b, c, x5, 0x4787c62a, 12);
    CORVEL_MD5_STEP(CORVEL_MD5_F, c, d, a, b, x6, 0xa8304613, 17);
    CORVEL_MD5_STEP(CORVEL_MD5_F, b, c, d, a, x7, 0xfd469501, 22);
    CORVEL_MD5_STEP(CORVEL_MD5_F, a, b, c, d, x8, 0x698098d8, 7);
    CORVEL_MD5_STEP(CORVEL_MD5_F, d, a, b, c, x9, 0x8b44f7af, 12);
    CORVEL_MD5_STEP(CORVEL_MD5_F, c, d, a, b, x10, 0xffff5bb1, 17);
    CORVEL_MD5_STEP(CORVEL_MD5_F, b, c, d, a, x11, 0x895cd7be, 22);
    CORVEL_MD5_STEP(CORVEL_MD5_F, a, b, c, d, x12, 0x6b901122, 7);
    CORVEL_MD5_STEP(CORVEL_MD5_F, d, a, b, c, x13, 0xfd987193, 12);
    CORVEL_MD5_STEP(CORVEL_MD5_F, c, d, a, b, x14, 0xa679438e, 17);
    CORVEL_MD5_STEP(CORVEL_MD5_F, b, c, d, a, x15, 0x49b40821, 22);

    CORVEL_MD5_STEP_G(a, b, c, d, x1, 0xf61e2562, 5);
    CORVEL_MD5_STEP_G(d, a, b, c, x6, 0xc040b340, 9);
    CORVEL_MD5_STEP_G(c, d, a, b, x11, 0x265e5a51, 14);
    CORVEL_MD5_STEP_G(b, c, d, a, x0, 0xe9b6c7aa, 20);
    CORVEL_MD5_STEP_G(a, b, c, d, x5, 0xd62f105d, 5);
    CORVEL_MD5_STEP_G(d, a, b, c, x10, 0x02441453, 9);
    CORVEL_MD5_STEP_G(c, d, a, b, x15, 0xd8a1e681, 14);
    CORVEL_MD5_STEP_G(b, c, d, a, x4, 0xe7d3fbc8, 20);
    CORVEL_MD5_STEP_G(a, b, c, d, x9, 0x21e1cde6, 5);
    CORVEL_MD5_STEP_G(d, a, b, c, x14, 0xc33707d6, 9);
    CORVEL_MD5_STEP_G(c, d, a, b, x3, 0xf4d50d87, 14);
    CORVEL_MD5_STEP_G(b, c, d, a, x8, 0x455a14ed, 20);
    CORVEL_MD5_STEP_G(a, b, c, d, x13, 0xa9e3e905, 5);
    CORVEL_MD5_STEP_G(d, a, b, c, x2, 0xfcefa3f8, 9);
    CORVEL_MD5_STEP_G(c, d, a, b, x7, 0x676f02d9, 14);
    CORVEL_MD5_STEP_G(b, c, d, a, x12, 0x8d2a4c8a, 20);

    CORVEL_MD5_STEP(CORVEL_MD5_H, a, b, c, d, x5, 0xfffa3942, 4);
    CORVEL_MD5_STEP(CORVEL_MD5_H, d, a, b, c, x8, 0x8771f681, 11);
    CORVEL_MD5_STEP(CORVEL_MD5_H, c, d, a, b, x11, 0x6d9d6122, 16);
    CORVEL_MD5_STEP(CORVEL_MD5_H, b, c, d, a, x14, 0xfde5380c, 23);
    CORVEL_MD5_STEP(CORVEL_MD5_H, a, b, c, d, x1, 0xa4beea44, 4);
    CORVEL_MD5_STEP(CORVEL_MD5_H, d, a, b, c, x4, 0x4bdecfa9, 11);
    CORVEL_MD5_STEP(CORVEL_MD5_H, c, d, a, b, x7, 0xf6bb4b60, 16);
    CORVEL_MD5_STEP(CORVEL_MD5_H, b, c, d, a, x10, 0xbebfbc70, 23);
    CORVEL_MD5_STEP(CORVEL_MD5_H, a, b, c, d, x13, 0x289b7ec6, 4);
    CORVEL_MD5_STEP(CORVEL_MD5_H, d, a, b, c, x0, 0xeaa127fa, 11);
    CORVEL_MD5_STEP(CORVEL_MD5_H, c, d, a, b, x3, 0xd4ef3085, 16);
    CORVEL_MD5_STEP(CORVEL_MD5_H, b, c, d, a, x6, 0x04881d05, 23);
    CORVEL_MD5_STEP(CORVEL_MD5_H, a, b, c, d, x9, 0xd9d4d039, 4);
    CORVEL_MD5_STEP(CORVEL_MD5_H, d, a, b, c, x12, 0xe6db99e5, 11);
    CORVEL_MD5_STEP(CORVEL_MD5_H, c, d, a, b, x15, 0x1fa27cf8, 16);
    CORVEL_MD5_STEP(CORVEL_MD5_H, b, c, d, a, x2, 0xc4ac5665, 23);

    CORVEL_MD5_STEP(CORVEL_MD5_I, a, b, c, d, x0, 0xf4292244, 6);
    CORVEL_MD5_STEP(CORVEL_MD5_I, d, a, b, c, x7, 0x432aff97, 10);
    CORVEL_MD5_STEP(CORVEL_MD5_I, c, d, a, b, x14, 0xab9423a7, 15);
    CORVEL_MD5_STEP(CORVEL_MD5_I, b, c, d, a, x5, 0xfc93a039, 21);
    CORVEL_MD5_STEP(CORVEL_MD5_I, a, b, c, d, x12, 0x655b59c3, 6);
    CORVEL_MD5_STEP(CORVEL_MD5_I, d, a, b, c, x3, 0x8f0ccc92, 10);
    CORVEL_MD5_STEP(CORVEL_MD5_I, c, d, a, b, x10, 0xffeff47d, 15);
    CORVEL_MD5_STEP(CORVEL_MD5_I, b, c, d, a, x1, 0x85845dd1, 21);
    CORVEL_MD5_STEP(CORVEL_MD5_I, a, b, c, d, x8, 0x6fa87e4f, 6);
    CORVEL_MD5_STEP(CORVEL_MD5_I, d, a, b, c, x15, 0xfe2ce6e0, 10);
    CORVEL_MD5_STEP(CORVEL_MD5_I, c, d, a, b, x6, 0xa3014314, 15);
    CORVEL_MD5_STEP(CORVEL_MD5_I, b, c, d, a, x13, 0x4e0811a1, 21);
    CORVEL_MD5_STEP(CORVEL_MD5_I, a, b, c, d, x4, 0xf7537e82, 6);
    CORVEL_MD5_STEP(CORVEL_MD5_I, d, a, b, c, x11, 0xbd3af235, 10);
    CORVEL_MD5_STEP(CORVEL_MD5_I, c, d, a, b, x2, 0x2ad7d2bb, 15);
    CORVEL_MD5_STEP(CORVEL_MD5_I, b, c, d, a, x9, 0xeb86d391, 21);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef CORVEL_MD5_STEP
#undef CORVEL_MD5_F
#undef CORVEL_MD5_STEP_G
#undef CORVEL_MD5_H
#undef CORVEL_MD5_I

constexpr std::uint8_t kPadding[64] = {0x80};

}  // namespace

CMd5::CMd5() { Init(); }

CMd5::CMd5(const void* data, std::size_t length) {
  Init();
  Update(data, length);
}

CMd5::CMd5(const std::string& data) {
  Init();
  Update(data);
}

void CMd5::Init() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  count_[0] = 0;
  count_[1] = 0;
  std::memset(buffer_, 0, sizeof(buffer_));
  digest_.fill(0);
  finalized_ = false;
}

// A null pointer is taken as no input, whatever the length says.
void CMd5::Update(const void* data, std::size_t length) {
  finalized_ = false;
  if (data == nullptr || length == 0) {
    return;
  }
  const auto* input = static_cast<const std::uint8_t*>(data);
  const std::size_t index = (count_[0] >> 3) & 0x3F;

  // The bit count is kept modulo 2^64, as the padding encodes it.
  std::uint64_t bits = (static_cast<std::uint64_t>(count_[1]) << 32) | count_[0];
  bits += static_cast<std::uint64_t>(length) << 3;
  count_[0] = static_cast<std::uint32_t>(bits);
  count_[1] = static_cast<std::uint32_t>(bits >> 32);

  const std::size_t room = 64 - index;
  if (length < room) {
    std::memcpy(buffer_ + index, input, length);
    return;
  }
  std::size_t offset = 0;
  if (index != 0) {
    std::memcpy(buffer_ + index, input, room);
    Transform(buffer_);
    offset = room;
  }
  const std::size_t blocks = (length - offset) / 64;
  TransformBlocks(state_, input + offset, blocks);
  offset += blocks * 64;
  std::memcpy(buffer_, input + offset, length - offset);
}

void CMd5::Update(const std::string& data) { Update(data.data(), data.size()); }

const CMd5::Digest& CMd5::GetDigest() {
  if (finalized_) {
    return digest_;
  }
  // The padding runs through the context itself; all of it is put back
  // afterwards (the buffer too, which padding past byte 56 overwrites), so
  // more input can follow.
  std::uint32_t saved_state[4];
  std::uint32_t saved_count[2];
  std::uint8_t saved_buffer[64];
  std::memcpy(saved_state, state_, sizeof(state_));
  std::memcpy(saved_count, count_, sizeof(count_));
  std::memcpy(saved_buffer, buffer_, sizeof(buffer_));

  std::uint8_t bit_count[8];
  StoreLittleEndian(count_[0], bit_count);
  StoreLittleEndian(count_[1], bit_count + 4);
  const std::size_t index = (count_[0] >> 3) & 0x3F;
  const std::size_t pad_length = index < 56 ? 56 - index : 120 - index;
  Update(kPadding, pad_length);
  Update(bit_count, sizeof(bit_count));
  for (int i = 0; i < 4; ++i) {
    StoreLittleEndian(state_[i], digest_.data() + 4 * i);
  }

  std::memcpy(state_, saved_state, sizeof(state_));
  std::memcpy(count_, saved_count, sizeof(count_));
  std::memcpy(buffer_, saved_buffer, sizeof(buffer_));
  finalized_ = true;
  return digest_;
}

std::string CMd5::HexDigest() {
  const Digest& digest = GetDigest();
  return ToHex(digest.data(), digest.size());
}

std::string CMd5::ToHex(const void* bytes, std::size_t length) {
  static const char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  if (bytes == nullptr) {
    return hex;
  }
  const auto* input = static_cast<const std::uint8_t*>(bytes);
  hex.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    hex.push_back(kHexDigits[input[i] >> 4]);
    hex.push_back(kHexDigits[input[i] & 0x0F]);
  }
  return hex;
}

void CMd5::Transform(const std::uint8_t block[64]) { TransformBlocks(state_, block, 1); }

}  // namespace corvel
