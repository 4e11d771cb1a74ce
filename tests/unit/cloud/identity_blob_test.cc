// The identity blob: what goes into the document, how it is written,
// encrypted and escaped, and that a process builds it once.
#include "cloud/identity_blob.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include "config/settings.h"
#include "fakes/fake_internet.h"
#include "fakes/fake_system_info.h"
#include "support/base64.h"
#include "support/json_text.h"
#include "platform/host_modules.h"
#include "platform/system_info.h"
#include "support/strings.h"

namespace corvel {
namespace {

using fakes::FakeSystemInfo;
using fakes::Utf8;

const WString kExecutable = CORVEL_W("C:\\Program Files\\Quillon 3\\quillon.exe");
const WString kMachineIdKey = CORVEL_W("SOFTWARE\\Tessary\\Freshet");

// AES-128 decryption written apart from the library's cipher, so that the
// blob is read back by code that shares nothing with what wrote it.
class Aes128Decryptor {
 public:
  explicit Aes128Decryptor(const std::uint8_t key[16]) {
    BuildBoxes();
    std::uint8_t w[176];
    std::memcpy(w, key, 16);
    std::uint8_t rcon = 1;
    for (int i = 16; i < 176; i += 4) {
      std::uint8_t t[4] = {w[i - 4], w[i - 3], w[i - 2], w[i - 1]};
      if (i % 16 == 0) {
        const std::uint8_t first = t[0];
        t[0] = static_cast<std::uint8_t>(sbox_[t[1]] ^ rcon);
        t[1] = sbox_[t[2]];
        t[2] = sbox_[t[3]];
        t[3] = sbox_[first];
        rcon = Times(rcon, 2);
      }
      for (int j = 0; j < 4; ++j) w[i + j] = static_cast<std::uint8_t>(w[i - 16 + j] ^ t[j]);
    }
    std::memcpy(round_keys_, w, sizeof(round_keys_));
  }

  void DecryptBlock(const std::uint8_t in[16], std::uint8_t out[16]) const {
    std::uint8_t s[16];
    std::memcpy(s, in, 16);
    AddRoundKey(s, 10);
    for (int round = 9; round >= 0; --round) {
      // Inverse ShiftRows: row r moves r places to the right.
      std::uint8_t t[16];
      for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) t[r + 4 * ((c + r) % 4)] = s[r + 4 * c];
      }
      for (int i = 0; i < 16; ++i) s[i] = inverse_sbox_[t[i]];
      AddRoundKey(s, round);
      if (round == 0) break;
      for (int c = 0; c < 4; ++c) {
        const std::uint8_t a0 = s[4 * c], a1 = s[4 * c + 1], a2 = s[4 * c + 2], a3 = s[4 * c + 3];
        s[4 * c] = Times(a0, 14) ^ Times(a1, 11) ^ Times(a2, 13) ^ Times(a3, 9);
        s[4 * c + 1] = Times(a0, 9) ^ Times(a1, 14) ^ Times(a2, 11) ^ Times(a3, 13);
        s[4 * c + 2] = Times(a0, 13) ^ Times(a1, 9) ^ Times(a2, 14) ^ Times(a3, 11);
        s[4 * c + 3] = Times(a0, 11) ^ Times(a1, 13) ^ Times(a2, 9) ^ Times(a3, 14);
      }
    }
    std::memcpy(out, s, 16);
  }

 private:
  static std::uint8_t Times(std::uint8_t a, std::uint8_t b) {
    std::uint8_t product = 0;
    for (; b != 0; b >>= 1) {
      if (b & 1) product ^= a;
      a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    }
    return product;
  }

