#include "support/data_encrypt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace corvel {
namespace {

constexpr char kKeyText[] = "0123456789abcdefFEDCBA9876543210";

std::string Hex(const std::uint8_t* bytes, std::size_t length) {
  std::string hex;
  char digits[3];
  for (std::size_t i = 0; i < length; ++i) {
    std::snprintf(digits, sizeof(digits), "%02x", bytes[i]);
    hex += digits;
  }
  return hex;
}

std::uint8_t HexByte(const char* digits) {
  unsigned value = 0;
  std::sscanf(digits, "%2x", &value);
  return static_cast<std::uint8_t>(value);
}

void FromHex(const char* hex, std::uint8_t out[16]) {
  for (int i = 0; i < 16; ++i) {
    out[i] = HexByte(hex + 2 * i);
  }
}

TEST(Aes128Test, KeyExpansionGivesTheStandardsWords) {
  std::uint8_t key[16];
  FromHex("2b7e151628aed2a6abf7158809cf4f3c", key);
  std::uint32_t schedule[44];
  aes128::ExpandKey(key, schedule);
  const struct {
    int index;
    std::uint32_t word;
  } cases[] = {
      {0, 0x2b7e1516},  {3, 0x09cf4f3c},  {4, 0xa0fafe17},  {5, 0x88542cb1},
      {6, 0x23a33939},  {7, 0x2a6c7605},  {8, 0xf2c295f2},  {11, 0x7359f67f},
      {40, 0xd014f9a8}, {41, 0xc9ee2589}, {42, 0xe13f0cc8}, {43, 0xb6630ca6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schedule[c.index], c.word) << "w[" << c.index << "]";
  }
}

TEST(Aes128Test, EncryptBlockGivesTheStandardsCiphertexts) {
  const struct {
    const char* name;
    const char* key;
    const char* plaintext;
    const char* ciphertext;
  } cases[] = {
      {"appendix C.1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"appendix B", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
       "3925841d02dc09fbdc118597196a0b32"},
  };
  for (const auto& c : cases) {
    std::uint8_t key[16];
    std::uint8_t plaintext[16];
    std::uint8_t ciphertext[16];
    FromHex(c.key, key);
    FromHex(c.plaintext, plaintext);
    std::uint32_t schedule[44];
    aes128::ExpandKey(key, schedule);
    aes128::EncryptBlock(schedule, plaintext, ciphertext);
    EXPECT_EQ(Hex(ciphertext, 16), c.ciphertext) << c.name;
  }
}

// Expected texts from an independent AES-128-ECB with zero padding and
// standard Base64.
TEST(DataEncryptTest, GoldenCiphertexts) {
  const struct {
    const char* name;
    const char* text;
    const char* key;
    const char* expected;
  } cases[] = {
      {"identity-like document", R"({"os":"Windows 10","host":"11.2.0.1","mid":"c0ffee"})", kKeyText,
       "JBW5PqlAvmYJ2Wp63edZpVMLA59HR+ZTbsKqJhnefzmyiA0xMZd8ndZdidi3RSBK7ScluP/dDOVtebR0+0gvmQ=="},
      {"UTF-8 bytes above 0x7f", "gr\xc3\xbc\xc3\x9f" "e", kKeyText, "WPpYW7lfbLqC9GHUcjK6MA=="},
      {"one whole block, no padding block", "exactly16bytes!!", kKeyText,
       "vySh1i6plfqwFBKXZlyeIg=="},
      {"key text shorter than the key", "exactly16bytes!!", "short", "N2aXCJGHSg6ppx96CwwI0w=="},
  };
  const CDataEncrypt encrypt;
  for (const auto& c : cases) {
    EXPECT_EQ(encrypt.Encrypt(c.text, c.key), c.expected) << c.name;
  }
}

TEST(DataEncryptTest, OutputLengthFollowsWholeBlocks) {
  const struct {
    std::size_t length;
    std::size_t characters;
    const char* ending;
  } cases[] = {
      {1, 24, "=="}, {15, 24, "=="}, {16, 24, "=="}, {17, 44, "="}, {32, 44, "="}, {33, 64, ""},
  };
  const CDataEncrypt encrypt;
  for (const auto& c : cases) {
    const std::string text(c.length, 'x');
    const std::string result = encrypt.Encrypt(text.c_str(), kKeyText);
    ASSERT_EQ(result.size(), c.characters) << c.length << " bytes";
    const std::string ending = c.ending;
    EXPECT_EQ(result.substr(result.size() - ending.size()), ending) << c.length << " bytes";
    EXPECT_NE(result[result.size() - ending.size() - 1], '=') << c.length << " bytes";
  }
}

// Three blocks are 48 bytes, which Base64 writes as exactly 64 characters, so
// equal runs of blocks show up as equal runs of characters.
TEST(DataEncryptTest, EqualBlocksGiveEqualCiphertextBlocks) {
  const std::string block = "0123456789ABCDEF";
  const std::string text = block + block + block + block + block + block;
  const std::string result = CDataEncrypt().Encrypt(text.c_str(), kKeyText);
  ASSERT_EQ(result.size(), 128u);
  EXPECT_EQ(result.substr(0, 64), result.substr(64, 64));

  const std::string single = CDataEncrypt().Encrypt(block.c_str(), kKeyText);
  const std::string triple = CDataEncrypt().Encrypt((block + block + block).c_str(), kKeyText);
  EXPECT_EQ(triple, result.substr(0, 64));
  // 16 bytes fill 21 characters and two bits of the 22nd.
  EXPECT_EQ(triple.substr(0, 21), single.substr(0, 21));
}

TEST(DataEncryptTest, OnlyTheFirstSixteenKeyCharactersCount) {
  const CDataEncrypt encrypt;
  const char* text = "switch list request";
  const std::string reference = encrypt.Encrypt(text, kKeyText);
  for (int i = 0; i < 32; ++i) {
    std::string key = kKeyText;
    key[i] = key[i] == 'z' ? 'y' : 'z';
    const std::string result = encrypt.Encrypt(text, key.c_str());
    if (i < 16) {
      EXPECT_NE(result, reference) << "key character " << i;
    } else {
      EXPECT_EQ(result, reference) << "key character " << i;
    }
  }
}

TEST(DataEncryptTest, NoInputGivesNothing) {
  const CDataEncrypt encrypt;
  EXPECT_EQ(encrypt.Encrypt(nullptr, kKeyText), "");
  EXPECT_EQ(encrypt.Encrypt("", kKeyText), "");
  EXPECT_EQ(encrypt.Encrypt("text", nullptr), "");
}

}  // namespace
}  // namespace corvel
