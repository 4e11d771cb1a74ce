#include "support/base64.h"

#include <array>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace corvel {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for each 12-bit half of a 3-byte group, so encoding
// takes two loads per group instead of four.
struct Base64PairTable {
  std::array<char, 2 * 4096> pairs{};
};

constexpr Base64PairTable MakePairTable() {
  Base64PairTable table;
  for (int i = 0; i < 4096; ++i) {
    table.pairs[2 * i] = kBase64Alphabet[i >> 6];
    table.pairs[2 * i + 1] = kBase64Alphabet[i & 0x3F];
  }
  return table;
}

constexpr Base64PairTable kPairTable = MakePairTable();

// One table per position in a group of four characters, holding the sextet
// already shifted into place; anything outside the alphabet (the pad
// character included) sets bits above the 24 data bits, so one OR of the four
// lookups both assembles the group and tells whether it was valid.
constexpr std::uint32_t kInvalidSextet = 0x01000000;

struct Base64DecodeTables {
  std::array<std::uint32_t, 256> shifted[4]{};
};

constexpr Base64DecodeTables MakeDecodeTables() {
  Base64DecodeTables tables;
  for (int position = 0; position < 4; ++position) {
    for (int c = 0; c < 256; ++c) tables.shifted[position][c] = kInvalidSextet;
    for (std::uint32_t value = 0; value < 64; ++value) {
      const auto c = static_cast<unsigned char>(kBase64Alphabet[value]);
      tables.shifted[position][c] = value << (18 - 6 * position);
    }
  }
  return tables;
}

constexpr Base64DecodeTables kDecodeTables = MakeDecodeTables();

inline std::uint32_t DecodeGroup(const unsigned char* in) {
  return kDecodeTables.shifted[0][in[0]] | kDecodeTables.shifted[1][in[1]] |
         kDecodeTables.shifted[2][in[2]] | kDecodeTables.shifted[3][in[3]];
}

}  // namespace

std::optional<std::string> Base64Encode(const void* data, std::size_t length) {
  if (data == nullptr || length == 0) return std::nullopt;
  const std::size_t groups = length / 3 + (length % 3 != 0 ? 1 : 0);
  std::string text;
  if (groups > text.max_size() / 4) return std::nullopt;
  try {
    text.resize(4 * groups);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }

  const auto* in = static_cast<const unsigned char*>(data);
  char* out = &text[0];
  const char* pairs = kPairTable.pairs.data();
  std::size_t remaining = length;
  while (remaining >= 3) {
    const std::uint32_t group = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, pairs + 2 * (group >> 12), 2);
    std::memcpy(out + 2, pairs + 2 * (group & 0xFFF), 2);
    in += 3;
    out += 4;
    remaining -= 3;
  }
  if (remaining != 0) {
    const std::uint32_t group =
        (std::uint32_t{in[0]} << 16) | (remaining == 2 ? std::uint32_t{in[1]} << 8 : 0);
    std::memcpy(out, pairs + 2 * (group >> 12), 2);
    out[2] = remaining == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
    out[3] = '=';
  }
  return std::optional<std::string>(std::move(text));
}

std::optional<std::string> Base64Decode(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::size_t length = std::strlen(text);
  if (length == 0 || length % 4 != 0) return std::nullopt;

  const auto* in = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* last = in + length - 4;
  // Only the last one or two characters may be padding; the tables reject
  // "=" everywhere else, including earlier in the last group.
  const std::size_t pad = last[3] != '=' ? 0 : (last[2] == '=' ? 2 : 1);

  std::string bytes;
  try {
    bytes.resize(length / 4 * 3 - pad);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }

  char* out = &bytes[0];
  std::uint32_t invalid = 0;
  for (; in < last; in += 4, out += 3) {
    const std::uint32_t group = DecodeGroup(in);
    invalid |= group;
    out[0] = static_cast<char>(group >> 16);
    out[1] = static_cast<char>(group >> 8);
    out[2] = static_cast<char>(group);
  }
  if (invalid >= kInvalidSextet) return std::nullopt;

  // Padding reads as "A" (a zero sextet) so the group decodes with the same
  // tables; a text such as "YQ=j" still fails because its "=" is not last.
  const unsigned char tail[4] = {last[0], last[1], pad == 2 ? static_cast<unsigned char>('A') : last[2],
                                 pad != 0 ? static_cast<unsigned char>('A') : last[3]};
  const std::uint32_t group = DecodeGroup(tail);
  if (group >= kInvalidSextet) return std::nullopt;
  out[0] = static_cast<char>(group >> 16);
  if (pad < 2) out[1] = static_cast<char>(group >> 8);
  if (pad == 0) out[2] = static_cast<char>(group);
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace corvel
