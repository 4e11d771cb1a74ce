// The contract of the URL services, run against the platform's own: the
// small native model and WinINet with the shell's utilities under Wine. What
// only the native model does is in Portable* tests.

#include "platform/url_services.h"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wide_string.h"

namespace corvel::platform {
namespace {

UrlServices& Service() { return PlatformUrlServices(); }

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
  const bool ok = Service().CrackUrl(c.url.c_str(), static_cast<std::uint32_t>(c.url.size()),
                                     c.decode, parts);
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
  ASSERT_TRUE(Service().CrackUrl(url.c_str(), 11, true, parts));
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
    ASSERT_TRUE(Service().UnescapeInPlace(buffer.data(), static_cast<std::uint32_t>(buffer.size())))
        << c.name;
    EXPECT_EQ(WString(buffer.data()), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace corvel::platform
