#include "support/md5.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace corvel {
namespace {

// A message whose bytes differ from their neighbours, so that a word loaded
// in the wrong order or from the wrong offset changes the digest.
std::string PatternMessage(std::size_t length) {
  std::string message(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    message[i] = static_cast<char>((i * 37 + 11) & 0xFF);
  }
  return message;
}

struct DigestCase {
  const char* name;
  std::string message;
  const char* hex;
};

TEST(Md5Test, Rfc1321Suite) {
  const DigestCase cases[] = {
      {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"alphanumerics", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"digits x8",
       "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const DigestCase& c : cases) {
    CMd5 md5(c.message);
    EXPECT_EQ(md5.HexDigest(), c.hex) << c.name;
  }
}

// Lengths around the point where the bit count no longer fits the block
// (55/56) and around whole blocks (63/64/65, 127/128/129).
TEST(Md5Test, PaddingAndBlockBoundaries) {
  const struct {
    std::size_t length;
    const char* hex;
  } cases[] = {
      {55, "d872aa0473a24da995ce4ac518ade767"},   {56, "e23567645846677c205de80f9779081b"},
      {63, "4775b66278a8fc132ff80923378216cd"},   {64, "71e123b70c7aa64826fcfe472694cd1c"},
      {65, "5949948f26e35203661075214faa3966"},   {127, "520bdc2dbab7c25d64263ffb242d9e98"},
      {128, "3e93b378458b77da96b2357c3bda8cc2"},  {129, "d1ae06bbf9128955a34bedb6231eee62"},
      {1000, "c3cb8ae118768782aa1896d7fb2827ef"},
  };
  for (const auto& c : cases) {
    const std::string message = PatternMessage(c.length);
    EXPECT_EQ(CMd5(message).HexDigest(), c.hex) << c.length << " bytes, string";
    EXPECT_EQ(CMd5(message.data(), message.size()).HexDigest(), c.hex) << c.length << " bytes, range";
  }
}

TEST(Md5Test, OneCallAndPiecesAgreeAtEverySplit) {
  const std::string message = PatternMessage(1000);
  const std::string expected = "c3cb8ae118768782aa1896d7fb2827ef";
  for (std::size_t first = 0; first <= 200; ++first) {
    for (std::size_t second : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                               std::size_t{65}, std::size_t{300}}) {
      CMd5 md5;
      md5.Update(message.data(), first);
      md5.Update(message.data() + first, second);
      md5.Update(message.substr(first + second));
      EXPECT_EQ(md5.HexDigest(), expected) << "pieces " << first << " + " << second << " + rest";
    }
  }
}

TEST(Md5Test, ByteAtATime) {
  const std::string message = PatternMessage(129);
  CMd5 md5;
  for (char byte : message) {
    md5.Update(&byte, 1);
  }
  EXPECT_EQ(md5.HexDigest(), "d1ae06bbf9128955a34bedb6231eee62");
}

TEST(Md5Test, EmbeddedZeroBytesAreHashed) {
  const DigestCase cases[] = {
      {"zero inside", std::string("ab\0cd", 5), "5d622b3d4d8cc07754fd386e7f29326e"},
      {"lone zero", std::string(1, '\0'), "93b885adfe0da089cdf634904fd59f71"},
  };
  for (const DigestCase& c : cases) {
    EXPECT_EQ(CMd5(c.message).HexDigest(), c.hex) << c.name << ", string";
    CMd5 pieces;
    pieces.Update(c.message);
    EXPECT_EQ(pieces.HexDigest(), c.hex) << c.name << ", Update";
  }
}

TEST(Md5Test, GetDigestTwiceGivesTheSameBytes) {
  CMd5 md5(std::string("abc"));
  const CMd5::Digest first = md5.GetDigest();
  const CMd5::Digest second = md5.GetDigest();
  EXPECT_EQ(first, second);
  EXPECT_EQ(CMd5::ToHex(first.data(), first.size()), "900150983cd24fb0d6963f7d28e17f72");
}

// After a digest the context continues the same message. Prefixes of 56 bytes
// and more matter most: their padding fills a second block.
TEST(Md5Test, InputAfterADigestContinuesTheMessage) {
  const std::string message = PatternMessage(129);
  for (std::size_t prefix : {0, 3, 55, 56, 60, 63, 64, 65, 100, 128}) {
    CMd5 md5;
    md5.Update(message.substr(0, prefix));
    const std::string of_prefix = md5.HexDigest();
    md5.Update(message.substr(prefix));
    EXPECT_EQ(md5.HexDigest(), "d1ae06bbf9128955a34bedb6231eee62") << "digest after " << prefix;
    EXPECT_EQ(of_prefix, CMd5(message.substr(0, prefix)).HexDigest()) << "prefix " << prefix;
  }
}

// 512 MiB are 2^32 bits: past them the bit count needs its high word, which
// the padding encodes. The slowest case here (about a second), and the only
// one that reaches the carry.
TEST(Md5Test, BitCountCarriesIntoItsHighWord) {
  const std::string mebibyte = PatternMessage(1 << 20);
  CMd5 md5;
  for (int i = 0; i < 512; ++i) {
    md5.Update(mebibyte);
  }
  md5.Update(std::string("abc"));
  EXPECT_EQ(md5.HexDigest(), "3fee4481faf6456e8083de3e3845dbfc");
}

TEST(Md5Test, InitStartsOver) {
  CMd5 md5(std::string("something else entirely"));
  md5.GetDigest();
  md5.Init();
  md5.Update(std::string("abc"));
  EXPECT_EQ(md5.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Test, NullInputIsNoInput) {
  CMd5 md5(nullptr, 10);
  md5.Update(nullptr, 5);
  EXPECT_EQ(md5.HexDigest(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5Test, ToHexWritesLowerCaseHighNibbleFirst) {
  const unsigned char bytes[] = {0x00, 0x0F, 0xF0, 0xAB, 0x7E, 0xFF};
  EXPECT_EQ(CMd5::ToHex(bytes, sizeof(bytes)), "000ff0ab7eff");
  EXPECT_EQ(CMd5::ToHex(bytes, 0), "");
  EXPECT_EQ(CMd5::ToHex(nullptr, 4), "");
}

}  // namespace
}  // namespace corvel
