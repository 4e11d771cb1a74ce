#include "http/url_query.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include <json/reader.h>

#include "platform/url_services.h"
#include "support/strings.h"

namespace corvel {
namespace {

using Traits = std::char_traits<WChar>;

// Form values are escaped into a 4096-byte buffer: 4095 characters and the
// terminator.
constexpr int kFormValueCapacity = 4095;
// The scheme-prefixed retry of SplitUrl, terminator not counted.
constexpr std::size_t kFallbackUrlCapacity = 4095;
// UnescapeUrl works in a 4096-character buffer of which the service may use
// 4095; the copied text keeps one more character back.
constexpr std::size_t kUnescapeBufferSize = 4096;
constexpr std::size_t kUnescapeTextLimit = 4094;
constexpr std::uint32_t kUnescapeCapacity = 4095;

constexpr std::uint16_t kDefaultHttpPort = 80;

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

bool CrackInto(const WChar* url, std::size_t length, WChar* host, std::uint32_t hostCapacity,
               WChar* path, std::uint32_t pathCapacity, std::uint16_t& port) {
  if (length > std::numeric_limits<std::uint32_t>::max()) return false;
  platform::UrlParts parts;
  parts.host = host;
  parts.hostCapacity = hostCapacity;
  parts.path = path;
  parts.pathCapacity = pathCapacity;
  if (!platform::GetUrlServices().CrackUrl(url, static_cast<std::uint32_t>(length),
                                           /*decode=*/true, parts)) {
    return false;
  }
  // Some WinINet versions "split" text that is no URL into an empty host or
  // port 0; no caller can connect there, and the plain-HTTP retry may still
  // make sense of the text.
  if (host != nullptr && hostCapacity > 0 && host[0] == 0) return false;
  if (parts.port == 0) return false;
  port = parts.port;
  return true;
}

}  // namespace

std::string EncodeFormValue(const WChar* text) {
  if (text == nullptr) return std::string();
  const std::string utf8 = WideToUtf8(text);
  if (utf8.empty()) return std::string();
  std::array<char, kFormValueCapacity + 1> buffer{};
  // Every byte takes at least one output character, so bytes past the
  // capacity can never be written; the bound also keeps the count in an int.
  const int length = static_cast<int>(std::min<std::size_t>(utf8.size(), kFormValueCapacity));
  UrlEncode(utf8.data(), length, buffer.data(), kFormValueCapacity);
  return std::string(buffer.data());
}

std::string EncodeFormBody(const FormItems& items, const FormParams& params) {
  std::string body;
  for (const WString& item : items) {
    if (!body.empty()) body += '&';
    body += WideToUtf8(item);
  }
  for (const auto& [key, value] : params) {
    if (!body.empty()) body += '&';
    body += EncodeFormValue(key);
    body += '=';
    body += EncodeFormValue(value);
  }
  return body;
}

bool SplitUrl(const WChar* url, WChar* host, std::uint32_t hostCapacity, std::uint16_t* port,
              WChar* path, std::uint32_t pathCapacity) {
  std::uint16_t split_port = kDefaultHttpPort;
  bool split = false;
  if (url != nullptr) {
    // A fault inside the URL service ends the split at once, without the
    // retry: the buffers may be in any state by then.
    try {
      const std::size_t length = Traits::length(url);
      split = CrackInto(url, length, host, hostCapacity, path, pathCapacity, split_port);
      if (!split) {
        static constexpr WChar kHttpPrefix[] = CORVEL_W("http://");
        constexpr std::size_t kPrefixLength = sizeof(kHttpPrefix) / sizeof(WChar) - 1;
        WString fallback(kHttpPrefix, kPrefixLength);
        fallback.append(url, std::min(length, kFallbackUrlCapacity - kPrefixLength));
        split = CrackInto(fallback.c_str(), fallback.size(), host, hostCapacity, path, pathCapacity,
                          split_port);
      }
    } catch (...) {
      split = false;
    }
  }
  if (port != nullptr) *port = split ? split_port : kDefaultHttpPort;
  return split;
}

WString UnescapeUrl(const WChar* text) {
  if (text == nullptr) return WString();
  std::array<WChar, kUnescapeBufferSize> buffer{};
  std::size_t length = 0;
  while (length < kUnescapeTextLimit && text[length] != 0) ++length;
  Traits::copy(buffer.data(), text, length);
  // When the service refuses, the buffer still holds the cut text unchanged,
  // which is the best answer left.
  platform::GetUrlServices().UnescapeInPlace(buffer.data(), kUnescapeCapacity);
  buffer.back() = 0;  // the service has 4095 characters; the last is always the end
  return WString(buffer.data());
}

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

bool ParseJsonText(const char* text, Json::Value& value) {
  if (text == nullptr || *text == '\0') return false;
  try {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = true;
    // The verdict of the classic Json::Reader: comments allowed, but no
    // trailing commas and no byte-order mark.
    builder["allowTrailingCommas"] = false;
    builder["skipBom"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::String errors;
    return reader->parse(text, text + std::strlen(text), &value, &errors);
  } catch (...) {
    // Among others the reader's depth limit, which it reports by throwing.
    return false;
  }
}

WString JsonStringToWide(const Json::Value& value) {
  if (!value.isString()) return WString();
  return AnsiToWide(Utf8ToAnsi(value.asString()));
}

WString JsonMemberToWide(const Json::Value& root, const char* name) {
  if (name == nullptr || !root.isObject()) return WString();
  return JsonStringToWide(root.get(name, ""));
}

}  // namespace corvel