  void BuildBoxes() {
    for (int x = 0; x < 256; ++x) {
      // The multiplicative inverse is x^254; 0 stays 0.
      std::uint8_t inverse = 1;
      for (int i = 0; i < 254; ++i) inverse = Times(inverse, static_cast<std::uint8_t>(x));
      if (x == 0) inverse = 0;
      std::uint8_t s = inverse;
      for (int shift = 1; shift <= 4; ++shift) {
        s ^= static_cast<std::uint8_t>((inverse << shift) | (inverse >> (8 - shift)));
      }
      s ^= 0x63;
      sbox_[x] = s;
      inverse_sbox_[s] = static_cast<std::uint8_t>(x);
    }
  }

  void AddRoundKey(std::uint8_t s[16], int round) const {
    for (int i = 0; i < 16; ++i) s[i] ^= round_keys_[16 * round + i];
  }

  std::uint8_t sbox_[256] = {};
  std::uint8_t inverse_sbox_[256] = {};
  std::uint8_t round_keys_[176] = {};
};

std::vector<std::uint8_t> Bytes(const char* hex) {
  std::vector<std::uint8_t> out;
  for (; hex[0] != 0 && hex[1] != 0; hex += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex, 2), nullptr, 16)));
  }
  return out;
}

TEST(IdentityBlobDecryptorTest, ReadsTheStandardsExample) {
  // The helper below is only as good as this check of it.
  const auto key = Bytes("000102030405060708090a0b0c0d0e0f");
  const auto cipher = Bytes("69c4e0d86a7b0430d8cdb78070b4c55a");
  std::uint8_t plain[16];
  Aes128Decryptor(key.data()).DecryptBlock(cipher.data(), plain);
  EXPECT_EQ(std::vector<std::uint8_t>(plain, plain + 16),
            Bytes("00112233445566778899aabbccddeeff"));
}

// The document inside a blob, its zero padding removed; fails the test when
// the blob is not "&data=" and escaped Base64 of whole blocks.
std::string DecodeBlob(const WString& blob) {
  const std::string text = Utf8(blob);
  const std::string prefix = "&data=";
  if (text.compare(0, prefix.size(), prefix) != 0) {
    ADD_FAILURE() << "no &data= at the start: " << text;
    return std::string();
  }
  const std::string escaped = text.substr(prefix.size());
  for (char c : escaped) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '%') {
      ADD_FAILURE() << "unescaped '" << c << "' in " << escaped;
      return std::string();
    }
  }
  const std::optional<std::string> cipher = Base64Decode(UrlDecode(escaped).c_str());
  if (!cipher || cipher->empty() || cipher->size() % 16 != 0) {
    ADD_FAILURE() << "not Base64 of whole blocks: " << escaped;
    return std::string();
  }
  std::uint8_t key[16];
  std::memcpy(key, config::kIdentityKey, 16);
  const Aes128Decryptor aes(key);
  std::string plain(cipher->size(), '\0');
  for (std::size_t at = 0; at < cipher->size(); at += 16) {
    aes.DecryptBlock(reinterpret_cast<const std::uint8_t*>(cipher->data() + at),
                     reinterpret_cast<std::uint8_t*>(&plain[at]));
  }
  const std::size_t end = plain.find_last_not_of('\0');
  if (cipher->size() - (end + 1) >= 16) ADD_FAILURE() << "a whole block of padding";
  return plain.substr(0, end + 1);
}

// What the deprecated compact writer writes, for comparison only.
std::string FastWriterText(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
  return writer.write(value);
#pragma GCC diagnostic pop
}

Json::Value IdentityValue(const std::string& osver, const std::string& browserver,
                          const std::string& mid) {
  Json::Value value(Json::objectValue);
  value["os"] = "win";
  value["osver"] = osver;
  value["browser"] = "kb";
  value["browserver"] = browserver;
  value["mid"] = mid;
  return value;
}

class IdentityBlobTest : public ::testing::Test {
 protected:
  IdentityBlobTest() { ResetIdentityBlobForTesting(); }
  ~IdentityBlobTest() override { ResetIdentityBlobForTesting(); }

