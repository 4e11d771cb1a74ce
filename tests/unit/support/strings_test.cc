#include "support/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakes/forwarding.h"
#include "fakes/scoped_service.h"
#include "platform/code_page.h"

namespace corvel {
namespace {

using platform::CodePage;
using platform::CodePages;
using fakes::ForwardingCodePages;

// A system whose ANSI code page is UTF-8, the one setting where ANSI text can
// hold a byte-order mark.
class Utf8AnsiCodePages : public ForwardingCodePages {
 public:
  int MultiByteToWide(CodePage, const char* text, int length, WChar* out, int capacity) override {
    return ForwardingCodePages::MultiByteToWide(CodePage::kUtf8, text, length, out, capacity);
  }
  int WideToMultiByte(CodePage, const WChar* text, int length, char* out, int capacity) override {
    return ForwardingCodePages::WideToMultiByte(CodePage::kUtf8, text, length, out, capacity);
  }
};

// Fails every size query, or every conversion after a successful size query.
class FailingCodePages : public ForwardingCodePages {
 public:
  explicit FailingCodePages(bool fail_size_query) : fail_size_query_(fail_size_query) {}

  int MultiByteToWide(CodePage page, const char* text, int length, WChar* out,
                      int capacity) override {
    if (Fails(out != nullptr && capacity > 0)) return 0;
    return ForwardingCodePages::MultiByteToWide(page, text, length, out, capacity);
  }
  int WideToMultiByte(CodePage page, const WChar* text, int length, char* out,
                      int capacity) override {
    if (Fails(out != nullptr && capacity > 0)) return 0;
    return ForwardingCodePages::WideToMultiByte(page, text, length, out, capacity);
  }

