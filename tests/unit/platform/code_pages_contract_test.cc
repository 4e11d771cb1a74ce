// The contract of the code-page conversions, run against the platform's
// own: the native Windows-1252 and UTF-8 model, and MultiByteToWideChar and
// WideCharToMultiByte under Wine. The calling conventions are the system's,
// down to what a size query and a short buffer answer.

#include "platform/code_page.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/wide_string.h"

namespace corvel::platform {
namespace {

CodePages& Service() { return PlatformCodePages(); }

TEST(CodePagesContractTest, MultiByteToWideCountsAndCapacity) {
  CodePages& pages = Service();
  for (CodePage page : {CodePage::kAnsi, CodePage::kUtf8}) {
    const char* name = page == CodePage::kAnsi ? "ANSI" : "UTF-8";
    WChar out[8];
    EXPECT_EQ(pages.MultiByteToWide(page, "abc", -1, nullptr, 0), 4) << name << ": terminator counts";
    EXPECT_EQ(pages.MultiByteToWide(page, "abc", 3, nullptr, 0), 3) << name << ": explicit length";
    EXPECT_EQ(pages.MultiByteToWide(page, "abc", -1, nullptr, 99), 4) << name << ": null output";

    std::fill(out, out + 8, WChar{'G'});
    EXPECT_EQ(pages.MultiByteToWide(page, "abc", -1, out, 0), 4) << name << ": capacity 0";
    EXPECT_EQ(out[0], 'G') << name << ": size query wrote";

    EXPECT_EQ(pages.MultiByteToWide(page, "abc", -1, out, 4), 4) << name << ": exact capacity";
    EXPECT_EQ(WString(out, 4), WString(CORVEL_W("abc"), 4)) << name;

    std::fill(out, out + 8, WChar{'G'});
    EXPECT_EQ(pages.MultiByteToWide(page, "abc", 3, out, 8), 3) << name;
    EXPECT_EQ(out[3], 'G') << name << ": no terminator without one in the input";

    std::fill(out, out + 8, WChar{'G'});
    EXPECT_EQ(pages.MultiByteToWide(page, "abc", -1, out, 3), 0) << name << ": too small";
    EXPECT_EQ(out[3], 'G') << name << ": wrote past the capacity";

    EXPECT_EQ(pages.MultiByteToWide(page, "a\0b", 3, out, 8), 3) << name << ": embedded zero";
    EXPECT_EQ(out[1], 0) << name;
    EXPECT_EQ(out[2], 'b') << name;

    EXPECT_EQ(pages.MultiByteToWide(page, nullptr, -1, out, 8), 0) << name << ": null input";
    EXPECT_EQ(pages.MultiByteToWide(page, "abc", 0, out, 8), 0) << name << ": zero length";
    EXPECT_EQ(pages.MultiByteToWide(page, "abc", -2, nullptr, 0), 4) << name << ": -2 read as -1";
    EXPECT_EQ(pages.MultiByteToWide(page, "abc", -1, out, -1), 0) << name << ": bad capacity";
  }
}

TEST(CodePagesContractTest, WideToMultiByteCountsAndCapacity) {
  CodePages& pages = Service();
  const WChar* abc = CORVEL_W("abc");
  for (CodePage page : {CodePage::kAnsi, CodePage::kUtf8}) {
    const char* name = page == CodePage::kAnsi ? "ANSI" : "UTF-8";
    char out[8];
    EXPECT_EQ(pages.WideToMultiByte(page, abc, -1, nullptr, 0), 4) << name << ": terminator counts";
    EXPECT_EQ(pages.WideToMultiByte(page, abc, 3, nullptr, 0), 3) << name << ": explicit length";

    std::memset(out, 'G', sizeof(out));
    EXPECT_EQ(pages.WideToMultiByte(page, abc, -1, out, 0), 4) << name << ": capacity 0";
    EXPECT_EQ(out[0], 'G') << name << ": size query wrote";

    EXPECT_EQ(pages.WideToMultiByte(page, abc, -1, out, 4), 4) << name << ": exact capacity";
    EXPECT_STREQ(out, "abc") << name;

    std::memset(out, 'G', sizeof(out));
    EXPECT_EQ(pages.WideToMultiByte(page, abc, -1, out, 3), 0) << name << ": too small";
    EXPECT_EQ(out[3], 'G') << name << ": wrote past the capacity";

    EXPECT_EQ(pages.WideToMultiByte(page, nullptr, -1, out, 8), 0) << name << ": null input";
    EXPECT_EQ(pages.WideToMultiByte(page, abc, 0, out, 8), 0) << name << ": zero length";
    EXPECT_EQ(pages.WideToMultiByte(page, abc, -1, out, -1), 0) << name << ": bad capacity";
  }
  // A character that takes several bytes must fit whole.
  char out[4];
  EXPECT_EQ(pages.WideToMultiByte(CodePage::kUtf8, CORVEL_W("\u20ac"), 1, out, 2), 0);
  EXPECT_EQ(pages.WideToMultiByte(CodePage::kUtf8, CORVEL_W("\u20ac"), 1, out, 3), 3);
  EXPECT_EQ(pages.WideToMultiByte(CodePage::kUtf8, CORVEL_W("\U0001F600"), 2, nullptr, 0), 4);
}

// UTF-8 decoding with no flags: each ill-formed part gives one U+FFFD, and
// the well-formed characters around it stay.
TEST(CodePagesContractTest, Utf8DecodingReplacesIllFormedParts) {
  const WChar kFffd = 0xFFFD;
  const struct {
    const char* name;
    std::string utf8;
    WString wide;
  } cases[] = {
      {"two bytes", "\xC3\xA4", CORVEL_W("\u00e4")},
      {"three bytes", "\xE2\x82\xAC", CORVEL_W("\u20ac")},
      {"four bytes", "\xF0\x9F\x98\x80", CORVEL_W("\U0001F600")},
      {"highest code point", "\xF4\x8F\xBF\xBF", CORVEL_W("\U0010FFFF")},
      {"encoded mark", "\xEF\xBB\xBF", CORVEL_W("\ufeff")},
      {"stray continuation byte", "a\x80" "b", WString{'a', kFffd, 'b'}},
      {"never a lead byte", "\xC0\xAF", WString{kFffd, kFffd}},
      {"overlong two bytes", "\xC1\xBF", WString{kFffd, kFffd}},
      {"overlong three bytes", "\xE0\x80\xAF", WString{kFffd, kFffd}},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", WString{kFffd, kFffd, kFffd}},
      {"encoded surrogate", "\xED\xA0\x80", WString{kFffd, kFffd}},
      {"highest encoded surrogate", "\xED\xBF\xBF", WString{kFffd, kFffd}},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", WString{kFffd, kFffd, kFffd}},
      {"out-of-range start alone", "\xE0\x80", WString{kFffd}},
      {"lead byte above F4", "\xF5\x80", WString{kFffd, kFffd}},
      {"FF", "\xFF", WString{kFffd}},
      {"cut short at the end", "a\xE2\x82", WString{'a', kFffd}},
      {"four-byte sequence cut short", "\xF0\x9F\x98", WString{kFffd}},
      {"cut short by an ASCII byte", "\xE2\x82" "A", WString{kFffd, 'A'}},
      {"cut short by a lead byte", "\xE2\xC3\xA4", WString{kFffd, 0x00E4}},
      {"four-byte start cut short by ASCII", "\xF1\x80" "ABC", WString{kFffd, 'A', 'B', 'C'}},
  };
  CodePages& pages = Service();
  for (const auto& c : cases) {
    const int length = static_cast<int>(c.utf8.size());
    const int needed = pages.MultiByteToWide(CodePage::kUtf8, c.utf8.data(), length, nullptr, 0);
    EXPECT_EQ(needed, static_cast<int>(c.wide.size())) << c.name;
    if (needed <= 0) continue;
    WString out(needed, 'G');
    EXPECT_EQ(pages.MultiByteToWide(CodePage::kUtf8, c.utf8.data(), length, &out[0], needed), needed)
        << c.name;
    EXPECT_EQ(out, c.wide) << c.name;
  }
}

// Windows refuses to write half a surrogate pair; Wine writes it, so this
// holds for the native model only.
TEST(PortableCodePagesTest, SupplementaryCharacterNeedsRoomForBothUnits) {
  WChar out[2];
  EXPECT_EQ(Service().MultiByteToWide(CodePage::kUtf8, "\xF0\x9F\x98\x80", 4, out, 1), 0);
}

}  // namespace
}  // namespace corvel::platform