  void InstallExecutable(std::uint32_t versionMs, std::uint32_t versionLs) {
    info_.SetModulePath(nullptr, kExecutable);
    FakeSystemInfo::VersionResource resource;
    resource.version_ms = versionMs;
    resource.version_ls = versionLs;
    info_.SetVersionResource(kExecutable, resource);
  }

  std::string BuiltDocument() {
    EnsureIdentityBlob();
    return DecodeBlob(IdentityBlob());
  }

  FakeSystemInfo info_;
  fakes::ScopedService<platform::SystemInfo> installed_info_{info_};
};

TEST_F(IdentityBlobTest, DocumentHoldsTheFiveValuesInByteOrderOfTheirNames) {
  info_.SetOsVersion(std::make_pair(6u, 1u));
  InstallExecutable(0x00010002, 0x00030004);
  info_.SetShellString(kMachineIdKey, CORVEL_W("mid"), CORVEL_W("4F2A-99c"));

  EXPECT_EQ(BuiltDocument(),
            "{\"browser\":\"kb\",\"browserver\":\"1.2.3.4\",\"mid\":\"4F2A-99c\",\"os\":\"win\","
            "\"osver\":\"6.1\"}\n");

  const auto reads = info_.shell_reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].root, platform::RegistryRoot::kLocalMachine);
  EXPECT_EQ(reads[0].sub_key, kMachineIdKey);
  EXPECT_EQ(reads[0].name, CORVEL_W("mid"));
  EXPECT_EQ(reads[0].size_on_entry, 259u) << "bytes, not characters";
  EXPECT_EQ(info_.version_size_queries(), std::vector<WString>{kExecutable});
  EXPECT_EQ(info_.version_read_sizes(), std::vector<std::uint32_t>{1024u});
}

TEST_F(IdentityBlobTest, ValuesThatCannotBeReadAreEmptyAndTheBlobIsStillBuilt) {
  struct Case {
    const char* name;
    bool os_known;
    std::string document;
  };
  const Case cases[] = {
      {"only the system version",
       true,
       "{\"browser\":\"kb\",\"browserver\":\"\",\"mid\":\"\",\"os\":\"win\",\"osver\":\"10.0\"}\n"},
      {"nothing at all",
       false,
       "{\"browser\":\"kb\",\"browserver\":\"\",\"mid\":\"\",\"os\":\"win\",\"osver\":\"\"}\n"},
  };
  for (const Case& c : cases) {
    ResetIdentityBlobForTesting();
    info_.SetOsVersion(c.os_known ? std::optional(std::make_pair(10u, 0u)) : std::nullopt);
    EXPECT_EQ(BuiltDocument(), c.document) << c.name;
  }
}

TEST_F(IdentityBlobTest, MachineIdentifierOfUpTo128CharactersIsReadWhole) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // the value's bytes; nothing: no value
    WString expected;
  };
  const WString chars128(128, 'm');
  const WString chars129(129, 'm');
  const auto terminated = [](const WString& text) {
    return std::string(reinterpret_cast<const char*>(text.c_str()),
                       (text.size() + 1) * sizeof(WChar));
  };
  const auto unterminated = [](const WString& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(WChar));
  };
  const Case cases[] = {
      {"no value", std::nullopt, WString()},
      {"short", terminated(CORVEL_W("abc")), CORVEL_W("abc")},
      {"128 characters and the terminator: 258 bytes", terminated(chars128), chars128},
      {"129 characters and the terminator do not fit", terminated(chars129), WString()},
      {"129 characters stored without a terminator fit", unterminated(chars129), chars129},
      {"a long value", terminated(WString(600, 'x')), WString()},
      {"an empty text", terminated(WString()), WString()},
  };
  for (const Case& c : cases) {
    ResetIdentityBlobForTesting();
    if (c.stored) {
      // The value's type is not looked at.
      info_.SetShellValue(platform::RegistryRoot::kLocalMachine, kMachineIdKey, CORVEL_W("mid"),
                          /*REG_BINARY*/ 3, *c.stored);
    } else {
      info_.SetShellValue(platform::RegistryRoot::kLocalMachine, CORVEL_W("elsewhere"),
                          CORVEL_W("mid"), platform::kRegSz, terminated(CORVEL_W("no")));
    }
    EXPECT_EQ(Utf8(GetMachineId()), Utf8(c.expected)) << c.name;
  }
}

