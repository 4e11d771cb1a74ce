#include "http/url_query.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "fakes/fake_url_services.h"
#include "platform/url_services.h"

namespace corvel {
namespace {

using platform::UrlParts;
using platform::UrlScheme;

// A readable form of wide text for failure messages (ASCII kept, the rest as
// \uXXXX).
std::string Show(const WString& text) {
  std::string shown;
  for (WChar c : text) {
    if (c >= 0x20 && c < 0x7F) {
      shown += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04X", static_cast<unsigned>(c));
      shown += escape;
    }
  }
  return shown;
}

WString Repeat(std::size_t count, WChar c) { return WString(count, c); }

// ---------------------------------------------------------------------------
// EncodeFormValue

TEST(EncodeFormValueTest, EscapesUtf8BytesOfTheText) {
  struct Case {
    const char* name;
    WString text;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", CORVEL_W(""), ""},
      {"letters and digits stay", CORVEL_W("Abc019"), "Abc019"},
      {"blank becomes plus", CORVEL_W("a b"), "a+b"},
      {"punctuation escaped upper case", CORVEL_W("-_.~/="), "%2D%5F%2E%7E%2F%3D"},
      {"two-byte character", CORVEL_W("caf\u00E9"), "caf%C3%A9"},
      {"three-byte character", CORVEL_W("\u4E2D"), "%E4%B8%AD"},
      {"surrogate pair", CORVEL_W("\U0001F600"), "%F0%9F%98%80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeFormValue(c.text), c.expected) << c.name;
  }
}

TEST(EncodeFormValueTest, NullGivesEmptyText) { EXPECT_EQ(EncodeFormValue(nullptr), ""); }

TEST(EncodeFormValueTest, LongEscapeIsCutBeforeTheFirstUnitThatDoesNotFit) {
  struct Case {
    const char* name;
    WString text;
    std::string expected;
  };
  const Case cases[] = {
      {"plain characters fill all 4095", Repeat(5000, 'a'), std::string(4095, 'a')},
      {"triple that ends well inside stays", Repeat(4091, 'a') + CORVEL_W("/"),
       std::string(4091, 'a') + "%2F"},
      {"triple past the end is dropped whole", Repeat(4093, 'a') + CORVEL_W("/b"),
       std::string(4093, 'a')},
      {"multi-byte character cut before its first byte", Repeat(4094, 'a') + CORVEL_W("\u00E9"),
       std::string(4094, 'a')},
  };
  for (const Case& c : cases) {
    const std::string encoded = EncodeFormValue(c.text);
    EXPECT_EQ(encoded.size(), c.expected.size()) << c.name;
    EXPECT_EQ(encoded, c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// EncodeFormBody

TEST(EncodeFormBodyTest, RawItemsThenParametersInUnitOrder) {
  struct Case {
    const char* name;
    FormItems items;
    // Set one after the other, so that a key set twice keeps its last value.
    std::vector<std::pair<WString, WString>> sets;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing", {}, {}, ""},
      {"keys sorted whatever the order set",
       {},
       {{CORVEL_W("qt"), CORVEL_W("a b")}, {CORVEL_W("m"), CORVEL_W("get")},
        {CORVEL_W("a"), CORVEL_W("thirdkey")}},
       "a=thirdkey&m=get&qt=a+b"},
      {"setting a key again replaces its value",
       {},
       {{CORVEL_W("m"), CORVEL_W("stamp")}, {CORVEL_W("a"), CORVEL_W("x")},
        {CORVEL_W("a"), CORVEL_W("common")}},
       "a=common&m=stamp"},
      {"prefix first, code units compared unsigned",
       {},
       {{CORVEL_W("\uFF01"), CORVEL_W("6")}, {CORVEL_W("\U00010000"), CORVEL_W("5")},
        {CORVEL_W("\u00E9"), CORVEL_W("4")}, {CORVEL_W("b"), CORVEL_W("3")},
        {CORVEL_W("ab"), CORVEL_W("2")}, {CORVEL_W("a"), CORVEL_W("1")}},
       // U+10000 is D800 DC00 in UTF-16 and so comes before U+FF01.
       "a=1&ab=2&b=3&%C3%A9=4&%F0%90%80%80=5&%EF%BC%81=6"},
      {"keys and values escaped, empty value kept",
       {},
       {{CORVEL_W("k y"), CORVEL_W("v&w")}, {CORVEL_W("z"), CORVEL_W("")}},
       "k+y=v%26w&z="},
      {"raw items first, as UTF-8 and unescaped",
       {CORVEL_W("x=1 2"), CORVEL_W("y=\u00E9&")},
       {{CORVEL_W("a"), CORVEL_W("b")}},
       "x=1 2&y=\xC3\xA9&&a=b"},
      {"raw items alone", {CORVEL_W("x"), CORVEL_W("y")}, {}, "x&y"},
      // The separator goes only after text already written.
      {"empty first item adds no separator",
       {CORVEL_W(""), CORVEL_W("x")},
       {{CORVEL_W("a"), CORVEL_W("b")}},
       "x&a=b"},
  };
  for (const Case& c : cases) {
    FormParams params;
    for (const auto& [key, value] : c.sets) params[key] = value;
    EXPECT_EQ(EncodeFormBody(c.items, params), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// SplitUrl

constexpr std::uint16_t kUnsetPort = 12345;

struct SplitResult {
  bool ok = false;
  WString host;
  WString path;
  std::uint16_t port = kUnsetPort;
};

SplitResult Split(const WChar* url, std::uint32_t hostCapacity = 260,
                  std::uint32_t pathCapacity = 2048) {
  // Exactly the capacities, so a write past them is caught by the sanitizer.
  std::vector<WChar> host(hostCapacity, 0);
  std::vector<WChar> path(pathCapacity, 0);
  SplitResult result;
  result.ok = SplitUrl(url, host.data(), hostCapacity, &result.port, path.data(), pathCapacity);
  if (result.ok) {
    result.host = host.data();
    result.path = path.data();
  }
  return result;
}

TEST(SplitUrlTest, SplitsHostPathAndPort) {
  struct Case {
    const char* name;
    WString url;
    std::uint32_t hostCapacity;
    std::uint32_t pathCapacity;
    bool ok;
    WString host;
    WString path;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"http default port", CORVEL_W("http://example.com/a"), 260, 260, true,
       CORVEL_W("example.com"), CORVEL_W("/a"), 80},
      {"https default port", CORVEL_W("https://example.com/a"), 260, 260, true,
       CORVEL_W("example.com"), CORVEL_W("/a"), 443},
      {"explicit port", CORVEL_W("http://localhost:18080/api.php?qt="), 260, 260, true,
       CORVEL_W("localhost"), CORVEL_W("/api.php?qt="), 18080},
      {"query stays on the path", CORVEL_W("https://h.example/p/q?x=1&y=2#f"), 260, 260, true,
       CORVEL_W("h.example"), CORVEL_W("/p/q?x=1&y=2#f"), 443},
      {"escapes decoded", CORVEL_W("http://example.com/a%20b%2Fc"), 260, 260, true,
       CORVEL_W("example.com"), CORVEL_W("/a b/c"), 80},
      {"host without scheme through the http prefix", CORVEL_W("example.com/data?x=1"), 260, 260,
       true, CORVEL_W("example.com"), CORVEL_W("/data?x=1"), 80},
      {"host and query without scheme", CORVEL_W("example.com?q=1"), 260, 260, true,
       CORVEL_W("example.com"), CORVEL_W("?q=1"), 80},
      {"host and port without scheme", CORVEL_W("example.com:8080/x"), 260, 260, true,
       CORVEL_W("example.com"), CORVEL_W("/x"), 8080},
      {"buffers exactly large enough", CORVEL_W("http://abc/de"), 4, 4, true, CORVEL_W("abc"),
       CORVEL_W("/de"), 80},
      {"empty text", CORVEL_W(""), 260, 260, false, CORVEL_W(""), CORVEL_W(""), 80},
      {"no host even with the prefix", CORVEL_W("::"), 260, 260, false, CORVEL_W(""),
       CORVEL_W(""), 80},
      {"path alone", CORVEL_W("/only/path"), 260, 260, false, CORVEL_W(""), CORVEL_W(""), 80},
      {"port 0 is no port", CORVEL_W("http://h:0/x"), 260, 260, false, CORVEL_W(""), CORVEL_W(""),
       80},
      {"host buffer too small", CORVEL_W("https://abcd/de"), 4, 260, false, CORVEL_W(""),
       CORVEL_W(""), 80},
      {"path buffer too small", CORVEL_W("https://abc/def"), 260, 4, false, CORVEL_W(""),
       CORVEL_W(""), 80},
  };
  for (const Case& c : cases) {
    const SplitResult result = Split(c.url.c_str(), c.hostCapacity, c.pathCapacity);
    EXPECT_EQ(result.ok, c.ok) << c.name;
    EXPECT_EQ(result.port, c.port) << c.name;
    if (c.ok) {
      EXPECT_EQ(result.host, c.host) << c.name << ": " << Show(result.host);
      EXPECT_EQ(result.path, c.path) << c.name << ": " << Show(result.path);
    }
  }
}

TEST(SplitUrlTest, NullUrlFailsWithPort80) {
  const SplitResult result = Split(nullptr);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.port, 80);
}

TEST(SplitUrlTest, PartsNotWantedMayHaveNoBufferAndPortMayBeNull) {
  std::array<WChar, 32> path{};
  std::uint16_t port = kUnsetPort;
  EXPECT_TRUE(SplitUrl(CORVEL_W("https://example.com:444/p"), nullptr, 0, &port, path.data(),
                       static_cast<std::uint32_t>(path.size())));
  EXPECT_EQ(WString(path.data()), CORVEL_W("/p"));
  EXPECT_EQ(port, 444);

  std::array<WChar, 32> host{};
  EXPECT_TRUE(SplitUrl(CORVEL_W("example.com/p"), host.data(),
                       static_cast<std::uint32_t>(host.size()), nullptr, nullptr, 0));
  EXPECT_EQ(WString(host.data()), CORVEL_W("example.com"));
}

class SplitUrlWithScriptedServicesTest : public ::testing::Test {
 protected:
  fakes::ScriptedUrlServices services_;
  fakes::ScopedUrlServices installed_{services_};
};

TEST_F(SplitUrlWithScriptedServicesTest, RetriesOnceWithTheHttpPrefix) {
  struct Case {
    const char* name;
    WString url;
    std::vector<fakes::ScriptedUrlServices::Step> script;
    bool ok;
    std::uint16_t port;
    std::vector<WString> calls;  // the URL of each CrackUrl call, in order
  };
  using Step = fakes::ScriptedUrlServices::Step;
  const Case cases[] = {
      {"first split succeeds", CORVEL_W("https://h:81/p"), {}, true, 81, {CORVEL_W("https://h:81/p")}},
      {"no scheme retried", CORVEL_W("h/p"), {}, true, 80,
       {CORVEL_W("h/p"), CORVEL_W("http://h/p")}},
      {"any failure retried with the prefix", CORVEL_W("https://h/p"), {Step::kFail}, false, 80,
       {CORVEL_W("https://h/p"), CORVEL_W("http://https://h/p")}},
      {"second failure gives port 80", CORVEL_W("h:81/p"), {Step::kFail, Step::kFail}, false, 80,
       {CORVEL_W("h:81/p"), CORVEL_W("http://h:81/p")}},
      {"fault ends the split without a retry", CORVEL_W("h:81/p"), {Step::kThrow}, false, 80,
       {CORVEL_W("h:81/p")}},
      {"fault in the retry", CORVEL_W("h:81/p"), {Step::kFail, Step::kThrow}, false, 80,
       {CORVEL_W("h:81/p"), CORVEL_W("http://h:81/p")}},
      {"empty host counts as a failed split", CORVEL_W("h:81/p"), {Step::kEmptyHost}, true, 81,
       {CORVEL_W("h:81/p"), CORVEL_W("http://h:81/p")}},
      {"empty host twice gives port 80", CORVEL_W("h:81/p"), {Step::kEmptyHost, Step::kEmptyHost},
       false, 80, {CORVEL_W("h:81/p"), CORVEL_W("http://h:81/p")}},
  };
  for (const Case& c : cases) {
    services_.crack_calls.clear();
    services_.crack_script.assign(c.script.begin(), c.script.end());
    const SplitResult result = Split(c.url.c_str());
    EXPECT_EQ(result.ok, c.ok) << c.name;
    EXPECT_EQ(result.port, c.port) << c.name;
    ASSERT_EQ(services_.crack_calls.size(), c.calls.size()) << c.name;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      const auto& call = services_.crack_calls[i];
      EXPECT_EQ(call.url, c.calls[i]) << c.name << ", call " << i << ": " << Show(call.url);
      EXPECT_EQ(call.length, c.calls[i].size()) << c.name << ", call " << i;
      EXPECT_TRUE(call.decode) << c.name << ", call " << i;
    }
  }
}

TEST_F(SplitUrlWithScriptedServicesTest, PrefixedRetryIsCutAt4095Characters) {
  const WString url = Repeat(5000, 'h');
  const SplitResult result = Split(url.c_str(), 4096, 16);
  ASSERT_EQ(services_.crack_calls.size(), 2u);
  const WString& retry = services_.crack_calls[1].url;
  EXPECT_EQ(retry, CORVEL_W("http://") + Repeat(4088, 'h'));
  EXPECT_EQ(services_.crack_calls[1].length, 4095u);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.host, Repeat(4088, 'h'));
}

// ---------------------------------------------------------------------------
// UnescapeUrl

TEST(UnescapeUrlTest, UndoesPercentEscapesOnly) {
  struct Case {
    const char* name;
    WString text;
    WString expected;
  };
  const Case cases[] = {
      {"plus stays", CORVEL_W("a%2Bb+c"), CORVEL_W("a+b+c")},
      {"empty", CORVEL_W(""), CORVEL_W("")},
      {"either case of hex digits", CORVEL_W("%4a%4A%7e"), CORVEL_W("JJ~")},
      {"escape gives the code unit", CORVEL_W("%E9"), CORVEL_W("\u00E9")},
      {"not hex kept", CORVEL_W("%zz%4g"), CORVEL_W("%zz%4g")},
      {"short escapes at the end kept", CORVEL_W("a%4"), CORVEL_W("a%4")},
      {"lone percent kept", CORVEL_W("%"), CORVEL_W("%")},
      {"no escape re-read", CORVEL_W("%2541"), CORVEL_W("%41")},
      {"escaped zero ends the text", CORVEL_W("a%00b"), CORVEL_W("a")},
      {"exactly 4094 characters kept", Repeat(4094, 'a'), Repeat(4094, 'a')},
      {"longer text cut at 4094", Repeat(5000, 'a'), Repeat(4094, 'a')},
      {"cut before unescaping", Repeat(4093, 'a') + CORVEL_W("%41"),
       Repeat(4093, 'a') + CORVEL_W("%")},
  };
  for (const Case& c : cases) {
    const WString result = UnescapeUrl(c.text.c_str());
    EXPECT_EQ(result.size(), c.expected.size()) << c.name;
    EXPECT_EQ(result, c.expected) << c.name << ": " << Show(result.substr(0, 40));
  }
}

TEST(UnescapeUrlTest, NullGivesEmptyText) { EXPECT_EQ(UnescapeUrl(nullptr), WString()); }

TEST(UnescapeUrlTest, RefusedUnescapeGivesTheCutTextUnchanged) {
  fakes::ScriptedUrlServices services;
  services.fail_unescape = true;
  fakes::ScopedUrlServices installed(services);
  EXPECT_EQ(UnescapeUrl(CORVEL_W("a%41")), CORVEL_W("a%41"));
  EXPECT_EQ(UnescapeUrl(Repeat(5000, '%').c_str()), Repeat(4094, '%'));
}

// ---------------------------------------------------------------------------
// Base64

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

// ---------------------------------------------------------------------------
// JSON text

TEST(ParseJsonTextTest, GivesTheReadersVerdict) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  const std::string deep(100000, '[');
  const Case cases[] = {
      {"null", nullptr, false},
      {"empty", "", false},
      {"object", "{\"host\":\"h\",\"port\":1}", true},
      {"bare number", "5", true},
      {"comments", "// reply\n{\"a\": /* inline */ \"b\"}", true},
      {"unterminated", "{\"a\":", false},
      {"not json", "hello", false},
      {"trailing comma", "{\"a\":1,}", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"nesting too deep", deep.c_str(), false},
  };
  for (const Case& c : cases) {
    Json::Value value;
    EXPECT_EQ(ParseJsonText(c.text, value), c.ok) << c.name;
  }
}

Json::Value Parsed(const char* text) {
  Json::Value value;
  EXPECT_TRUE(ParseJsonText(text, value)) << text;
  return value;
}

TEST(JsonStringToWideTest, StringsThroughTheAnsiCodePage) {
  struct Case {
    const char* name;
    const char* json;
    WString expected;
  };
  const Case cases[] = {
      {"string", "\"ab\"", CORVEL_W("ab")},
      {"empty string", "\"\"", CORVEL_W("")},
      {"number", "5", CORVEL_W("")},
      {"numeric text is a string", "\"5\"", CORVEL_W("5")},
      {"true", "true", CORVEL_W("")},
      {"null", "null", CORVEL_W("")},
      {"array", "[\"ab\"]", CORVEL_W("")},
      {"object", "{\"a\":\"ab\"}", CORVEL_W("")},
      {"latin letter kept", "\"caf\\u00e9\"", CORVEL_W("caf\u00E9")},
      {"euro sign is in the code page", "\"\\u20ac\"", CORVEL_W("\u20AC")},
      {"character outside the code page lost", "\"a\\u4e2db\"", CORVEL_W("a?b")},
  };
  for (const Case& c : cases) {
    const WString text = JsonStringToWide(Parsed(c.json));
    EXPECT_EQ(text, c.expected) << c.name << ": " << Show(text);
  }
}

TEST(JsonMemberToWideTest, ReadsStringMembersOfAnObjectOnly) {
  struct Case {
    const char* name;
    const char* json;
    const char* member;
    WString expected;
  };
  const char* const kObject = "{\"host\":\"h.example\",\"port\":5,\"nested\":{\"host\":\"x\"}}";
  const Case cases[] = {
      {"string member", kObject, "host", CORVEL_W("h.example")},
      {"number member", kObject, "port", CORVEL_W("")},
      {"object member", kObject, "nested", CORVEL_W("")},
      {"missing member", kObject, "path", CORVEL_W("")},
      {"null name", kObject, nullptr, CORVEL_W("")},
      {"root a number", "5", "host", CORVEL_W("")},
      {"root an array", "[{\"host\":\"h\"}]", "host", CORVEL_W("")},
      {"root a string", "\"host\"", "host", CORVEL_W("")},
      {"root null", "null", "host", CORVEL_W("")},
  };
  for (const Case& c : cases) {
    const WString text = JsonMemberToWide(Parsed(c.json), c.member);
    EXPECT_EQ(text, c.expected) << c.name << ": " << Show(text);
  }
}

// ---------------------------------------------------------------------------
// The platform's URL services

struct CrackCase {
  const char* name;
  WString url;
  bool decode;
  std::uint32_t hostCapacity;
  std::uint32_t pathCapacity;
  bool ok;
  UrlScheme scheme;
  WString host;
  WString path;
  std::uint16_t port;
};

void ExpectCracks(const CrackCase& c) {
  // Exactly the capacities, filled with garbage, so that a missing terminator
  // or a write past the end shows.
  std::vector<WChar> host(c.hostCapacity, 'x');
  std::vector<WChar> path(c.pathCapacity, 'x');
  UrlParts parts;
  parts.host = host.data();
  parts.hostCapacity = c.hostCapacity;
  parts.path = path.data();
  parts.pathCapacity = c.pathCapacity;
  const bool ok = platform::PlatformUrlServices().CrackUrl(
      c.url.c_str(), static_cast<std::uint32_t>(c.url.size()), c.decode, parts);
  EXPECT_EQ(ok, c.ok) << c.name;
  if (!ok || !c.ok) return;
  EXPECT_EQ(parts.scheme, c.scheme) << c.name;
  EXPECT_EQ(parts.port, c.port) << c.name;
  EXPECT_EQ(WString(host.data()), c.host) << c.name;
  EXPECT_EQ(WString(path.data()), c.path) << c.name;
}

// What the core relies on, and what WinINet does as well.
TEST(UrlServicesContractTest, CrackUrl) {
  const CrackCase cases[] = {
      {"http", CORVEL_W("http://example.com/a?b=c"), true, 64, 64, true, UrlScheme::kHttp,
       CORVEL_W("example.com"), CORVEL_W("/a?b=c"), 80},
      {"https upper-case scheme", CORVEL_W("HTTPS://example.com/"), true, 64, 64, true,
       UrlScheme::kHttps, CORVEL_W("example.com"), CORVEL_W("/"), 443},
      {"port and query without path", CORVEL_W("http://h:65535?q"), true, 64, 64, true,
       UrlScheme::kHttp, CORVEL_W("h"), CORVEL_W("?q"), 65535},
      {"other scheme", CORVEL_W("ftp://h:21/f"), true, 64, 64, true, UrlScheme::kOther,
       CORVEL_W("h"), CORVEL_W("/f"), 21},
      {"decoded", CORVEL_W("http://h%41/%41%2f%zz"), true, 64, 64, true, UrlScheme::kHttp,
       CORVEL_W("hA"), CORVEL_W("/A/%zz"), 80},
      {"not decoded", CORVEL_W("http://h/%41"), false, 64, 64, true, UrlScheme::kHttp,
       CORVEL_W("h"), CORVEL_W("/%41"), 80},
      {"no scheme", CORVEL_W("example.com/a"), true, 64, 64, false, UrlScheme::kUnknown,
       CORVEL_W(""), CORVEL_W(""), 0},
      {"host exactly fits", CORVEL_W("http://abcd/"), true, 5, 64, true, UrlScheme::kHttp,
       CORVEL_W("abcd"), CORVEL_W("/"), 80},
      {"host one too long", CORVEL_W("http://abcd/"), true, 4, 64, false, UrlScheme::kUnknown,
       CORVEL_W(""), CORVEL_W(""), 0},
      {"path one too long", CORVEL_W("http://h/abc"), true, 64, 4, false, UrlScheme::kUnknown,
       CORVEL_W(""), CORVEL_W(""), 0},
  };
  for (const CrackCase& c : cases) ExpectCracks(c);
}

// The native model refuses some malformed URLs that WinINet splits anyway.
TEST(PortableUrlServicesTest, CrackUrlRefusesMalformedAuthorities) {
  const CrackCase cases[] = {
      {"empty host", CORVEL_W("http:///a"), true, 64, 64, false, UrlScheme::kUnknown,
       CORVEL_W(""), CORVEL_W(""), 0},
      {"port beyond 16 bits", CORVEL_W("http://h:65536/"), true, 64, 64, false,
       UrlScheme::kUnknown, CORVEL_W(""), CORVEL_W(""), 0},
      {"port not a number", CORVEL_W("http://h:8x/"), true, 64, 64, false, UrlScheme::kUnknown,
       CORVEL_W(""), CORVEL_W(""), 0},
      {"empty port", CORVEL_W("http://h:/x"), true, 64, 64, false, UrlScheme::kUnknown,
       CORVEL_W(""), CORVEL_W(""), 0},
      {"host and port but no scheme", CORVEL_W("localhost:8080/x"), true, 64, 64, false,
       UrlScheme::kUnknown, CORVEL_W(""), CORVEL_W(""), 0},
  };
  for (const CrackCase& c : cases) ExpectCracks(c);
}

TEST(UrlServicesContractTest, CrackUrlReadsOnlyTheCountedCharacters) {
  const WString url = CORVEL_W("http://h/abcdef");
  std::array<WChar, 16> host{};
  std::array<WChar, 16> path{};
  UrlParts parts;
  parts.host = host.data();
  parts.hostCapacity = static_cast<std::uint32_t>(host.size());
  parts.path = path.data();
  parts.pathCapacity = static_cast<std::uint32_t>(path.size());
  ASSERT_TRUE(platform::PlatformUrlServices().CrackUrl(url.c_str(), 11, true, parts));
  EXPECT_EQ(WString(path.data()), CORVEL_W("/ab"));
}

TEST(UrlServicesContractTest, UnescapeInPlace) {
  struct Case {
    const char* name;
    WString text;
    WString expected;
  };
  const Case cases[] = {
      {"escapes undone, plus kept", CORVEL_W("a%2Bb+c%2fd"), CORVEL_W("a+b+c/d")},
      {"query and fragment unescaped too", CORVEL_W("p?q=%41#%42"), CORVEL_W("p?q=A#B")},
      {"malformed kept", CORVEL_W("%G1%1"), CORVEL_W("%G1%1")},
  };
  for (const Case& c : cases) {
    std::vector<WChar> buffer(c.text.begin(), c.text.end());
    buffer.resize(c.text.size() + 8, 0);
    ASSERT_TRUE(platform::PlatformUrlServices().UnescapeInPlace(
        buffer.data(), static_cast<std::uint32_t>(buffer.size())))
        << c.name;
    EXPECT_EQ(WString(buffer.data()), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace corvel