 private:
  bool Fails(bool converting) const { return converting != fail_size_query_; }
  bool fail_size_query_;
};

// ---------------------------------------------------------------------------
// UrlEncode

struct UrlEncodeCase {
  const char* name;
  std::string source;
  int capacity;
  const char* expected_text;
  int expected_result;
};

TEST(UrlEncodeTest, Cases) {
  const UrlEncodeCase cases[] = {
      {"letters and digits stay", "AZaz09", 20, "AZaz09", 6},
      {"space becomes plus", "a b", 20, "a+b", 3},
      {"high byte is not sign-extended", "\xE4", 20, "%E4", 3},
      {"top byte", "\xFF", 20, "%FF", 3},
      {"tilde", "~", 20, "%7E", 3},
      {"unreserved punctuation is escaped too", "-_.", 20, "%2D%5F%2E", 9},
      {"percent and plus", "%+", 20, "%25%2B", 6},
      {"zero byte inside the input", std::string("a\0b", 3), 20, "a%00b", 5},
      {"triple reaching the capacity ends the walk", "ab/", 5, "ab", 0},
      {"triple one short of the capacity fits", "ab/", 6, "ab%2F", 5},
      {"triple alone in capacity 3", "/", 3, "", 0},
      {"triple alone in capacity 4", "/", 4, "%2F", 3},
      {"single characters fill the capacity exactly", "abcdef", 4, "abcd", 4},
      {"space at the capacity", "abc d", 4, "abc+", 4},
      {"input stops before the capacity", "ab", 1000, "ab", 2},
  };
  constexpr char kGuard = 'G';
  constexpr int kGuardBytes = 8;
  for (const UrlEncodeCase& c : cases) {
    // The caller's zero-filled capacity + 1 bytes, then guard bytes.
    std::vector<char> buffer(c.capacity + 1 + kGuardBytes, kGuard);
    std::fill(buffer.begin(), buffer.begin() + c.capacity + 1, '\0');
    const int result =
        UrlEncode(c.source.data(), static_cast<int>(c.source.size()), buffer.data(), c.capacity);
    EXPECT_EQ(result, c.expected_result) << c.name;
    EXPECT_STREQ(buffer.data(), c.expected_text) << c.name;
    EXPECT_EQ(buffer[c.capacity], '\0') << c.name;
    for (int i = 0; i < kGuardBytes; ++i) {
      EXPECT_EQ(buffer[c.capacity + 1 + i], kGuard) << c.name << ": wrote past the buffer";
    }
  }
}

TEST(UrlEncodeUtf8Test, CutsOnlyBetweenCharacters) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes, nine characters escaped
  std::string euros;
  for (int i = 0; i < 2010; ++i) euros += euro;
  const struct {
    const char* name;
    std::string text;
    int capacity;
    std::string expected;
  } cases[] = {
      {"fits whole", "a b" + euro, 20, "a+b%E2%82%AC"},
      {"cut before a character with room for two of its bytes", "ab" + euro, 9, "ab"},
      {"cut after a whole character", euro + euro, 10, "%E2%82%AC"},
      {"cut inside a two-byte character", "x\xC3\xA4", 6, "x"},
      {"cut after a letter keeps the whole prefix", "%%ab", 7, "%25%25a"},
      {"nothing fits", euro, 5, ""},
      {"empty text", "", 10, ""},
      {"zero capacity", "abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UrlEncodeUtf8(c.text, c.capacity), c.expected) << c.name;
  }
  // 4095 characters hold 454 whole characters and not two bytes of a 455th.
  const std::string long_value = UrlEncodeUtf8(euros, 4095);
  EXPECT_EQ(UrlDecode(long_value), euros.substr(0, 454 * 3));
}

TEST(UrlEncodeTest, RefusesBadArgumentsWithoutWriting) {
  const char source[] = "abc";
  const struct {
    const char* name;
    const void* source;
    int length;
    bool null_out;
    int capacity;
  } cases[] = {
      {"null source", nullptr, 3, false, 10}, {"null destination", source, 3, true, 10},
      {"zero length", source, 0, false, 10},  {"negative length", source, -1, false, 10},
      {"zero capacity", source, 3, false, 0}, {"negative capacity", source, 3, false, -5},
  };
  for (const auto& c : cases) {
    char out[16];
    std::memset(out, 'G', sizeof(out));
    EXPECT_EQ(UrlEncode(c.source, c.length, c.null_out ? nullptr : out, c.capacity), 0) << c.name;
    EXPECT_EQ(std::string(out, sizeof(out)), std::string(sizeof(out), 'G')) << c.name;
  }
}

// ---------------------------------------------------------------------------
// UrlDecode

struct UrlDecodeCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(UrlDecodeTest, Cases) {
  const UrlDecodeCase cases[] = {
      {"empty", "", ""},
      {"nothing to undo", "plain-text_1.2~", "plain-text_1.2~"},
      {"escaped slash", "a%2Fb", "a/b"},
      {"plus is a space", "a+b", "a b"},
      {"escaped plus stays a plus", "%2B", "+"},
      {"high byte", "%E4", "\xE4"},
      {"consecutive escapes", "%41%42%43", "ABC"},
      {"escaped zero byte", "a%00b", std::string("a\0b", 3)},
      {"lower-case digits", "%e4%2f", "\xE4/"},
      {"mixed-case digits", "%eA%Fb", "\xEA\xFB"},
      {"lone percent at the end", "ab%", "ab%"},
      {"percent and one digit at the end", "ab%4", "ab%4"},
      {"input that is only a percent", "%", "%"},
      {"non-hex first digit keeps the percent", "%G1", "%G1"},
      {"non-hex second digit keeps the percent", "%4G", "%4G"},
      {"letters beyond F", "%zz", "%zz"},
      {"punctuation after the percent", "%-1", "%-1"},
      {"blank after the percent", "% 4", "% 4"},
      {"plus after a kept percent is still a space", "%+1", "% 1"},
      {"percent that starts the next escape", "%%41", "%A"},
      {"double percent", "100%%", "100%%"},
      {"round trip of an encoded token", "user%2Ename+x%E4", "user.name x\xE4"},
  };
  for (const UrlDecodeCase& c : cases) {
    EXPECT_EQ(UrlDecode(c.input), c.expected) << c.name;
  }
}

// The inputs are long enough to live on the heap in an allocation of exactly
// their size plus terminator, so that a look past an unfinished escape is a
// read the address sanitiser reports.
TEST(UrlDecodeTest, UnfinishedEscapeAtTheEndIsNotReadPast) {
  const char storage[] = "0123456789abcdefghijklmnopqrstuv%41";
  const struct {
    const char* name;
    std::size_t length;
    const char* expected;
  } cases[] = {
      {"percent last", sizeof(storage) - 3, "0123456789abcdefghijklmnopqrstuv%"},
      {"percent and digit last", sizeof(storage) - 2, "0123456789abcdefghijklmnopqrstuv%4"},
      {"whole escape", sizeof(storage) - 1, "0123456789abcdefghijklmnopqrstuvA"},
  };
  for (const auto& c : cases) {
    const std::string input(storage, c.length);
    EXPECT_EQ(UrlDecode(input), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// NormalizeUserToken

struct TokenCase {
  const char* name;
  WString token;
  WString expected;
};

TEST(NormalizeUserTokenTest, Cases) {
  const TokenCase cases[] = {
      {"empty", CORVEL_W(""), CORVEL_W("")},
      {"letters and digits come back unchanged", CORVEL_W("Abc123xyz"), CORVEL_W("Abc123xyz")},
      {"plain full stop", CORVEL_W("user.name"), CORVEL_W("user%2Ename")},
      {"escaped full stop", CORVEL_W("user%2Ename"), CORVEL_W("user%2Ename")},
      {"escaped full stop, lower case", CORVEL_W("user%2ename"), CORVEL_W("user%2Ename")},
      {"plain blank", CORVEL_W("a b"), CORVEL_W("a+b")},
      {"plus already standing for a blank", CORVEL_W("a+b"), CORVEL_W("a+b")},
      {"percent that is no escape", CORVEL_W("50%"), CORVEL_W("50%25")},
      {"escaped percent", CORVEL_W("50%25"), CORVEL_W("50%25")},
      {"ANSI letter", CORVEL_W("\u00e4"), CORVEL_W("%E4")},
      {"ANSI letter already escaped", CORVEL_W("%E4"), CORVEL_W("%E4")},
      {"Windows-1252 euro sign", CORVEL_W("\u20ac"), CORVEL_W("%80")},
      {"character outside the code page", CORVEL_W("\u4e2d"), CORVEL_W("%3F")},
      {"escaped zero byte", CORVEL_W("a%00b"), CORVEL_W("a%00b")},
  };
  for (const TokenCase& c : cases) {
    EXPECT_EQ(NormalizeUserToken(c.token.c_str()), c.expected) << c.name;
  }
  EXPECT_EQ(NormalizeUserToken(nullptr), WString()) << "null";
}

// The escaped form holds at most 2047 characters, and a "%XX" is only written
// while the text stays shorter than that, so it ends at the last whole unit.
TEST(NormalizeUserTokenTest, LongTokenIsCutAtTheLastWholeUnit) {
  const WString dot = CORVEL_W(".");
  const WString escaped_dot = CORVEL_W("%2E");
  const struct {
    const char* name;
    WString token;
    WString expected;
  } cases[] = {
      {"letters beyond the limit", WString(3000, 'a'), WString(2047, 'a')},
      {"letters exactly at the limit", WString(2047, 'a'), WString(2047, 'a')},
      {"escape that still fits", WString(2043, 'a') + dot, WString(2043, 'a') + escaped_dot},
      {"escape that would reach the limit", WString(2044, 'a') + dot + CORVEL_W("b"),
       WString(2044, 'a')},
      {"escape that would pass the limit", WString(2046, 'a') + dot, WString(2046, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeUserToken(c.token.c_str()), c.expected) << c.name;
  }

  WString dots(1000, '.');
  const WString normalized = NormalizeUserToken(dots.c_str());
  WString expected;
  for (int i = 0; i < 682; ++i) expected += escaped_dot;  // 3 * 682 = 2046 < 2047
  EXPECT_EQ(normalized, expected) << "only escapes";
}

// ---------------------------------------------------------------------------
// FormatString

TEST(FormatStringTest, Cases) {
  EXPECT_EQ(FormatString(nullptr), "") << "null format";
  EXPECT_EQ(FormatString("%s", ""), "") << "empty output";
  EXPECT_EQ(FormatString("a=%s&m=%s&n=%d", "switch", "get", -7), "a=switch&m=get&n=-7")
      << "query";
  EXPECT_EQ(FormatString("100%%"), "100%") << "escaped percent";
  EXPECT_EQ(FormatString("%08X|%u", 0xBEEFu, 4000000000u), "0000BEEF|4000000000") << "widths";

  const std::string long_argument(20000, 'x');
  EXPECT_EQ(FormatString("<%s>", long_argument.c_str()), "<" + std::string(16382, 'x'))
      << "cut at 16383 bytes";
}

TEST(FormatStringTest, EmptyFormatGivesEmptyText) {
  const char* empty = "";
  EXPECT_EQ(FormatString(empty), "");
}

#if defined(__GLIBC__)
// glibc reports a wide character it cannot write in the "C" locale as an
// error, which is how a formatting failure can be provoked here.
TEST(FormatStringTest, FormattingErrorGivesTheFormatItself) {
  const wchar_t unwritable[] = {0x4E2D, 0};
  EXPECT_EQ(FormatString("[%ls]", unwritable), "[%ls]");
}
#endif

// ---------------------------------------------------------------------------
// CTString

TEST(CTStringTest, NullGivesEmptyText) {
  const CTString from_null(static_cast<const WChar*>(nullptr));
  EXPECT_TRUE(from_null.empty());
  EXPECT_EQ(from_null.text(), WString());

  CTString assigned(CORVEL_W("token"));
  assigned = static_cast<const WChar*>(nullptr);
  EXPECT_TRUE(assigned.empty());
  EXPECT_EQ(assigned.c_str()[0], 0);
}

TEST(CTStringTest, CopiesOwnTheirText) {
  WString source = CORVEL_W("host");
  CTString original(source.c_str());
  source[0] = 'X';
  EXPECT_EQ(original.text(), CORVEL_W("host"));

  CTString copy = original;
  original = CORVEL_W("other");
  EXPECT_EQ(copy.text(), CORVEL_W("host"));
  EXPECT_NE(copy, original);
  EXPECT_EQ(copy, CTString(CORVEL_W("host")));

  copy = copy.c_str();  // from its own text
  EXPECT_EQ(copy.text(), CORVEL_W("host"));
}

// ---------------------------------------------------------------------------
// CopyToField

TEST(CopyToFieldTest, CutsAtCapacityMinusOneAndZeroFills) {
  const struct {
    const char* name;
    WString text;
    std::size_t capacity;
    WString expected;
  } cases[] = {
      {"short text", CORVEL_W("abc"), 8, CORVEL_W("abc")},
      {"exact fit", CORVEL_W("abc"), 4, CORVEL_W("abc")},
      {"one too long", CORVEL_W("abcd"), 4, CORVEL_W("abc")},
      {"much too long", WString(300, 'q'), 260, WString(259, 'q')},
      {"only the terminator fits", CORVEL_W("abc"), 1, CORVEL_W("")},
      {"empty text", CORVEL_W(""), 5, CORVEL_W("")},
  };
  constexpr WChar kFill = 'F';
  constexpr std::size_t kGuard = 4;
  for (const auto& c : cases) {
    std::vector<WChar> field(c.capacity + kGuard, kFill);
    CopyToField(c.text, field.data(), c.capacity);
    EXPECT_EQ(WString(field.data()), c.expected) << c.name;
    for (std::size_t i = c.expected.size(); i < c.capacity; ++i) {
      EXPECT_EQ(field[i], 0) << c.name << ": unit " << i << " not cleared";
    }
    for (std::size_t i = c.capacity; i < c.capacity + kGuard; ++i) {
      EXPECT_EQ(field[i], kFill) << c.name << ": wrote past the field at " << i;
    }
  }
}

TEST(CopyToFieldTest, NoFieldOrNoCapacityWritesNothing) {
  WChar field[2] = {'F', 'F'};
  CopyToField(CORVEL_W("abc"), field, 0);
  EXPECT_EQ(field[0], 'F');
  CopyToField(CORVEL_W("abc"), nullptr, 10);  // must not crash
}

// ---------------------------------------------------------------------------
// Conversions through the platform's code pages (Windows-1252 natively)

TEST(ConversionTest, NullAndEmptyGiveEmpty) {
  EXPECT_EQ(WideToAnsi(static_cast<const WChar*>(nullptr)), "");
  EXPECT_EQ(WideToAnsi(CORVEL_W("")), "");
  EXPECT_EQ(AnsiToWide(static_cast<const char*>(nullptr)), WString());
  EXPECT_EQ(AnsiToWide(""), WString());
  EXPECT_EQ(AnsiToWide(std::string()), WString());
  EXPECT_EQ(WideToUtf8(static_cast<const WChar*>(nullptr)), "");
  EXPECT_EQ(WideToUtf8(CORVEL_W("")), "");
  EXPECT_EQ(Utf8ToAnsi(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(Utf8ToAnsi(""), "");
}

TEST(ConversionTest, WideToAnsiUsesWindows1252) {
  const struct {
    const char* name;
    WString wide;
    std::string ansi;
  } cases[] = {
      {"ASCII", CORVEL_W("stamp=12&qt=x"), "stamp=12&qt=x"},
      {"Latin-1 range", CORVEL_W("\u00e4\u00df\u00a0\u00ff"), "\xE4\xDF\xA0\xFF"},
      {"1252 specials", CORVEL_W("\u20ac\u201a\u0178\u2122\u017e"), "\x80\x82\x9F\x99\x9E"},
      {"undefined bytes come back from their C1 controls", CORVEL_W("\u0081\u008d\u008f\u0090\u009d"),
       "\x81\x8D\x8F\x90\x9D"},
      {"C1 control with a 1252 character on its byte", CORVEL_W("\u0080\u009f"), "??"},
      {"outside the code page", CORVEL_W("a\u4e2d\u0416b"), "a??b"},
      {"surrogate pair is two units", CORVEL_W("\U0001F600"), "??"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WideToAnsi(c.wide), c.ansi) << c.name;
    EXPECT_EQ(WideToAnsi(c.wide.c_str()), c.ansi) << c.name << " (pointer)";
  }
}

TEST(ConversionTest, AnsiToWideUsesWindows1252) {
  const struct {
    const char* name;
    std::string ansi;
    WString wide;
  } cases[] = {
      {"ASCII", "abc", CORVEL_W("abc")},
      {"1252 specials", "\x80\x8A\x9C\x9F", CORVEL_W("\u20ac\u0160\u0153\u0178")},
      {"undefined bytes", "\x81\x8D\x8F\x90\x9D", CORVEL_W("\u0081\u008d\u008f\u0090\u009d")},
      {"Latin-1 range", "\xA0\xE4\xFF", CORVEL_W("\u00a0\u00e4\u00ff")},
      {"UTF-8 mark bytes are three letters here", "\xEF\xBB\xBF" "a", CORVEL_W("\u00ef\u00bb\u00bfa")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnsiToWide(c.ansi.c_str()), c.wide) << c.name << " (pointer)";
    EXPECT_EQ(AnsiToWide(c.ansi), c.wide) << c.name << " (string)";
  }
}

TEST(ConversionTest, EveryAnsiByteRoundTrips) {
  std::string all;
  for (int byte = 1; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
  const WString wide = AnsiToWide(all);
  ASSERT_EQ(wide.size(), all.size());
  EXPECT_EQ(WideToAnsi(wide), all);
}

TEST(ConversionTest, StringOverloadEndsAtTheFirstZero) {
  EXPECT_EQ(AnsiToWide(std::string("ab\0cd", 5)), CORVEL_W("ab"));
  EXPECT_EQ(AnsiToWide(std::string("\0cd", 3)), WString());
}

TEST(ConversionTest, ByteOrderMarkOnlyDroppedAtTheStart) {
  Utf8AnsiCodePages utf8_ansi;
  fakes::ScopedService<CodePages> installed(utf8_ansi);
  const struct {
    const char* name;
    std::string ansi;
    WString wide;
  } cases[] = {
      {"leading mark", "\xEF\xBB\xBF" "abc", CORVEL_W("abc")},
      {"mark alone", "\xEF\xBB\xBF", CORVEL_W("")},
      {"mark inside", "a\xEF\xBB\xBF" "b", CORVEL_W("a\ufeffb")},
      {"second mark stays", "\xEF\xBB\xBF\xEF\xBB\xBF" "x", CORVEL_W("\ufeffx")},
      {"no mark", "abc", CORVEL_W("abc")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnsiToWide(c.ansi.c_str()), c.wide) << c.name << " (pointer)";
    EXPECT_EQ(AnsiToWide(c.ansi), c.wide) << c.name << " (string)";
  }
}

TEST(ConversionTest, WideToUtf8) {
  const struct {
    const char* name;
    WString wide;
    std::string utf8;
  } cases[] = {
      {"ASCII", CORVEL_W("os=Windows"), "os=Windows"},
      {"two bytes", CORVEL_W("\u00e4\u07ff"), "\xC3\xA4\xDF\xBF"},
      {"three bytes", CORVEL_W("\u0800\u20ac\uffff"), "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF"},
      {"surrogate pair", CORVEL_W("\U0001F600"), "\xF0\x9F\x98\x80"},
      {"highest code point", CORVEL_W("\U0010FFFF"), "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8) << c.name;
  }
}

TEST(ConversionTest, UnpairedSurrogatesBecomeReplacementCharacters) {
  const WChar lone_high[] = {'a', 0xD83D, 'b', 0};
  const WChar lone_low[] = {0xDE00, 'b', 0};
  const WChar high_last[] = {'a', 0xD83D, 0};
  const WChar reversed[] = {0xDE00, 0xD83D, 0};
  const struct {
    const char* name;
    const WChar* wide;
    std::string utf8;
  } cases[] = {
      {"high without low", lone_high, "a\xEF\xBF\xBD" "b"},
      {"low without high", lone_low, "\xEF\xBF\xBD" "b"},
      {"high before the terminator", high_last, "a\xEF\xBF\xBD"},
      {"low before high", reversed, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8) << c.name;
  }
}

TEST(ConversionTest, Utf8RoundTrips) {
  const WString texts[] = {
      CORVEL_W("plain"),
      CORVEL_W("gr\u00fc\u00dfe \u20ac \u4e2d\u6587"),
      CORVEL_W("\U0001F600\U00010000\U0010FFFF"),
  };
  Utf8AnsiCodePages utf8_ansi;
  for (const WString& text : texts) {
    const std::string utf8 = WideToUtf8(text);
    ASSERT_FALSE(utf8.empty());
    EXPECT_EQ(Utf8ToAnsi(utf8), WideToAnsi(text)) << utf8;
    // Back to wide through a UTF-8 system code page, the one way there.
    fakes::ScopedService<CodePages> installed(utf8_ansi);
    EXPECT_EQ(AnsiToWide(utf8), text) << utf8;
  }
}

TEST(ConversionTest, Utf8ToAnsi) {
  const struct {
    const char* name;
    std::string utf8;
    std::string ansi;
  } cases[] = {
      {"ASCII", "abc", "abc"},
      {"Latin letters", "gr\xC3\xBC\xC3\x9F" "e", "gr\xFC\xDF" "e"},
      {"euro sign", "\xE2\x82\xAC", "\x80"},
      {"outside the code page", "\xE4\xB8\xAD", "?"},
      {"outside the basic plane", "\xF0\x9F\x98\x80", "??"},
      {"invalid byte", "a\xFF" "b", "a?b"},
      {"sequence cut short", "a\xE2\x82", "a?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi) << c.name;
  }
}

TEST(ConversionTest, RefusedConversionGivesEmpty) {
  for (bool fail_size_query : {true, false}) {
    FailingCodePages failing(fail_size_query);
    fakes::ScopedService<CodePages> installed(failing);
    const char* step = fail_size_query ? "size query fails" : "conversion fails";
    EXPECT_EQ(WideToAnsi(CORVEL_W("abc")), "") << step;
    EXPECT_EQ(AnsiToWide("abc"), WString()) << step;
    EXPECT_EQ(AnsiToWide(std::string("abc")), WString()) << step;
    EXPECT_EQ(WideToUtf8(CORVEL_W("abc")), "") << step;
    EXPECT_EQ(Utf8ToAnsi("abc"), "") << step;
    EXPECT_EQ(NormalizeUserToken(CORVEL_W("abc")), WString()) << step;
  }
}

TEST(DecimalToWideTest, DigitsAndSign) {
  EXPECT_EQ(DecimalToWide(0), CORVEL_W("0"));
  EXPECT_EQ(DecimalToWide(18443), CORVEL_W("18443"));
  EXPECT_EQ(DecimalToWide(-7), CORVEL_W("-7"));
  EXPECT_EQ(DecimalToWide(INT32_MAX), CORVEL_W("2147483647"));
}

TEST(ParseLeadingIntTest, ReadsLikeAtoi) {
  struct Case {
    const char* text;
    std::int32_t value;
  };
  const Case cases[] = {{"1", 1},        {"1002", 1002},   {"  42", 42},     {"-3", -3},
                        {"+7x", 7},      {"12abc", 12},    {"abc", 0},       {"", 0},
                        {"- 1", 0},      {"\t\n5", 5},     {"99999999999", INT32_MAX},
                        {"-99999999999", INT32_MIN}};
  for (const Case& c : cases) EXPECT_EQ(ParseLeadingInt(c.text), c.value) << '"' << c.text << '"';
  EXPECT_EQ(ParseLeadingInt(nullptr), 0);
}

}  // namespace
}  // namespace corvel