TEST_F(IdentityBlobTest, MachineIdentifierIsKeptOnlyOnceItWasFound) {
  EXPECT_EQ(GetMachineId(), WString());
  info_.SetShellString(kMachineIdKey, CORVEL_W("MID"), CORVEL_W("first"));
  EXPECT_EQ(GetMachineId(), CORVEL_W("first")) << "an empty answer was not kept";
  info_.SetShellString(kMachineIdKey, CORVEL_W("mid"), CORVEL_W("second"));
  EXPECT_EQ(GetMachineId(), CORVEL_W("first"));
  EXPECT_EQ(info_.shell_reads().size(), 2u);
}

TEST_F(IdentityBlobTest, FileVersionFromTheFixedInformation) {
  struct Case {
    const char* name;
    FakeSystemInfo::VersionResource resource;
    WString expected;
    bool read;  // GetFileVersionInfoW is called
  };
  const auto resource = [](std::uint32_t ms, std::uint32_t ls, std::uint32_t size = 1024) {
    FakeSystemInfo::VersionResource r;
    r.version_ms = ms;
    r.version_ls = ls;
    r.size = size;
    return r;
  };
  FakeSystemInfo::VersionResource unreadable = resource(1, 1);
  unreadable.fail_read = true;
  FakeSystemInfo::VersionResource no_root = resource(1, 1);
  no_root.has_root = false;
  FakeSystemInfo::VersionResource short_root = resource(1, 1);
  short_root.root_length = sizeof(platform::FixedFileInfo) - 1;
  const Case cases[] = {
      {"major, minor, build, revision", resource(0x00010002, 0x00030004), CORVEL_W("1.2.3.4"),
       true},
      {"halves are unsigned", resource(0xFFFFFFFF, 0x8000FFFE),
       CORVEL_W("65535.65535.32768.65534"), true},
      {"zeros", resource(0, 0), CORVEL_W("0.0.0.0"), true},
      {"largest resource read", resource(0x00070000, 0, 16383), CORVEL_W("7.0.0.0"), true},
      {"resource too large", resource(0x00070000, 0, 16384), WString(), false},
      {"no resource", resource(1, 1, 0), WString(), false},
      {"resource unreadable", unreadable, WString(), true},
      {"no root block", no_root, WString(), true},
      {"root block too short", short_root, WString(), true},
  };
  for (const Case& c : cases) {
    FakeSystemInfo info;  // a fresh one per case, shadowing the fixture's
    fakes::ScopedService<platform::SystemInfo> installed_info(info);
    const WString path = CORVEL_W("C:\\apps\\host.exe");
    info.SetVersionResource(path, c.resource);
    EXPECT_EQ(Utf8(GetFileVersionText(path.c_str())), Utf8(c.expected)) << c.name;
    EXPECT_EQ(info.version_read_sizes().size(), c.read ? 1u : 0u) << c.name;
    if (c.read) {
      EXPECT_EQ(info.version_read_sizes()[0], c.resource.size) << c.name;
    }
  }
  EXPECT_EQ(GetFileVersionText(CORVEL_W("")), WString());
  EXPECT_EQ(GetFileVersionText(nullptr), WString());
  EXPECT_TRUE(info_.version_size_queries().empty()) << "no path, no question";
}

