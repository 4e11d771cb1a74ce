#include "http/url_query.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_url_services.h"
#include "fakes/show_text.h"
#include "platform/url_services.h"

namespace corvel {
namespace {

using platform::UrlParts;
using platform::UrlScheme;

std::string Show(const WString& text) { return fakes::ShowWide(text); }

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
      // 2 010 euro signs: 454 whole escapes; the 455th does not fit whole
      // and goes with everything after it.
      {"three-byte characters are never cut inside", Repeat(2010, 0x20AC),
       [] {
         std::string euros;
         for (int i = 0; i < 454; ++i) euros += "%E2%82%AC";
         return euros;
       }()},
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
  fakes::ScopedService<platform::UrlServices> installed_{services_};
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
  fakes::ScopedService<platform::UrlServices> installed(services);
  EXPECT_EQ(UnescapeUrl(CORVEL_W("a%41")), CORVEL_W("a%41"));
  EXPECT_EQ(UnescapeUrl(Repeat(5000, '%').c_str()), Repeat(4094, '%'));
}

}  // namespace
}  // namespace corvel
