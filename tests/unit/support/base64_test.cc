#include "support/base64.h"

#include <initializer_list>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvel {
namespace {


std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes += static_cast<char>(v);
  return bytes;
}

struct Base64Pair {
  const char* name;
  std::string bytes;
  std::string text;
};

// RFC 4648 section 10, bytes that use "+" and "/", zero bytes, and the whole
// alphabet in order (sextets 0 to 63).
const Base64Pair kBase64Pairs[] = {
    {"f", "f", "Zg=="},
    {"fo", "fo", "Zm8="},
    {"foo", "foo", "Zm9v"},
    {"foob", "foob", "Zm9vYg=="},
    {"fooba", "fooba", "Zm9vYmE="},
    {"foobar", "foobar", "Zm9vYmFy"},
    {"plus and slash", Bytes({0xFB, 0xFF, 0xBF}), "+/+/"},
    {"one zero byte", Bytes({0}), "AA=="},
    {"zero byte inside", Bytes({'a', 0, 'b'}), "YQBi"},
    {"every sextet",
     Bytes({0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8B, 0x30, 0xD3, 0x8F,
            0x41, 0x14, 0x93, 0x51, 0x55, 0x97, 0x61, 0x96, 0x9B, 0x71, 0xD7, 0x9F,
            0x82, 0x18, 0xA3, 0x92, 0x59, 0xA7, 0xA2, 0x9A, 0xAB, 0xB2, 0xDB, 0xAF,
            0xC3, 0x1C, 0xB3, 0xD3, 0x5D, 0xB7, 0xE3, 0x9E, 0xBB, 0xF3, 0xDF, 0xBF}),
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
};

TEST(Base64Test, EncodesKnownVectors) {
  for (const Base64Pair& c : kBase64Pairs) {
    const std::optional<std::string> text = Base64Encode(c.bytes.data(), c.bytes.size());
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(*text, c.text) << c.name;
  }
}

TEST(Base64Test, DecodesKnownVectors) {
  for (const Base64Pair& c : kBase64Pairs) {
    const std::optional<std::string> bytes = Base64Decode(c.text.c_str());
    ASSERT_TRUE(bytes.has_value()) << c.name;
    // Compared as counted strings, so a zero byte inside must survive.
    EXPECT_EQ(*bytes, c.bytes) << c.name;
    EXPECT_EQ(bytes->c_str()[bytes->size()], '\0') << c.name;
  }
}

TEST(Base64Test, EncodeGivesNothingForNoBytesOrAnImpossibleLength) {
  const char byte = 'a';
  EXPECT_FALSE(Base64Encode(&byte, 0).has_value());
  EXPECT_FALSE(Base64Encode(nullptr, 0).has_value());
  EXPECT_FALSE(Base64Encode(nullptr, 3).has_value());
  // Refused before anything is read or allocated.
  EXPECT_FALSE(Base64Encode(&byte, SIZE_MAX).has_value());
}

TEST(Base64Test, RoundTripsEveryTailLength) {
  std::string bytes;
  for (int length = 1; length <= 64; ++length) {
    bytes += static_cast<char>(length * 37 + 11);
    const std::optional<std::string> text = Base64Encode(bytes.data(), bytes.size());
    ASSERT_TRUE(text.has_value()) << "length " << length;
    EXPECT_EQ(text->size(), (bytes.size() + 2) / 3 * 4) << "length " << length;
    const std::optional<std::string> decoded = Base64Decode(text->c_str());
    ASSERT_TRUE(decoded.has_value()) << "length " << length;
    EXPECT_EQ(*decoded, bytes) << "length " << length;
  }
}

TEST(Base64Test, DecodeRejectsMalformedText) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"null", nullptr},
      {"empty", ""},
      {"length 1", "Y"},
      {"length 2", "YW"},
      {"length 3", "YWJ"},
      {"length 5", "YWJjY"},
      {"length 7", "YWJjYWJ"},
      {"blank", "YW J"},
      {"line break", "YWJj\nYWJj"},
      {"byte 0x80", "YWJ\x80"},
      {"byte 0xFF", "\xFFWJj"},
      {"url-safe minus", "YW-j"},
      {"url-safe underscore", "YW_j"},
      {"other punctuation", "YW.j"},
      {"pad group before the last", "YQ==YWJj"},
      {"pad inside a group", "Y=Jj"},
      {"pad before a data character", "YQ=j"},
      {"three pads", "Y==="},
      {"only pads", "===="},
      {"bad byte in the last group", "YWJjYW*="},
      {"bad byte in an early group", "Y*JjYWJj"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Base64Decode(c.text).has_value()) << c.name;
  }
}

// Bits left over after the last whole byte are ignored rather than refused.
TEST(Base64Test, DecodeIgnoresLeftoverBitsOfThePaddedGroup) {
  const std::optional<std::string> bytes = Base64Decode("YR==");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, "a");
  EXPECT_EQ(bytes->c_str()[1], '\0');
}

TEST(Base64Test, LargeInputRoundTrips) {
  std::string bytes(1 << 20, '\0');
  std::uint32_t state = 12345;
  for (char& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 24);
  }
  const std::optional<std::string> text = Base64Encode(bytes.data(), bytes.size());
  ASSERT_TRUE(text.has_value());
  const std::optional<std::string> decoded = Base64Decode(text->c_str());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(*decoded == bytes);
}

}  // namespace
}  // namespace corvel