TEST_F(IdentityBlobTest, ModuleVersionReadsTheModulesOwnFile) {
  struct Case {
    const char* name;
    std::optional<WString> path;  // nothing: the module's name cannot be had
    WString expected;
  };
  const WString longest = CORVEL_W("C:\\") + WString(252, 'd') + CORVEL_W(".exe");  // 259
  const WString too_long = longest + CORVEL_W("x");
  const Case cases[] = {
      {"the executable", kExecutable, CORVEL_W("3.1.4.1")},
      {"no name", std::nullopt, WString()},
      {"a name of 259 characters", longest, CORVEL_W("3.1.4.1")},
      {"a name cut to fit names another file", too_long, WString()},
  };
  for (const Case& c : cases) {
    FakeSystemInfo info;
    fakes::ScopedService<platform::SystemInfo> installed_info(info);
    FakeSystemInfo::VersionResource resource;
    resource.version_ms = 0x00030001;
    resource.version_ls = 0x00040001;
    if (c.path) {
      info.SetModulePath(nullptr, *c.path);
      info.SetVersionResource(*c.path, resource);
      // Whatever a cut name would find.
      info.SetVersionResource(c.path->substr(0, 259), resource);
    }
    EXPECT_EQ(Utf8(GetModuleVersionText(nullptr)), Utf8(c.expected)) << c.name;
    if (c.expected.empty()) {
      EXPECT_TRUE(info.version_size_queries().empty()) << c.name;
    }
  }
}

TEST_F(IdentityBlobTest, BuiltOnceAndKeptWhateverChangesLater) {
  info_.SetOsVersion(std::make_pair(6u, 2u));
  EnsureIdentityBlob();
  const WString first = IdentityBlob();
  info_.SetOsVersion(std::make_pair(10u, 0u));
  info_.SetShellString(kMachineIdKey, CORVEL_W("mid"), CORVEL_W("late"));
  EnsureIdentityBlob();
  EXPECT_EQ(IdentityBlob(), first);
  EXPECT_EQ(info_.os_version_calls(), 1);
  EXPECT_TRUE(info_.shell_reads().size() == 1u);
  EXPECT_NE(DecodeBlob(first).find("\"osver\":\"6.2\""), std::string::npos);
}

TEST_F(IdentityBlobTest, TwoThreadsBuildItOnce) {
  info_.SetOsVersion(std::make_pair(6u, 1u));
  // The first builder waits inside the build until the second thread is on
  // its way in; the second must then wait for the first and build nothing.
  std::atomic<bool> inside{false};
  std::atomic<bool> second_started{false};
  std::atomic<int> entries{0};
  info_.before_os_version = [&] {
    if (entries.fetch_add(1) != 0) return;
    inside = true;
    while (!second_started.load()) std::this_thread::yield();
  };
  WString seen_first, seen_second;
  std::thread first([&] {
    EnsureIdentityBlob();
    seen_first = IdentityBlob();
  });
  while (!inside.load()) std::this_thread::yield();
  std::thread second([&] {
    second_started = true;
    EnsureIdentityBlob();
    seen_second = IdentityBlob();
  });
  first.join();
  second.join();
  EXPECT_EQ(info_.os_version_calls(), 1);
  EXPECT_FALSE(seen_first.empty());
  EXPECT_EQ(seen_first, seen_second);
}

TEST_F(IdentityBlobTest, TextOutsideAsciiIsWrittenAsTheCompactWriterWritesIt) {
  // Windows-1252 bytes, which the writer reads as if they were UTF-8, and
  // control characters, which it escapes.
  const std::string mid = "M\xFCller \xE9t\xE9 \"q\" \\ \x01\t\x7F \xC3\xA9 \xE2\x82\xAC";
  info_.SetOsVersion(std::make_pair(6u, 1u));
  info_.SetShellString(kMachineIdKey, CORVEL_W("mid"), AnsiToWide(mid));
  const std::string document = BuiltDocument();
  EXPECT_EQ(document, FastWriterText(IdentityValue("6.1", "", mid)));
  EXPECT_NE(document.find("\\\"q\\\" \\\\ \\u0001\\t"), std::string::npos) << document;
}

TEST_F(IdentityBlobTest, LongestDocumentIsCarriedWhole) {
  // The longest document there can be: 128 characters of identifier that
  // each become a six-character escape, and the widest version numbers.
  info_.SetOsVersion(std::make_pair(4294967295u, 4294967295u));
  InstallExecutable(0xFFFFFFFF, 0xFFFFFFFF);
  info_.SetShellString(kMachineIdKey, CORVEL_W("mid"), WString(128, 0x01));
  const std::string document = BuiltDocument();
  EXPECT_EQ(document, FastWriterText(IdentityValue("-1.-1", "65535.65535.65535.65535",
                                                   std::string(128, '\x01'))));
}

TEST(CompactJsonTest, SameBytesAsTheDeprecatedCompactWriter) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "abc 123"},
      {"empty", ""},
      {"quote and backslash", "a\"b\\c/d"},
      {"named controls", "\b\f\n\r\t"},
      {"other controls", std::string("\x01\x1F", 2)},
      {"zero byte inside", std::string("a\0b", 3)},
      {"delete", "\x7F"},
      {"Windows-1252 letter alone", "\xE9"},
      {"Windows-1252 letters", "M\xFCller \xC4rger \xE9t\xE9"},
      {"Windows-1252 lead before a quote", "\xC4\"x"},
      {"euro sign in Windows-1252", "\x80"},
      {"high bytes", "\xFE\xFF"},
      {"two-byte UTF-8", "\xC3\xA9"},
      {"three-byte UTF-8", "\xE2\x82\xAC"},
      {"four-byte UTF-8", "\xF0\x9F\x98\x80"},
      {"lead byte at the end", "ab\xC3"},
      {"overlong form", "\xC0\xAF"},
      {"encoded surrogate", "\xED\xA0\x80"},
  };
  for (const Case& c : cases) {
    Json::Value value(Json::objectValue);
    value["k"] = c.text;
    value["B"] = "first by byte order";
    value[std::string("\xE9")] = c.text;
    EXPECT_EQ(WriteCompactJson(value), FastWriterText(value)) << c.name;
  }
  EXPECT_EQ(WriteCompactJson(Json::Value(Json::objectValue)), "{}\n");
  EXPECT_EQ(WriteCompactJson(Json::Value(Json::objectValue)),
            FastWriterText(Json::Value(Json::objectValue)));
}

TEST(IdentityDocumentTest, MembersInByteOrderWithoutBlanks) {
  EXPECT_EQ(IdentityDocument("6.1", "1.0.0.7", "ab"),
            "{\"browser\":\"kb\",\"browserver\":\"1.0.0.7\",\"mid\":\"ab\",\"os\":\"win\","
            "\"osver\":\"6.1\"}\n");
  EXPECT_EQ(IdentityDocument("6.1", "1.0.0.7", "ab"),
            FastWriterText(IdentityValue("6.1", "1.0.0.7", "ab")));
}

#if defined(_WIN32)
// Over the real version resources (under Wine in the tests).
TEST(ModuleVersionTest, LoadedSystemModuleHasFourNumbers) {
  platform::ModuleHandle kernel =
      platform::GetHostModules().FindLoadedModule(CORVEL_W("kernel32.dll"));
  ASSERT_NE(kernel, nullptr);
  const std::string version = Utf8(GetModuleVersionText(kernel));
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3) << version;
  EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
}
#endif

// The native backends read nothing, so the native library's blob says
// nothing but what it always says.
TEST(PortableIdentityBlobTest, NativeBlobSaysNothingOfTheMachine) {
  ResetIdentityBlobForTesting();
  EnsureIdentityBlob();
  EXPECT_EQ(DecodeBlob(IdentityBlob()),
            "{\"browser\":\"kb\",\"browserver\":\"\",\"mid\":\"\",\"os\":\"win\",\"osver\":\"\"}\n");
  ResetIdentityBlobForTesting();
}

}  // namespace
}  // namespace corvel
